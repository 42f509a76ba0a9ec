#include "pkg/sources/filesystem_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "pkg/base/slashpath.h"
#include "pkg/base/text.h"

namespace orvane::sources {

namespace {

// "stat /x: no such file or directory", the form the other error texts use.
base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, base::ToLower(std::strerror(err)));
}

// An open regular file; reads go straight to the descriptor. A file that
// changes while it is read would be stored as neither version, so the reader
// ends with an error instead of the end of the stream unless it read exactly
// the size the file had when it was opened and the file still has that size
// and modification time.
class FileReader final : public base::ReadCloser {
 public:
  FileReader(int fd, std::string path, const struct stat& at_open)
      : fd_(fd), path_(std::move(path)), size_(at_open.st_size), mtime_(at_open.st_mtim) {}
  ~FileReader() override { (void)Close(); }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return base::Err(base::Errorf("read {}: file already closed", path_));
    if (n == 0 || verified_) return 0;
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got > 0) {
        read_ += got;
        if (read_ > size_) return base::Err(Changed());
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        if (read_ != size_) return base::Err(Changed());
        struct stat now {};
        if (::fstat(fd_, &now) != 0) return base::Err(SysError("stat", path_, errno));
        if (now.st_size != size_ || now.st_mtim.tv_sec != mtime_.tv_sec || now.st_mtim.tv_nsec != mtime_.tv_nsec)
          return base::Err(Changed());
        verified_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      return base::Err(SysError("read", path_, errno));
    }
  }

  base::Status Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::Err(SysError("close", path_, errno));
    return {};
  }

 private:
  base::Error Changed() const {
    return base::Errorf("file changed while it was read: {} ({} bytes, {} read)", path_, size_, read_);
  }

  int fd_;
  std::string path_;
  off_t size_;
  struct timespec mtime_;
  off_t read_ = 0;
  bool verified_ = false;
};

// The names in a folder, in byte order.
base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Err(SysError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Err(SysError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

core::FileInfo InfoOf(std::string rel, const struct stat& st) {
  core::FileInfo fi;
  fi.Path = std::move(rel);
  fi.Size = static_cast<std::int64_t>(st.st_size);
  fi.IsDir = S_ISDIR(st.st_mode);
  fi.ModifiedTime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return fi;
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device file";
  return "special file";
}

// Why an entry that is not a folder is left out of the listing, or nothing
// for an entry to list. A link is looked through: to a folder it sets
// *link_to_folder; to a file it sets *file_size to the size of the file, which
// is what a read of the link yields; to nothing or round in a loop it is left
// out. A link whose target cannot be looked up for another reason (a
// permission) is listed, so that its read fails the item as for any
// unreadable file.
std::optional<std::string> SkipReason(const std::string& full, const struct stat& st, bool* link_to_folder,
                                      std::int64_t* file_size) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (!S_ISLNK(st.st_mode)) return std::string(KindOf(st.st_mode)) + ": not a regular file";
  struct stat target {};
  if (::stat(full.c_str(), &target) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::string("symbolic link to nothing");
    if (err == ELOOP) return "symbolic link loop: " + base::ToLower(std::strerror(err));
    return std::nullopt;
  }
  if (S_ISDIR(target.st_mode)) {
    *link_to_folder = true;
    return std::nullopt;
  }
  if (S_ISREG(target.st_mode)) {
    *file_size = static_cast<std::int64_t>(target.st_size);
    return std::nullopt;
  }
  return std::string("symbolic link to a ") + KindOf(target.st_mode) + ": not a regular file";
}

// Walks the folder `dir`, whose names have been read already (its path
// relative to the root is `rel`, empty for the root).
base::Status Walk(core::Listing::Emitter& out, const observability::Logger& log, const std::string& dir,
                  const std::string& rel, const std::vector<std::string>& names) {
  auto stopped = [&]() -> base::Status {
    if (auto e = out.context().Err()) return base::Err(*e);
    return base::Err("listing abandoned");
  };
  for (const auto& name : names) {
    if (out.context().Done()) return stopped();
    std::string full = dir.back() == '/' ? dir + name : dir + "/" + name;
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return base::Err(SysError("lstat", full, errno));
    if (!S_ISDIR(st.st_mode)) {
      core::FileInfo fi = InfoOf(child_rel, st);
      if (auto skip = SkipReason(full, st, &fi.IsDir, &fi.Size)) {
        // A pipe, socket or device cannot be copied and a link that leads
        // nowhere has nothing to copy: passed over with a warning, so that
        // one such entry does not fail every run of the job.
        log.Warn(fmt::format("Skipping {}", *skip), {observability::String("path", child_rel)});
        continue;
      }
      if (fi.IsDir) {
        // A link to a folder is not followed (it could loop or leave the
        // tree); listed as a folder, the engine passes over it instead of
        // failing the job on a read.
        log.Info("Skipping symbolic link to a folder", {observability::String("path", child_rel)});
      }
      if (!out.Emit(std::move(fi))) return stopped();
      continue;
    }
    // A folder that cannot be read is not reported.
    auto inner = ReadDirNames(full);
    if (!inner) return base::Err(inner.error());
    if (!out.Emit(InfoOf(child_rel, st))) return stopped();
    if (auto s = Walk(out, log, full, child_rel, *inner); !s) return s;
  }
  return {};
}

// True when `path` (cleaned) is `root` (cleaned) or lies below it, comparing
// whole path elements.
bool WithinRoot(const std::string& root, const std::string& path) {
  if (root == "/") return path.starts_with("/");
  if (root == ".") return !path.starts_with("/") && path != ".." && !path.starts_with("../");
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

FileSystemSource::FileSystemSource(std::string root_path) : root_path_(std::move(root_path)) {}

std::unique_ptr<FileSystemSource> NewFileSystemSource(std::string root_path) {
  return std::make_unique<FileSystemSource>(std::move(root_path));
}

base::Status FileSystemSource::Close() {
  connected_.store(false);
  return {};
}

base::Status FileSystemSource::Connect(const base::Context&) {
  struct stat st {};
  if (::stat(root_path_.c_str(), &st) != 0)
    return base::Err(base::Wrapf(SysError("stat", root_path_, errno), "failed to access source path {}", root_path_));
  if (!S_ISDIR(st.st_mode)) return base::Err(base::Errorf("source path {} is not a directory", root_path_));
  connected_.store(true);
  return {};
}

std::unique_ptr<core::Listing> FileSystemSource::ListFiles(const base::Context& ctx) {
  std::string root = root_path_;
  return core::Listing::Start(
      ctx,
      [root, log = logger_](core::Listing::Emitter& out) -> base::Status {
        // The root is followed when it is a link, as Connect looks it up:
        // shares mounted elsewhere are often linked into place. Links below
        // it are not followed.
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) return base::Err(SysError("stat", root, errno));
        if (!S_ISDIR(st.st_mode)) return base::Err(base::Errorf("source path {} is not a directory", root));
        auto names = ReadDirNames(root);
        if (!names) return base::Err(names.error());
        auto s = Walk(out, log, root, "", *names);
        // Cancellation ends the walk quietly.
        if (!s && out.context().Done()) return {};
        return s;
      },
      100);
}

base::Result<std::unique_ptr<base::ReadCloser>> FileSystemSource::ReadFile(const base::Context&,
                                                                          const std::string& path) {
  if (!connected_.load()) return base::Err("source not connected");
  std::string cleaned = base::CleanSlashPath(path);
  // Only a ".." element can climb out; a name such as notes..txt is fine.
  for (const auto& e : base::Split(cleaned, "/")) {
    if (e == "..") return base::Err(base::Errorf("invalid path: {}", path));
  }
  std::string root = base::CleanSlashPath(root_path_);
  std::string joined = base::CleanSlashPath(root + "/" + cleaned);
  if (!WithinRoot(root, joined)) return base::Err(base::Errorf("path outside source root: {}", path));

  // Opened without blocking so that a FIFO or device in the tree cannot hang
  // a worker; only regular files are read.
  int fd = ::open(joined.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Err(base::Wrapf(SysError("open", joined, errno), "failed to open file {}", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Err(base::Wrapf(SysError("stat", joined, err), "failed to open file {}", path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err(base::Wrapf(base::Errorf("open {}: not a regular file", joined), "failed to open file {}", path));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<base::ReadCloser>(std::make_unique<FileReader>(fd, joined, st));
}

}  // namespace orvane::sources

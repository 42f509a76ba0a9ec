#include "pkg/sources/filesystem_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/base/slashpath.h"
#include "pkg/base/text.h"

namespace orvane::sources {

namespace {

// "stat /x: no such file or directory", the form the other error texts use.
base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, base::ToLower(std::strerror(err)));
}

// An open regular file; reads go straight to the descriptor.
class FileReader final : public base::ReadCloser {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { (void)Close(); }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return base::Err(base::Errorf("read {}: file already closed", path_));
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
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
  int fd_;
  std::string path_;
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
      // A link to a folder is not followed (it could loop or leave the
      // tree); listed as a folder, the engine passes over it instead of
      // failing the job on a read.
      struct stat target {};
      if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
        fi.IsDir = true;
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
        // The root is looked up without following a link: a root that is a
        // link (written without a trailing "/") lists nothing.
        struct stat st {};
        if (::lstat(root.c_str(), &st) != 0) return base::Err(SysError("lstat", root, errno));
        if (!S_ISDIR(st.st_mode)) return {};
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
  return std::unique_ptr<base::ReadCloser>(std::make_unique<FileReader>(fd, joined));
}

}  // namespace orvane::sources

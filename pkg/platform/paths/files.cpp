/*
 * Writes that replace a file with one rename, resolution of a linked file to its target, opens
 * that refuse anything but a regular file, whole-file reads, and an flock held for an object's
 * lifetime. WriteFileAtomic fills a hidden, randomly named temporary in the same folder through
 * WriteAll, syncs it, and renames it over the path. ReadFileNoFollow is built on OpenRegularFile.
 * Errors read "op path: strerror" through Sys.
 */
#include "pkg/platform/paths/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "pkg/platform/paths/fd.h"

namespace orvane::platform::paths {

namespace {
base::Error Sys(std::string_view op, const std::string& path) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(errno));
}
}  // namespace

base::Status WriteFileAtomic(const std::string& path, std::string_view data, AtomicWriteOptions opts) {
  std::filesystem::path p(path);
  // A bare name such as "config.json" has an empty parent, so the temporary goes in "."; it must
  // sit in the same folder for rename to replace the file.
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  unsigned mode = opts.mode;
  struct stat st{};
  // lstat, not stat, so a link at path keeps opts.mode, because the link itself is what gets
  // replaced. The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file type.
  if (opts.keep_existing_mode && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // Tries up to 16 random names. O_EXCL turns a name collision into EEXIST and another try, and
  // O_NOFOLLOW refuses a link planted at the name. Any other error stops at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/." + p.filename().string() + ".tmp-" + std::to_string(rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Err(Sys("create", tmp));
  }
  if (fd < 0) return base::Err(Sys("create", tmp));
  // Used for every failure before the rename: it closes and removes the temporary, so the file at
  // path is left as it was.
  auto fail = [&](base::Error e) -> base::Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Err(std::move(e));
  };
  if (auto st = WriteAll(fd, data, tmp); !st) return fail(st.error());
  if (::fchmod(fd, mode) != 0) return fail(Sys("chmod", tmp));
  // The data must reach the disk before the rename, or a crash could leave the name pointing at an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail(Sys("sync", tmp));
  // After close fails, the descriptor is not closed again; only the temporary is removed.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Err(Sys("close", tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = Sys("rename", path);
    ::unlink(tmp.c_str());
    return base::Err(e);
  }
  // Syncing the folder makes the rename itself durable. A failure here is not reported, since the
  // new content is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Result<std::string> LinkedRegularFile(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // A path that does not exist is returned as is, so a first write creates it there.
    if (errno == ENOENT) return path;
    return base::Err(Sys("stat", path));
  }
  std::string target = path;
  if (S_ISLNK(st.st_mode)) {
    // realpath resolves every link in the chain; a dangling link or a loop fails here.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return base::Err(Sys("open", path));
    target = real;
    std::free(real);
    // Checks the type of the resolved target, not the link.
    if (::lstat(target.c_str(), &st) != 0) return base::Err(Sys("stat", target));
  }
  if (!S_ISREG(st.st_mode)) return base::Err(base::Errorf("open {}: not a regular file", path));
  return target;
}

base::Result<int> OpenRegularFile(const std::string& path, int flags, unsigned mode) {
  // O_TRUNC is removed from the open and applied later with ftruncate, so a device or pipe found
  // at the path is never truncated by the open.
  const bool truncate = (flags & O_TRUNC) != 0;
  // Non-blocking, so that a pipe put in the file's place is never waited on
  // (a write-only open of one without a reader fails at once).
  int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    struct stat st{};
    // Only explains the failure. With O_NOFOLLOW, open fails on a link, and this turns that into
    // words; otherwise the raw open error is reported.
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return base::Err(base::Errorf("open {}: a symbolic link, which is not followed", path));
      if (!S_ISREG(st.st_mode)) return base::Err(base::Errorf("open {}: not a regular file", path));
    }
    errno = err;
    return base::Err(Sys("open", path));
  }
  struct stat st{};
  // An open can succeed on a folder opened for reading, or on a fifo. fstat checks the object
  // actually opened, not whatever the name points to now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err(base::Errorf("open {}: not a regular file", path));
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // Turns blocking back on so callers read and write normally. A failure here is ignored.
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // Only now that it is known to be a regular file.
  if (truncate && ::ftruncate(fd, 0) != 0) {
    auto e = Sys("truncate", path);
    ::close(fd);
    return base::Err(e);
  }
  return fd;
}

base::Result<std::string> ReadFileNoFollow(const std::string& path) {
  auto opened = OpenRegularFile(path, O_RDONLY);
  if (!opened) return base::Err(opened.error());
  int fd = *opened;
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB chunks and retries on EINTR; 0 means end of file.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = Sys("read", path);
      ::close(fd);
      return base::Err(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

FileLock::FileLock(const std::string& path, int flags, unsigned mode)
    : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
  if (fd_ >= 0) {
    // Retries when a signal interrupts the wait. On any other failure the descriptor stays open
    // but unlocked.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvane::platform::paths

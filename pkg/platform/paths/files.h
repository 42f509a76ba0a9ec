// Writing files that must never be seen half-written.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace orvane::platform::paths {

struct AtomicWriteOptions {
  unsigned mode = 0600;
  // Keep the mode of a file already at the path instead of `mode`.
  bool keep_existing_mode = true;
};

// Writes data to a temporary file in the same folder, syncs it, and renames
// it over path (then syncs the folder). A link at path is replaced, never
// followed. On failure the old file is untouched and the temporary removed.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, AtomicWriteOptions opts = {});

// The regular file that path names: path itself, or, when path is a
// symbolic link, the link's final target as an absolute path, so that a
// configuration file kept elsewhere (a dotfiles folder) is read and replaced
// where it lives and the link stays a link. A path that does not exist is
// returned unchanged; a dangling link, a loop, or anything but a regular file
// is an error.
base::Result<std::string> LinkedRegularFile(const std::string& path);
// Opens path as every file in a place others can write to is opened (logs
// among them): a link there is not followed, a pipe or device there is never
// waited on, and anything but a regular file is refused ("open PATH: a
// symbolic link, which is not followed", "open PATH: not a regular file").
// flags as for open(2) (O_TRUNC applies only once the file is known to be
// regular); mode for a file O_CREAT makes. The caller closes the descriptor.
base::Result<int> OpenRegularFile(const std::string& path, int flags, unsigned mode = 0600);
// Reads a whole regular file without following a link at path.
base::Result<std::string> ReadFileNoFollow(const std::string& path);

// Holds an exclusive advisory lock (flock) on the file or folder at path,
// opened with `flags`, for its lifetime; processes that take the same lock
// wait for one another. A path that cannot be opened gives no lock: the
// caller goes on unserialised rather than failing its write.
class FileLock {
 public:
  FileLock(const std::string& path, int flags, unsigned mode = 0600);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace orvane::platform::paths

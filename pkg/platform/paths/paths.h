// The user's folders and the running executable's path.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace orvane::platform::paths {

// $HOME, else the password database's entry.
base::Result<std::string> HomeDir();
// Per-user configuration folder: macOS ~/Library/Application Support;
// elsewhere $XDG_CONFIG_HOME (when absolute), else ~/.config.
base::Result<std::string> UserConfigDir();
// Per-user cache folder: macOS ~/Library/Caches; elsewhere $XDG_CACHE_HOME
// (when absolute), else ~/.cache.
base::Result<std::string> UserCacheDir();
// $TMPDIR, else "/tmp".
std::string TempDir();

// The path by which this executable was started, made absolute against the
// working directory the process started in (not argv[0], which is a bare
// name when started through PATH).
base::Result<std::string> ExecutablePath();
// ExecutablePath with every link resolved.
base::Result<std::string> ResolvedExecutablePath();
// The working directory at start.
const std::string& StartDir();

// Creates dir and its missing parents with the given mode (existing folders
// keep theirs).
base::Status MakeDirs(const std::string& dir, unsigned mode);

}  // namespace orvane::platform::paths

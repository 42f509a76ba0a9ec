// Putting a downloaded executable in place: its digest, the backup of the
// running one, the copy staged beside it and renamed over it, and the way
// back from the backup when that rename fails.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace orvane::upgrade {

// A SHA-256 digest as 64 lower-case hexadecimal characters.
bool IsSHA256Digest(std::string_view d);

// The user's cache folder, else $TMPDIR, else /tmp; then orvane-sync/backups.
// Creates nothing.
std::string GetBackupDir();

// "<what> <path>: <errno text>".
base::Error Errno(std::string_view what, const std::string& path);

// The file's SHA-256, lower-case hex; links are not followed.
base::Result<std::string> HashFile(const std::string& path);

// Syncs a folder, so that a rename in it lasts; failures are ignored.
void SyncDir(const std::string& dir);

// createBackup: a copy of the executable under a name not yet taken; links
// are never followed and an existing file is never replaced.
base::Result<std::string> CreateBackup(const std::string& src, const std::string& wanted);

// Copies src into a new temporary file beside dest, synced and with `mode`;
// returns its path and the SHA-256 of what it holds.
base::Result<std::pair<std::string, std::string>> StageBeside(const std::string& dest, const std::string& src,
                                                                unsigned mode);

// copyFile: the backup goes back by the same temporary-file-and-rename path,
// never by writing into the executable in place.
base::Status CopyFile(const std::string& backup, const std::string& exe,
                      const std::function<base::Status(const std::string& from, const std::string& to)>& rename);

// rename(2).
base::Status DefaultRename(const std::string& from, const std::string& to);

}  // namespace orvane::upgrade

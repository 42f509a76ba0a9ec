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

// Reads a whole file without following a link at path.
base::Result<std::string> ReadFileNoFollow(const std::string& path);

}  // namespace orvane::platform::paths

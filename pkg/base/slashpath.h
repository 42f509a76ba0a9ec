// Lexical cleaning of "/"-separated paths (file paths, object keys).
#pragma once

#include <string>
#include <string_view>

namespace orvane::base {

// The shortest equivalent path by lexical processing alone: repeated "/"
// become one, "." elements go, ".." removes the element before it (and is
// dropped at the start of a rooted path), no trailing "/" except for "/"
// itself. An empty result is ".". Links are not looked at.
std::string CleanSlashPath(std::string_view path);

}  // namespace orvane::base

// How release versions compare: Semantic Versioning 2.0.0 precedence.
#pragma once

#include <string_view>

namespace orvane::upgrade {

// Semantic Versioning 2.0.0 precedence, each side with one leading "v"
// removed. A release version that is not a semantic version is never newer.
bool IsNewerVersion(std::string_view release, std::string_view current);
bool IsSemVer(std::string_view v);
// The text without one leading "v", as both sources may write a version.
std::string_view StripV(std::string_view v);

}  // namespace orvane::upgrade

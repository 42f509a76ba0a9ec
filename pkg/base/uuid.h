#pragma once

#include <string>

namespace orvane::base {

// A random (version 4) UUID, 36 characters, lower case with hyphens.
std::string NewUUID();
// Whether s is a UUID in that textual form.
bool IsUUID(const std::string& s);

}  // namespace orvane::base

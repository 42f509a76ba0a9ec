// SHA-256 of test data as 64 lower-case hexadecimal digits, as releases
// publish it.
#pragma once

#include <string>
#include <string_view>

namespace orvane::testing {

std::string Sha256Hex(std::string_view data);

}  // namespace orvane::testing

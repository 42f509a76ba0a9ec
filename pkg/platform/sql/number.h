// Numbers in the texts the database clients hand us.
#pragma once

#include <charconv>
#include <string_view>

namespace orvane::platform::sql::internal {

// The whole of s as a number (std::from_chars's forms); false when any of it
// is not.
template <class N>
bool ParseNum(std::string_view s, N& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace orvane::platform::sql::internal

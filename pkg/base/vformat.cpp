#include "pkg/base/vformat.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace orvane::base {

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendFixed(std::string& out, double v, int precision) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-Inf" : "+Inf");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  if (r.ec == std::errc()) {
    out.append(buf, r.ptr);
    return;
  }
  // Up to 309 integer digits: too long for the stack buffer.
  std::vector<char> big(400 + static_cast<std::size_t>(precision));
  r = std::to_chars(big.data(), big.data() + big.size(), v, std::chars_format::fixed, precision);
  out.append(big.data(), r.ptr);
}

std::string FormatFixed(double v, int precision) {
  std::string out;
  AppendFixed(out, v, precision);
  return out;
}

}  // namespace orvane::base

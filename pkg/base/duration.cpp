/*
 * Parses and formats signed nanosecond durations as sequences of number-and-unit pairs such as
 * "1h30m" or "-1.5us". ParseDuration adds each pair into an unsigned total kept at or below the
 * int64 maximum, then applies the sign; FormatDuration picks ns, µs or ms below one second and an
 * h/m/s split above, using Decimal to trim fractions.
 */
#include "pkg/base/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace orvane::base {

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Matched by exact name; both micro spellings parse as microseconds.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

Error Invalid(std::string_view orig) { return Errorf("time: invalid duration \"{}\"", orig); }

// Writes v/10^prec with trailing zeros of the fraction dropped.
std::string Decimal(std::uint64_t v, int prec) {
  std::uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  std::uint64_t frac = v % div;
  if (frac != 0) {
    // Zero-padding to prec keeps leading zeros of the fraction: Decimal(1005, 3) gives "1.005",
    // and Decimal(1500, 3) gives "1.5" once trailing zeros go.
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Err(Invalid(orig));
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    // The number: digits, optionally a fraction.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Flags the number before it can wrap; the remaining digits are still consumed, then the
      // whole input fails.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow) return Err(Invalid(orig));
    bool had_whole = i > 0;
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits beyond the eighteenth are consumed but ignored, so scale never
        // overflows.
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return Err(Invalid(orig));
    s.remove_prefix(i);
    // The unit: everything up to the next digit or dot.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Err(Errorf("time: missing unit in duration \"{}\"", orig));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (cand.name == unit_name) unit = &cand;
    }
    if (unit == nullptr) return Err(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit_name, orig));
    if (whole > kMax / unit->nanos) return Err(Invalid(orig));
    std::uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // Example: "1.5h" gives whole 1 and frac 5 over scale 10, so v = 3600e9 + 5 × 3600e9 / 10 =
      // 5.4e12 ns; the fractional nanoseconds are truncated toward zero.
      long double f = static_cast<long double>(frac) * static_cast<long double>(unit->nanos) /
                      static_cast<long double>(scale);
      v += static_cast<std::uint64_t>(f);
      if (v > kMax) return Err(Invalid(orig));
    }
    total += v;
    if (total > kMax) return Err(Invalid(orig));
  }
  auto n = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negates via -(n+1)+1 so the int64 minimum, whose negation does not fit, becomes 2^63 without
  // overflow.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = Decimal(u, 3) + "\xC2\xB5s";
    } else {
      out = Decimal(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL;
    std::uint64_t nanos = u % 1'000'000'000ULL;
    // Only the seconds below a minute keep the fraction: 5.4e12 ns gives secs 5400, sec_text "0s",
    // mins 90, and the result "1h30m0s".
    std::string sec_text = Decimal(secs % 60 * 1'000'000'000ULL + nanos, 9) + "s";
    std::uint64_t mins = secs / 60;
    if (mins == 0) {
      out = sec_text;
    } else {
      std::uint64_t hours = mins / 60;
      out = (hours > 0 ? std::to_string(hours) + "h" : "") + std::to_string(mins % 60) + "m" + sec_text;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace orvane::base

/*
 * Builds text forms for engine values that have no direct C++ kind: 128-bit integers, scaled
 * decimals, UUIDs, dates, times of day and timestamps. Int128Text and ScaledText share
 * Uint128Text's digit loop. FormatTimestamp uses FloorDiv to split micros into whole days, then
 * reuses FormatDate and the time-of-day text, so negative timestamps land on the correct earlier
 * day.
 */
#include "pkg/platform/duckdb/value_text.h"

#include <fmt/format.h>

namespace orvane::platform::duckdb {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Worked example for day -1: z = 719467, era 4, doe 135079, yoe 369, so y = 1969. Then doy =
  // 305, mp = 9, d = 31 and m = 12. Since m > 2, the year stays the same, giving 1969-12-31.
  // Months 1 and 2 come last in each counted year, so they move into the next year.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Expects micros from 0 up to one day. The fraction is shown only when it is non-zero, and then
// always with six digits.
std::string MicrosOfDayText(std::int64_t micros) {
  std::int64_t secs = micros / 1000000;
  std::int64_t frac = micros % 1000000;
  std::string out = fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
  if (frac != 0) out += fmt::format(".{:06}", frac);
  return out;
}

}  // namespace

// Digits are produced last first. The sign is pushed after them, so reversing the string puts it
// in front. The do-while loop makes zero print as "0".
std::string Uint128Text(uint128 u, bool negative) {
  std::string out;
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  if (negative) out.push_back('-');
  return {out.rbegin(), out.rend()};
}

std::string Int128Text(int128 v) {
  // Negating after the cast to unsigned keeps the most negative value in range; negating it as a
  // signed value would not.
  return v < 0 ? Uint128Text(-static_cast<uint128>(v), true) : Uint128Text(static_cast<uint128>(v));
}

int128 HugeToInt128(duckdb_hugeint h) {
  // upper goes through uint64 first, so its sign bits are not spread out when it is widened and
  // shifted; lower fills the low 64 bits.
  return static_cast<int128>((static_cast<uint128>(static_cast<std::uint64_t>(h.upper)) << 64) | h.lower);
}

// For example, unscaled -1250 at scale 2 becomes "1250", then "12.50", then "-12.50". Unscaled 50
// at scale 3 is padded to "0050", giving "0.050".
std::string ScaledText(int128 unscaled, int scale) {
  std::string digits = Int128Text(unscaled);
  if (scale <= 0) return digits;
  bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.erase(0, 1);
  if (digits.size() <= static_cast<std::size_t>(scale)) {
    digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
  }
  digits.insert(digits.size() - static_cast<std::size_t>(scale), 1, '.');
  return neg ? "-" + digits : digits;
}

std::string UuidText(duckdb_hugeint h) {
  // Stored with the top bit flipped so that UUIDs sort as text does.
  std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
  // The two 16-digit hex halves make 32 digits, which are cut into groups of 8-4-4-4-12.
  std::string hex = fmt::format("{:016x}{:016x}", upper, h.lower);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// For example, -1 / 86400000000 truncates to 0. The remainder is non-zero and the signs differ, so
// the result is -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string FormatDate(Date d) {
  std::int64_t y;
  unsigned m, day;
  CivilFromDays(d.days, y, m, day);
  return fmt::format("{:04}-{:02}-{:02}", y, m, day);
}

std::string FormatTime(Time t) { return MicrosOfDayText(t.micros); }

std::string FormatTimestamp(Timestamp t) {
  // For example, -1 µs gives days = -1 and rest = 86399999999, which is 23:59:59.999999 on
  // 1969-12-31.
  std::int64_t days = FloorDiv(t.micros, 86400000000LL);
  std::int64_t rest = t.micros - days * 86400000000LL;
  std::string out = FormatDate(Date{static_cast<std::int32_t>(days)}) + " " + MicrosOfDayText(rest);
  if (t.utc) out += "+00";
  return out;
}

}  // namespace orvane::platform::duckdb

#include "pkg/platform/sql/timeparse.h"

#include <chrono>
#include <ctime>

namespace orvane::platform::sql::internal {

namespace {

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

std::int64_t WallSeconds(const WallTime& w) {
  using namespace std::chrono;
  auto days = sys_days(year(w.year) / month(static_cast<unsigned>(w.month)) / day(static_cast<unsigned>(w.day)));
  return days.time_since_epoch().count() * 86400LL + w.hour * 3600LL + w.minute * 60LL + w.second;
}

std::int32_t LocalOffsetAt(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

std::optional<WallTime> ParseWallTime(std::string_view s, std::string_view* rest, bool seconds_optional) {
  WallTime w;
  if (!Digits(s, 0, 4, &w.year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &w.month) || s[7] != '-' ||
      !Digits(s, 8, 2, &w.day)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  if (!year_month_day(year(w.year), month(static_cast<unsigned>(w.month)), day(static_cast<unsigned>(w.day))).ok()) {
    return std::nullopt;
  }
  std::size_t pos = 10;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T') && pos + 1 < s.size() && s[pos + 1] >= '0' &&
      s[pos + 1] <= '9') {
    if (!Digits(s, pos + 1, 2, &w.hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &w.minute)) {
      return std::nullopt;
    }
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!Digits(s, pos + 1, 2, &w.second)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        std::int64_t frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
          ++pos;
        }
        if (pos == start) return std::nullopt;
        for (std::size_t n = pos - start; n < 9; ++n) frac *= 10;
        w.nanos = frac;
      }
    } else if (!seconds_optional) {
      return std::nullopt;
    }
    if (w.hour > 23 || w.minute > 59 || w.second > 59) return std::nullopt;
  }
  *rest = s.substr(pos);
  return w;
}

std::optional<std::int32_t> ParseOffset(std::string_view s) {
  if (s.size() < 3 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  int h = 0, m = 0, sec = 0;
  if (!Digits(s, 1, 2, &h)) return std::nullopt;
  std::size_t pos = 3;
  auto part = [&](int* out) {
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (!Digits(s, pos, 2, out)) return false;
    pos += 2;
    return true;
  };
  if (pos < s.size() && !part(&m)) return std::nullopt;
  if (pos < s.size() && !part(&sec)) return std::nullopt;
  if (pos != s.size() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  std::int32_t off = h * 3600 + m * 60 + sec;
  return s[0] == '-' ? -off : off;
}

Time AtOffset(const WallTime& w, std::int32_t offset_seconds) {
  return Time{WallSeconds(w) - offset_seconds, static_cast<std::int32_t>(w.nanos), offset_seconds};
}

Time InLocalZone(const WallTime& w) {
  std::int64_t wall = WallSeconds(w);
  std::int32_t first = LocalOffsetAt(wall);
  std::int64_t utc = wall - first;
  std::int32_t second = LocalOffsetAt(utc);
  if (second != first) utc = wall - second;
  return Time{utc, static_cast<std::int32_t>(w.nanos), LocalOffsetAt(utc)};
}

Time InZone(const WallTime& w, const TimeZone& zone) {
  std::int64_t wall = WallSeconds(w);
  std::int32_t first = zone.OffsetAt(wall);
  std::int64_t utc = wall - first;
  std::int32_t second = zone.OffsetAt(utc);
  if (second != first) utc = wall - second;
  return Time{utc, static_cast<std::int32_t>(w.nanos), zone.OffsetAt(utc)};
}

}  // namespace orvane::platform::sql::internal

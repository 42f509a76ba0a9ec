/*
 * Loads a compiled TZif zone file into transition times, the UTC offset each one starts, and the
 * POSIX TZ rule that a 64-bit file may end with. It then answers which offset applies at a Unix
 * instant. Load checks the name and reads the file. It skips the 32-bit block when a 64-bit one
 * follows, checks the header counts against the data, and keeps only offsets, not abbreviations or
 * DST flags. OffsetAt uses type 0's offset before the first transition, then the table, then the
 * rule past the last transition. RuleOffset evaluates the rule for the year of the instant.
 */
#include "pkg/platform/sql/timezone.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace orvane::platform::sql {

namespace {

// Files above this size, and header counts at or above it, are rejected so that no header can
// demand a huge allocation.
constexpr std::size_t kMaxFileSize = 1 << 20;  // real zone files are a few KiB

// A name as the database spells them: "Europe/Berlin", "Etc/GMT+5",
// "America/Argentina/Buenos_Aires". Nothing that could leave the folder.
bool IsZoneName(std::string_view name) {
  // Slashes at either end, "//", and any character other than letters, digits, "_", "+", "-" and
  // "/" are rejected. Dots are outside that set.
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+-/") !=
      std::string_view::npos) {
    return false;
  }
  return name.find("//") == std::string_view::npos;
}

std::filesystem::path ZoneFolder() {
  const char* dir = std::getenv("TZDIR");
  // An unset or empty TZDIR falls back to the system folder.
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path("/usr/share/zoneinfo");
}

// Reads big-endian numbers from the file bytes. Each U8, Int or Skip relies on an earlier Has call
// having covered its bytes.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool Has(std::size_t n) const { return data_.size() - pos_ >= n; }
  std::uint8_t U8() { return static_cast<std::uint8_t>(data_[pos_++]); }
  std::int64_t Int(std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | U8();
    // Four-byte fields are sign-extended from 32 bits, so bytes FF FF FF FF give -1.
    if (bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
  }
  void Skip(std::size_t n) { pos_ += n; }
  std::size_t pos() const { return pos_; }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct Counts {
  std::uint32_t isut, isstd, leap, time, type, chars;
};

bool ReadHeader(Cursor& c, char* version, Counts* n) {
  // The header is 44 bytes: the magic, a version byte, 15 reserved bytes and six 4-byte counts.
  if (!c.Has(44)) return false;
  if (c.U8() != 'T' || c.U8() != 'Z' || c.U8() != 'i' || c.U8() != 'f') return false;
  *version = static_cast<char>(c.U8());
  c.Skip(15);
  n->isut = static_cast<std::uint32_t>(c.Int(4));
  n->isstd = static_cast<std::uint32_t>(c.Int(4));
  n->leap = static_cast<std::uint32_t>(c.Int(4));
  n->time = static_cast<std::uint32_t>(c.Int(4));
  n->type = static_cast<std::uint32_t>(c.Int(4));
  n->chars = static_cast<std::uint32_t>(c.Int(4));
  // Type 0 supplies the initial offset, so at least one type is required. Type indices are single
  // bytes, so there are fewer than 256 types. Neither indicator count may exceed the type count.
  return n->type >= 1 && n->time < kMaxFileSize && n->type < 256 && n->chars < kMaxFileSize &&
         n->leap < kMaxFileSize && n->isut <= n->type && n->isstd <= n->type;
}

std::size_t BlockSize(const Counts& n, std::size_t time_size) {
  // One data block: each transition time plus its 1-byte type index, 6 bytes per type, the
  // abbreviation characters, leap records of a time plus 4 bytes, and one byte per indicator. With
  // 2 transitions, 1 type, 4 characters and 4-byte times, that is 8+2+6+4 = 20.
  return n.time * time_size + n.time + n.type * 6 + n.chars + n.leap * (time_size + 4) + n.isstd + n.isut;
}

// [+-]hh[:mm[:ss]], hours up to 167 as zone files allow in rule times.
bool ParseHMS(std::string_view s, std::size_t* pos, bool signed_ok, std::int32_t* out) {
  int sign = 1;
  if (signed_ok && *pos < s.size() && (s[*pos] == '+' || s[*pos] == '-')) {
    if (s[*pos] == '-') sign = -1;
    ++*pos;
  }
  auto number = [&](int max_digits, int* v) {
    std::size_t start = *pos;
    *v = 0;
    while (*pos < s.size() && *pos - start < static_cast<std::size_t>(max_digits) && s[*pos] >= '0' && s[*pos] <= '9') {
      *v = *v * 10 + (s[*pos] - '0');
      ++*pos;
    }
    return *pos > start;
  };
  int h = 0, m = 0, sec = 0;
  // Hours take up to three digits, and minutes and seconds two each, at most 59. A missing number
  // fails. With a sign allowed, "-5:30" gives -19800.
  if (!number(3, &h) || h > 167) return false;
  if (*pos < s.size() && s[*pos] == ':') {
    ++*pos;
    if (!number(2, &m) || m > 59) return false;
    if (*pos < s.size() && s[*pos] == ':') {
      ++*pos;
      if (!number(2, &sec) || sec > 59) return false;
    }
  }
  *out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

bool ParseAbbreviation(std::string_view s, std::size_t* pos) {
  std::size_t start = *pos;
  if (*pos < s.size() && s[*pos] == '<') {
    std::size_t close = s.find('>', *pos);
    // A bracketed name needs at least three characters inside, as in "<+05>". A bare name needs at
    // least three letters.
    if (close == std::string_view::npos || close - *pos < 4) return false;
    *pos = close + 1;
    return true;
  }
  while (*pos < s.size() && ((s[*pos] >= 'A' && s[*pos] <= 'Z') || (s[*pos] >= 'a' && s[*pos] <= 'z'))) ++*pos;
  return *pos - start >= 3;
}

bool ParseDate(std::string_view s, std::size_t* pos, TimeZone::Rule::Date* d) {
  auto number = [&](int* v) {
    std::size_t start = *pos;
    *v = 0;
    while (*pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9' && *pos - start < 3) {
      *v = *v * 10 + (s[*pos] - '0');
      ++*pos;
    }
    return *pos > start;
  };
  // Mm.w.d means month 1-12, week 1-5 and weekday 0-6. Jn is a day from 1 to 365. A bare n is a
  // day from 0 to 365 counted from January 1. The time defaults to 02:00 and may carry a sign.
  if (*pos < s.size() && s[*pos] == 'M') {
    ++*pos;
    d->kind = 'M';
    if (!number(&d->a) || d->a < 1 || d->a > 12) return false;
    if (*pos >= s.size() || s[(*pos)++] != '.' || !number(&d->b) || d->b < 1 || d->b > 5) return false;
    if (*pos >= s.size() || s[(*pos)++] != '.' || !number(&d->c) || d->c > 6) return false;
  } else if (*pos < s.size() && s[*pos] == 'J') {
    ++*pos;
    d->kind = 'J';
    if (!number(&d->a) || d->a < 1 || d->a > 365) return false;
  } else {
    d->kind = 'D';
    if (!number(&d->a) || d->a > 365) return false;
  }
  d->time = 7200;
  if (*pos < s.size() && s[*pos] == '/') {
    ++*pos;
    if (!ParseHMS(s, pos, true, &d->time)) return false;
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a rule's date in a year.
std::int64_t DayOf(const TimeZone::Rule::Date& d, int y) {
  using namespace std::chrono;
  std::int64_t jan1 = sys_days(year(y) / January / 1).time_since_epoch().count();
  switch (d.kind) {
    // Jn never counts February 29, so in a leap year J60 is March 1, one day after jan1 + 59.
    case 'J': return jan1 + d.a - 1 + (IsLeap(y) && d.a >= 60 ? 1 : 0);
    case 'D': return jan1 + d.a;
    default: {
      year_month ym = year(y) / month(static_cast<unsigned>(d.a));
      weekday first = weekday(sys_days(ym / 1));
      // offset is the number of days from the 1st to the first weekday d.c, and a week-5 date past
      // month end is pulled back a week. For M3.2.0 in 2024, March 1 is a Friday (5), so offset =
      // (0+7-5)%7 = 2 and dom = 1+2+7 = 10.
      unsigned offset = (static_cast<unsigned>(d.c) + 7 - first.c_encoding()) % 7;
      unsigned dom = 1 + offset + 7 * static_cast<unsigned>(d.b - 1);
      unsigned month_end = static_cast<unsigned>((ym / std::chrono::last).day());
      while (dom > month_end) dom -= 7;
      return sys_days(ym / day(dom)).time_since_epoch().count();
    }
  }
}

int YearOf(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // This is floor division, so -1 s falls on day -1 (1969-12-31), not day 0.
  std::int64_t days = unix_seconds / 86400 - (unix_seconds % 86400 < 0 ? 1 : 0);
  return static_cast<int>(year_month_day(sys_days(std::chrono::days(days))).year());
}

std::int32_t RuleOffset(const TimeZone::Rule& r, std::int64_t t) {
  if (!r.has_dst) return r.std_offset;
  // The year comes from local standard time. The start time is read in standard time and the end
  // time in daylight time, each being the clock in force just before its change.
  int y = YearOf(t + r.std_offset);
  std::int64_t start = DayOf(r.start, y) * 86400 + r.start.time - r.std_offset;
  std::int64_t end = DayOf(r.end, y) * 86400 + r.end.time - r.dst_offset;
  // When start is not before end, daylight time spans the new year, so it is every instant outside
  // [end, start).
  bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? r.dst_offset : r.std_offset;
}

}  // namespace

namespace internal {

bool ParseTZRule(std::string_view s, TimeZone::Rule* out) {
  TimeZone::Rule r;
  std::size_t pos = 0;
  std::int32_t west = 0;
  if (!ParseAbbreviation(s, &pos) || !ParseHMS(s, &pos, true, &west)) return false;
  // POSIX offsets count west of UTC, so "EST5" gives a std_offset of -18000.
  r.std_offset = -west;
  if (pos == s.size()) {
    *out = r;
    return true;
  }
  if (!ParseAbbreviation(s, &pos)) return false;
  r.has_dst = true;
  // Without an explicit daylight offset, daylight time is one hour ahead of standard time.
  r.dst_offset = r.std_offset + 3600;
  if (pos < s.size() && s[pos] != ',') {
    if (!ParseHMS(s, &pos, true, &west)) return false;
    r.dst_offset = -west;
  }
  if (pos == s.size()) {
    // No rule given: the C library's default, the US rules.
    r.start = {'M', 3, 2, 0, 7200};
    r.end = {'M', 11, 1, 0, 7200};
  } else {
    if (s[pos++] != ',' || !ParseDate(s, &pos, &r.start)) return false;
    if (pos >= s.size() || s[pos++] != ',' || !ParseDate(s, &pos, &r.end)) return false;
    // Any text after the end date makes the whole rule fail.
    if (pos != s.size()) return false;
  }
  *out = r;
  return true;
}

}  // namespace internal

base::Result<std::shared_ptr<const TimeZone>> TimeZone::Load(std::string_view name) {
  auto unknown = [&] { return base::Err(base::Errorf("unknown time zone {}", name)); };
  if (!IsZoneName(name)) return unknown();
  std::filesystem::path path = ZoneFolder() / std::string(name);
  // Each path component of the name is checked for "." and "..".
  for (const auto& part : std::filesystem::path(std::string(name))) {
    if (part == "." || part == "..") return unknown();
  }
  std::error_code ec;
  // A filesystem error arrives through ec instead of an exception and counts as an unknown zone.
  if (!std::filesystem::is_regular_file(path, ec)) return unknown();
  std::ifstream in(path, std::ios::binary);
  std::string data;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reading to the end sets failbit together with eofbit, so only a failure without eof is an
  // error.
  if (!in.eof() && in.fail()) return unknown();
  if (data.size() > kMaxFileSize) return unknown();

  Cursor c(data);
  char version = 0;
  Counts n{};
  if (!ReadHeader(c, &version, &n)) return unknown();
  std::size_t time_size = 4;
  // Version "2" and later files repeat the data with 64-bit times after the first block. Only the
  // second header and block are used.
  if (version >= '2') {
    // Skip the 32-bit block for the complete 64-bit one and the TZ string.
    if (!c.Has(BlockSize(n, 4))) return unknown();
    c.Skip(BlockSize(n, 4));
    if (!ReadHeader(c, &version, &n)) return unknown();
    time_size = 8;
  }
  if (!c.Has(BlockSize(n, time_size))) return unknown();
  if (n.leap != 0) {
    return base::Err(base::Errorf("time zone {} counts leap seconds, which is not supported", name));
  }
  auto zone = std::make_shared<TimeZone>();
  zone->name_ = std::string(name);
  std::vector<std::uint8_t> index(n.time);
  zone->transitions_.resize(n.time);
  // The transitions are read first and then their type indices, following the block's order. Each
  // index is checked against the type count.
  for (auto& t : zone->transitions_) t = c.Int(time_size);
  for (auto& i : index) {
    i = c.U8();
    if (i >= n.type) return unknown();
  }
  std::vector<std::int32_t> type_offsets(n.type);
  for (auto& off : type_offsets) {
    off = static_cast<std::int32_t>(c.Int(4));
    c.Skip(2);  // is-DST flag and abbreviation: not needed for instants
  }
  // The abbreviations and indicators are skipped. There are no leap records here, so the cursor
  // ends at the end of the block.
  c.Skip(n.chars + n.isstd + n.isut);
  // OffsetAt looks transitions up with upper_bound, which needs them sorted.
  if (!std::is_sorted(zone->transitions_.begin(), zone->transitions_.end())) return unknown();
  zone->offsets_.reserve(n.time);
  for (auto i : index) zone->offsets_.push_back(type_offsets[i]);
  zone->initial_offset_ = type_offsets[0];
  if (time_size == 8) {
    std::string_view rest = c.Rest();
    // In a 64-bit file the footer is "\n" TZ "\n". An empty TZ means no rule, a missing closing
    // newline fails, and a missing footer leaves the zone without a rule.
    if (rest.size() >= 2 && rest.front() == '\n') {
      std::size_t end = rest.find('\n', 1);
      if (end == std::string_view::npos) return unknown();
      std::string_view tz = rest.substr(1, end - 1);
      if (!tz.empty()) {
        if (!internal::ParseTZRule(tz, &zone->rule_)) return unknown();
        zone->has_rule_ = true;
      }
    }
  }
  return std::shared_ptr<const TimeZone>(std::move(zone));
}

std::int32_t TimeZone::OffsetAt(std::int64_t unix_seconds) const {
  // With no transitions, the rule decides at every instant when there is one; otherwise type 0's
  // offset applies throughout.
  if (transitions_.empty()) return has_rule_ ? RuleOffset(rule_, unix_seconds) : initial_offset_;
  if (unix_seconds < transitions_.front()) return initial_offset_;
  // Past the last transition, the rule takes over only when the file has one; otherwise the
  // table's last offset stays.
  if (has_rule_ && unix_seconds >= transitions_.back()) return RuleOffset(rule_, unix_seconds);
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix_seconds);
  // upper_bound finds the first transition after the instant, so the one before it applies. An
  // instant equal to a transition already gets the new offset. The earlier front check keeps the
  // index from becoming -1.
  return offsets_[static_cast<std::size_t>(it - transitions_.begin()) - 1];
}

}  // namespace orvane::platform::sql

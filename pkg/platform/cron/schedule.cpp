#include "pkg/platform/cron/schedule.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/duration.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"

namespace orvane::platform::cron {

namespace {

using base::Err;
using base::Errorf;

struct FieldDef {
  const char* name;
  int min;
  int max;
  const char* const* names;  // names[i] is the value min + i, or nullptr
  bool allows_question;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldDef kFields[6] = {
    {"seconds", 0, 59, nullptr, false},
    {"minutes", 0, 59, nullptr, false},
    {"hours", 0, 23, nullptr, false},
    {"day-of-month", 1, 31, nullptr, true},
    {"month", 1, 12, kMonthNames, false},
    {"day-of-week", 0, 6, kDayNames, true},
};

constexpr std::uint64_t Bit(int v) { return std::uint64_t{1} << v; }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<int> Value(std::string_view text, const FieldDef& f) {
  if (AllDigits(text)) {
    if (text.size() > 4) return Err(Errorf("value {} out of range {}-{}", text, f.min, f.max));
    return std::stoi(std::string(text));
  }
  if (f.names != nullptr) {
    std::string lower = base::ToLower(text);
    for (int i = 0; i <= f.max - f.min; ++i) {
      if (lower == f.names[i]) return f.min + i;
    }
  }
  return Err(Errorf("invalid value \"{}\"", text));
}

// One item of a field: "*", "?", "a", "a-b", each with an optional "/step".
base::Status ParseItem(std::string_view item, const FieldDef& f, std::uint64_t* bits, bool* star) {
  std::string_view range = item;
  std::string_view step_text;
  bool has_step = false;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    step_text = item.substr(slash + 1);
    has_step = true;
    if (step_text.find('/') != std::string_view::npos) return Err(Errorf("too many slashes in \"{}\"", item));
  }
  int lo = 0;
  int hi = 0;
  if (range == "*" || range == "?") {
    if (range == "?" && !f.allows_question) return Err(Errorf("'?' is allowed only in the day fields"));
    lo = f.min;
    hi = f.max;
  } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
    auto a = Value(range.substr(0, dash), f);
    if (!a) return Err(a.error());
    auto b = Value(range.substr(dash + 1), f);
    if (!b) return Err(b.error());
    lo = *a;
    hi = *b;
  } else {
    auto a = Value(range, f);
    if (!a) return Err(a.error());
    lo = *a;
    hi = has_step ? f.max : *a;
  }
  int step = 1;
  if (has_step) {
    if (!AllDigits(step_text) || step_text.size() > 4) return Err(Errorf("invalid step \"{}\"", step_text));
    step = std::stoi(std::string(step_text));
    if (step < 1) return Err(Errorf("step must be at least 1, got {}", step));
  }
  // "*/1" is "*" written out, also for the rule on the two day fields.
  if ((range == "*" || range == "?") && step == 1) *star = true;
  if (lo < f.min || lo > f.max) return Err(Errorf("value {} out of range {}-{}", lo, f.min, f.max));
  if (hi < f.min || hi > f.max) return Err(Errorf("value {} out of range {}-{}", hi, f.min, f.max));
  if (lo > hi) return Err(Errorf("range start {} beyond range end {}", lo, hi));
  for (int v = lo; v <= hi; v += step) *bits |= Bit(v);
  return {};
}

base::Result<std::uint64_t> ParseField(std::string_view text, const FieldDef& f, bool* star) {
  std::uint64_t bits = 0;
  *star = false;
  for (const std::string& item : base::Split(text, ",")) {
    if (item.empty()) return Err(Errorf("{} field: empty list item in \"{}\"", f.name, text));
    if (auto st = ParseItem(item, f, &bits, star); !st) return Err(base::Wrapf(st.error(), "{} field", f.name));
  }
  return bits;
}

long OffsetAt(std::time_t x) {
  std::tm tm{};
  localtime_r(&x, &tm);
  return tm.tm_gmtoff;
}

// The wall time of an instant, as seconds of a zone-less calendar.
std::time_t WallOf(std::time_t x) { return x + OffsetAt(x); }

// The instant of a wall time: the earlier one when the wall time occurs
// twice, and the moment the clocks jump when it is skipped.
std::time_t InstantOf(std::time_t wall) {
  constexpr std::time_t kProbes[] = {-86400, -43200, 0, 43200, 86400};
  long omin = LONG_MAX;
  long omax = LONG_MIN;
  std::optional<std::time_t> best;
  for (std::time_t p : kProbes) {
    long o = OffsetAt(wall + p);
    omin = std::min(omin, o);
    omax = std::max(omax, o);
    std::time_t x = wall - o;
    if (OffsetAt(x) == o && (!best || x < *best)) best = x;
  }
  if (best) return *best;
  std::time_t lo = wall - omax;
  std::time_t hi = wall - omin;
  while (lo < hi) {
    std::time_t mid = lo + (hi - lo) / 2;
    if (WallOf(mid) > wall) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

std::time_t FloorSeconds(base::SystemTime t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<std::time_t>(s);
}

// The last whole second a time point can hold (in 2262 with nanosecond
// clocks); runs beyond it cannot be represented and are never given out.
constexpr std::int64_t kLastUnixSecond =
    std::chrono::duration_cast<std::chrono::seconds>(base::SystemTime::duration::max()).count();

// A change of the zone's offset (seconds east of UTC) at the instant `at`.
struct Transition {
  std::time_t at;
  long before;
  long after;
};

// The first change of offset in (lo, hi]. Zones change at most once within
// twelve hours, so probing at that interval finds every change.
std::optional<Transition> NextTransition(std::time_t lo, std::time_t hi) {
  const long o = OffsetAt(lo);
  for (std::time_t prev = lo; prev < hi;) {
    std::time_t probe = hi - prev > 43200 ? prev + 43200 : hi;
    if (OffsetAt(probe) != o) {
      std::time_t a = prev;  // offset o
      std::time_t b = probe;  // offset changed
      while (b - a > 1) {
        std::time_t mid = a + (b - a) / 2;
        if (OffsetAt(mid) == o) {
          a = mid;
        } else {
          b = mid;
        }
      }
      return Transition{b, o, OffsetAt(b)};
    }
    prev = probe;
  }
  return std::nullopt;
}

class SpecSchedule final : public Schedule {
 public:
  std::uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  bool dom_star = false, dow_star = false;

  std::optional<base::SystemTime> Next(base::SystemTime t) const override {
    tzset();
    const std::time_t after = FloorSeconds(t);
    std::time_t wall = WallOf(after) + 1;
    std::tm c{};
    gmtime_r(&wall, &c);
    c.tm_year += 31;
    c.tm_mon = 0;
    c.tm_mday = 1;
    c.tm_hour = c.tm_min = c.tm_sec = 0;
    const std::time_t limit = timegm(&c);  // the 30 years after this one
    std::optional<std::time_t> next;
    for (;;) {
      auto w = MatchFrom(wall, limit);
      if (!w) return std::nullopt;
      std::time_t x = InstantOf(*w);
      if (x > after) {
        next = x;
        break;
      }
      // A wall time of a repeated hour whose first occurrence has passed.
      wall = *w + 1;
    }
    if (EveryHour()) next = SecondPassBefore(after, *next);
    if (*next > kLastUnixSecond) return std::nullopt;
    return base::FromUnixSeconds(*next);
  }

 private:
  // Runs in every hour: "*" (or "*/1", "0-23") in the hours field.
  bool EveryHour() const { return hour == (Bit(24) - 1); }

  // The first matching wall time in [wall, limit).
  std::optional<std::time_t> MatchFrom(std::time_t wall, std::time_t limit) const {
    std::tm c{};
    for (;;) {
      if (wall >= limit) return std::nullopt;
      gmtime_r(&wall, &c);
      if ((month & Bit(c.tm_mon + 1)) == 0) {
        c.tm_mon += 1;
        c.tm_mday = 1;
        c.tm_hour = c.tm_min = c.tm_sec = 0;
        wall = timegm(&c);
        continue;
      }
      if (!DayMatches(c)) {
        c.tm_mday += 1;
        c.tm_hour = c.tm_min = c.tm_sec = 0;
        wall = timegm(&c);
        continue;
      }
      if ((hour & Bit(c.tm_hour)) == 0) {
        c.tm_hour += 1;
        c.tm_min = c.tm_sec = 0;
        wall = timegm(&c);
        continue;
      }
      if ((minute & Bit(c.tm_min)) == 0) {
        c.tm_min += 1;
        c.tm_sec = 0;
        wall = timegm(&c);
        continue;
      }
      if ((second & Bit(c.tm_sec)) == 0) {
        wall += 1;
        continue;
      }
      return wall;
    }
  }

  // A schedule that runs in every hour keeps running by real time through
  // the second pass of an hour that the clocks repeat in autumn: the first
  // such run after `after` when it comes before `first` (the next run by
  // first occurrences).
  std::time_t SecondPassBefore(std::time_t after, std::time_t first) const {
    // A second pass that began up to a day ago may still be under way.
    std::time_t from = after - 86400;
    while (std::optional<Transition> tr = NextTransition(from, first)) {
      from = tr->at;
      if (tr->after >= tr->before) continue;  // clocks go forward: nothing repeats
      const std::time_t end = tr->at + (tr->before - tr->after);  // the second pass is [at, end)
      const std::time_t start = std::max(tr->at, after + 1);
      if (start >= end) continue;
      if (auto w = MatchFrom(start + tr->after, end + tr->after)) return std::min(first, *w - tr->after);
    }
    return first;
  }

  bool DayMatches(const std::tm& c) const {
    bool d = (dom & Bit(c.tm_mday)) != 0;
    bool w = (dow & Bit(c.tm_wday)) != 0;
    if (dom_star || dow_star) return d && w;
    return d || w;
  }
};

class EverySchedule final : public Schedule {
 public:
  EverySchedule(std::int64_t seconds, std::string text) : seconds_(seconds), text_(std::move(text)) {}
  std::optional<base::SystemTime> Next(base::SystemTime t) const override {
    std::int64_t from = FloorSeconds(t);
    if (from > kLastUnixSecond - seconds_) return std::nullopt;
    return base::FromUnixSeconds(from + seconds_);
  }
  std::optional<std::chrono::seconds> Interval() const override { return std::chrono::seconds(seconds_); }
  std::string NeverReason() const override {
    return fmt::format("@every {}: the next run would fall after {}, the latest time that can be scheduled", text_,
                       base::FormatRFC3339(base::ToUTC(base::FromUnixSeconds(kLastUnixSecond))));
  }

 private:
  std::int64_t seconds_;  // 1 up to what a duration holds, so the sum above cannot overflow
  std::string text_;
};

base::Result<std::shared_ptr<const Schedule>> ParseFields(const std::vector<std::string>& fields) {
  auto s = std::make_shared<SpecSchedule>();
  std::uint64_t* bits[6] = {&s->second, &s->minute, &s->hour, &s->dom, &s->month, &s->dow};
  for (int i = 0; i < 6; ++i) {
    bool star = false;
    auto b = ParseField(fields[i], kFields[i], &star);
    if (!b) return Err(b.error());
    *bits[i] = *b;
    if (i == 3) s->dom_star = star;
    if (i == 5) s->dow_star = star;
  }
  return std::shared_ptr<const Schedule>(std::move(s));
}

std::vector<std::string> SplitSpace(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec_in) {
  std::string_view spec = base::TrimSpace(spec_in);
  if (spec.empty()) return Err("empty cron expression");
  if (spec.front() == '@') {
    constexpr std::string_view kEvery = "@every";
    if (spec.starts_with(kEvery) && (spec.size() == kEvery.size() || spec[kEvery.size()] == ' ' ||
                                     spec[kEvery.size()] == '\t')) {
      std::string_view text = base::TrimSpace(spec.substr(kEvery.size()));
      if (text.empty()) return Err("missing duration after @every");
      auto d = base::ParseDuration(text);
      if (!d) return Err(base::Wrapf(d.error(), "failed to parse duration {}", spec));
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
      if (d->count() <= 0) return Err(Errorf("@every needs a positive duration, got {}", text));
      // Firings fall on whole seconds: "1.5s" would fire every second and
      // "2500ms" every two, so neither is taken.
      if (*d != std::chrono::seconds(secs))
        return Err(Errorf("@every needs a whole number of seconds, got {} (schedules run to the second)", text));
      auto every = std::make_shared<EverySchedule>(secs, std::string(text));
      // So that a check of the expression alone already tells what adding it
      // to a scheduler would.
      if (!every->Next(base::SystemClock().Now())) return Err(every->NeverReason());
      return std::shared_ptr<const Schedule>(std::move(every));
    }
    struct Descriptor {
      std::string_view name;
      const char* fields;
    };
    constexpr Descriptor kDescriptors[] = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"},
    };
    for (const auto& d : kDescriptors) {
      if (spec == d.name) return ParseFields(SplitSpace(d.fields));
    }
    return Err(Errorf("unrecognized descriptor \"{}\"", spec));
  }
  std::vector<std::string> fields = SplitSpace(spec);
  if (fields.size() != 6)
    return Err(Errorf("expected exactly 6 fields (seconds minutes hours day-of-month month day-of-week), found {}",
                      fields.size()));
  return ParseFields(fields);
}

}  // namespace orvane::platform::cron

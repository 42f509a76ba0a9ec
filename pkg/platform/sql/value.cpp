/*
 * Converts delivered SQL values into C++ variables and renders them as short text for messages.
 * Each Convert overload switches on the value's kind. Its own kind is copied, other numbers are
 * widened or range checked, text and bytes are parsed with std::from_chars, and the rest fail
 * through Unsupported or Invalid. Those messages name the source through KindName, the target
 * through the TargetName overload picked by the output variable's type, and the value through
 * DebugString. Time's methods move between Unix seconds with an offset, broken-down wall time, the
 * process's local zone and the system clock.
 */
#include "pkg/platform/sql/value.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "pkg/base/json_writer.h"

namespace orvane::platform::sql {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Overload resolution on the output variable picks the name, so the error helpers need no extra
// argument; Time and base::SystemTime both read as time.
std::string_view TargetName(const std::string&) { return "string"; }
std::string_view TargetName(const Bytes&) { return "bytes"; }
std::string_view TargetName(const std::int64_t&) { return "int64"; }
std::string_view TargetName(const std::uint64_t&) { return "uint64"; }
std::string_view TargetName(const double&) { return "float64"; }
std::string_view TargetName(const float&) { return "float32"; }
std::string_view TargetName(const bool&) { return "bool"; }
std::string_view TargetName(const Time&) { return "time"; }
std::string_view TargetName(const base::SystemTime&) { return "time"; }

// NULL gets its own wording instead of the kind name "null".
template <class T>
base::Status Unsupported(const Value& v, const T& target) {
  if (v.IsNull()) return base::Err(base::Errorf("converting NULL to {} is unsupported", TargetName(target)));
  return base::Err(base::Errorf("converting {} to {} is unsupported", KindName(v.kind()), TargetName(target)));
}

// The value is shown through DebugString, so text "12x" into an int64 reads: converting text "12x"
// to int64: invalid syntax.
template <class T>
base::Status Invalid(const Value& v, const T& target, std::string_view why) {
  return base::Err(base::Errorf("converting {} {} to {}: {}", KindName(v.kind()), DebugString(v), TargetName(target), why));
}

// The text of a text or byte value, or nothing.
const std::string* TextOf(const Value& v) {
  // The conversions dereference this result unchecked once they have matched kText or kBytes.
  if (v.kind() == Kind::kText) return &v.text();
  if (v.kind() == Kind::kBytes) return &v.bytes();
  return nullptr;
}

// std::from_chars takes no leading plus, so one is stripped first. Success needs the whole string
// consumed, so "+7" gives 7 while "12x" stops at the x and fails. A number outside the target's
// range fails too.
template <class N>
bool ParseNumber(std::string_view s, N& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Infinity and NaN are matched case-insensitively after one sign, so "-INF" gives negative
// infinity. Anything else goes to ParseNumber with the original string, so from_chars still sees a
// minus sign.
bool ParseFloatText(std::string_view s, double& out) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  std::string lower;
  for (char c : t) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "inf" || lower == "infinity") {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (lower == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return ParseNumber(s, out);
}

}  // namespace

// Adding the offset before gmtime_r makes the UTC breakdown read as wall time at that offset:
// 18:29:58Z with offset 19800 breaks down as 23:59:58.
base::CivilTime Time::Civil() const {
  base::CivilTime c;
  std::time_t shifted = static_cast<std::time_t>(unix_seconds + offset_seconds);
  gmtime_r(&shifted, &c.tm);
  c.tm.tm_gmtoff = offset_seconds;
  c.nanos = nanos;
  c.offset_seconds = offset_seconds;
  c.zone = offset_seconds == 0 ? "UTC" : "";
  return c;
}

Time Time::InLocalZone() const {
  // localtime_r without tzset: drivers call this per value, and the zone is
  // loaded once per process (tzset at first use of the C time functions).
  std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Only the offset comes from localtime_r; the instant and nanos are kept.
  return Time{unix_seconds, nanos, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

// Integer division truncates toward zero, so a negative remainder is folded into the seconds. For
// example, -1'500'000'000 ns gives -1 and -500'000'000, which becomes -2 and 500'000'000.
Time Time::FromSystem(base::SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    secs -= 1;
  }
  return Time{secs, static_cast<std::int32_t>(rem), 0};
}

base::Result<base::SystemTime> Time::ToSystem() const {
  // kLimit is 9'223'372'035 seconds, one under the whole seconds an int64 nanosecond count holds.
  // This leaves room to add the nanos without overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (unix_seconds > kLimit || unix_seconds < -kLimit) {
    return base::Err(base::Errorf("time {} is outside the range of the system clock",
                                  base::FormatRFC3339(Civil())));
  }
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
      std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kText: return "text";
    case Kind::kBytes: return "bytes";
    case Kind::kInt: return "int64";
    case Kind::kUint: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kBool: return "bool";
    case Kind::kTime: return "time";
  }
  return "unknown";
}

void Value::SetText(std::string_view s) { MutableText().assign(s); }
void Value::SetBytes(std::string_view s) { MutableBytes().assign(s); }

// Clearing an existing string keeps its capacity for the next write. Any other kind, bytes
// included, is replaced through emplace.
std::string& Value::MutableText() {
  if (auto* s = std::get_if<std::string>(&v_)) {
    s->clear();
    return *s;
  }
  return v_.emplace<std::string>();
}

std::string& Value::MutableBytes() {
  if (auto* b = std::get_if<Bytes>(&v_)) {
    b->data.clear();
    return b->data;
  }
  return v_.emplace<Bytes>().data;
}

// Text past 40 characters is cut to its first 40 and marked with ... after the closing quote, and
// bytes show only their count. When AppendFloat returns false, a float is written as NaN, -Inf or
// +Inf.
std::string DebugString(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "NULL";
    case Kind::kText: {
      constexpr std::size_t kMax = 40;
      if (v.text().size() <= kMax) return base::json::Quote(v.text(), false);
      return base::json::Quote(v.text().substr(0, kMax), false) + "...";
    }
    case Kind::kBytes: return fmt::format("({} bytes)", v.bytes().size());
    case Kind::kInt: return std::to_string(v.int_value());
    case Kind::kUint: return std::to_string(v.uint_value());
    case Kind::kFloat32:
    case Kind::kFloat64: {
      double f = v.kind() == Kind::kFloat32 ? v.float32_value() : v.float64_value();
      std::string out;
      if (!base::json::AppendFloat(out, f, v.kind() == Kind::kFloat32 ? 32 : 64)) out = std::isnan(f) ? "NaN" : (f < 0 ? "-Inf" : "+Inf");
      return out;
    }
    case Kind::kBool: return v.bool_value() ? "true" : "false";
    case Kind::kTime: return base::FormatRFC3339Nano(v.time_value().Civil());
  }
  return "?";
}

base::Status Convert(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::kText: out = v.text(); return {};
    case Kind::kBytes: out = v.bytes(); return {};
    case Kind::kNull: return Unsupported(v, out);
    default: out = DebugString(v); return {};
  }
}

// Numbers and other kinds are refused here rather than formatted.
base::Status Convert(const Value& v, Bytes& out) {
  if (const std::string* s = TextOf(v)) {
    out.data = *s;
    return {};
  }
  return Unsupported(v, out);
}

base::Status Convert(const Value& v, std::int64_t& out) {
  switch (v.kind()) {
    case Kind::kInt: out = v.int_value(); return {};
    case Kind::kUint:
      if (v.uint_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Invalid(v, out, "value out of range");
      }
      out = static_cast<std::int64_t>(v.uint_value());
      return {};
    case Kind::kFloat32:
    case Kind::kFloat64: {
      // The bounds are -2^63, which converts exactly, and 2^63, one past the largest int64. NaN
      // fails the trunc test because it is unequal to itself, and infinities fail the bounds. So
      // 1.5 fails while 3.0 gives 3.
      double f = v.kind() == Kind::kFloat32 ? v.float32_value() : v.float64_value();
      // Only whole numbers in range: anything else would lose the fraction.
      if (std::trunc(f) != f || f < -9.2233720368547758e18 || f >= 9.2233720368547758e18) {
        return Invalid(v, out, "not a whole number in range");
      }
      out = static_cast<std::int64_t>(f);
      return {};
    }
    case Kind::kText:
    case Kind::kBytes:
      // Parsing is base 10 only, so a decimal point, exponent or space is "invalid syntax", and so
      // is an out-of-range number.
      if (!ParseNumber(*TextOf(v), out)) return Invalid(v, out, "invalid syntax");
      return {};
    default: return Unsupported(v, out);
  }
}

base::Status Convert(const Value& v, std::uint64_t& out) {
  switch (v.kind()) {
    case Kind::kUint: out = v.uint_value(); return {};
    case Kind::kInt:
      if (v.int_value() < 0) return Invalid(v, out, "value out of range");
      out = static_cast<std::uint64_t>(v.int_value());
      return {};
    case Kind::kFloat32:
    case Kind::kFloat64: {
      double f = v.kind() == Kind::kFloat32 ? v.float32_value() : v.float64_value();
      // The upper bound 2^64 is excluded; -0.0 is not below zero and gives 0.
      if (std::trunc(f) != f || f < 0 || f >= 1.8446744073709552e19) return Invalid(v, out, "not a whole number in range");
      out = static_cast<std::uint64_t>(f);
      return {};
    }
    case Kind::kText:
    case Kind::kBytes: {
      const std::string& s = *TextOf(v);
      // A leading minus is refused before parsing, so even "-0" fails.
      if (!s.empty() && s.front() == '-') return Invalid(v, out, "invalid syntax");
      if (!ParseNumber(s, out)) return Invalid(v, out, "invalid syntax");
      return {};
    }
    default: return Unsupported(v, out);
  }
}

base::Status Convert(const Value& v, double& out) {
  switch (v.kind()) {
    case Kind::kFloat64: out = v.float64_value(); return {};
    case Kind::kFloat32: out = v.float32_value(); return {};
    // Integers above 2^53 may round: 9'007'199'254'740'993 becomes 9'007'199'254'740'992.
    case Kind::kInt: out = static_cast<double>(v.int_value()); return {};
    case Kind::kUint: out = static_cast<double>(v.uint_value()); return {};
    case Kind::kText:
    case Kind::kBytes:
      if (!ParseFloatText(*TextOf(v), out)) return Invalid(v, out, "invalid syntax");
      return {};
    default: return Unsupported(v, out);
  }
}

base::Status Convert(const Value& v, float& out) {
  double d;
  if (v.kind() == Kind::kFloat32) {
    out = v.float32_value();
    return {};
  }
  // These kinds are refused here so the message names float32. Failures from the double conversion
  // below name float64.
  if (v.IsNull() || v.kind() == Kind::kBool || v.kind() == Kind::kTime) return Unsupported(v, out);
  if (auto st = Convert(v, d); !st) return st;
  // Finite magnitudes beyond the largest float are refused, while infinities and NaN pass through.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return Invalid(v, out, "value out of range");
  out = static_cast<float>(d);
  return {};
}

base::Status Convert(const Value& v, bool& out) {
  switch (v.kind()) {
    case Kind::kBool: out = v.bool_value(); return {};
    case Kind::kInt:
    case Kind::kUint: {
      // A negative int64 cast to uint64 becomes huge, so -1 fails the test below.
      std::uint64_t n = v.kind() == Kind::kInt ? static_cast<std::uint64_t>(v.int_value()) : v.uint_value();
      if (n > 1) return Invalid(v, out, "not 0 or 1");
      out = n == 1;
      return {};
    }
    case Kind::kText:
    case Kind::kBytes: {
      const std::string& s = *TextOf(v);
      // Only these twelve spellings are accepted, so "yes" or "tRUE" fails.
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
      } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
      } else {
        return Invalid(v, out, "invalid syntax");
      }
      return {};
    }
    default: return Unsupported(v, out);
  }
}

base::Status Convert(const Value& v, Time& out) {
  // Text is not parsed into a time; only a value of time kind converts.
  if (v.kind() != Kind::kTime) return Unsupported(v, out);
  out = v.time_value();
  return {};
}

base::Status Convert(const Value& v, base::SystemTime& out) {
  if (v.kind() != Kind::kTime) return Unsupported(v, out);
  auto t = v.time_value().ToSystem();
  if (!t) return base::Err(t.error());
  out = *t;
  return {};
}

}  // namespace orvane::platform::sql

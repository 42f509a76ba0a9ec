// One SQL value as a driver delivers it or a statement takes it. The kinds are
// kept apart: text and bytes, signed and unsigned integers, 32- and 64-bit
// floats, and times that carry the offset they are shown in. Exact numbers
// (NUMERIC, DECIMAL) travel as text so that no digit is lost.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace orvane::platform::sql {

// An instant and the offset from UTC (seconds east) it is shown in. Held as
// Unix seconds so that every date a database can store fits (the system
// clock's nanosecond time points end at the years 1677 and 2262).
struct Time {
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;  // 0..999,999,999
  std::int32_t offset_seconds = 0;

  // The broken-down wall time at the offset.
  base::CivilTime Civil() const;
  // The same instant shown in the process's local zone (TZ), or in UTC.
  Time InLocalZone() const;
  Time InUTC() const { return Time{unix_seconds, nanos, 0}; }
  static Time FromSystem(base::SystemTime t);  // in UTC
  // Fails outside the years 1678 to 2261.
  base::Result<base::SystemTime> ToSystem() const;
  bool operator==(const Time&) const = default;
};

// A byte string (BLOB, BYTEA, BINARY): bytes, not text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

enum class Kind { kNull, kText, kBytes, kInt, kUint, kFloat32, kFloat64, kBool, kTime };

// "null", "text", "bytes", "int64", "uint64", "float32", "float64", "bool", "time".
std::string_view KindName(Kind k);

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(float f) : v_(f) {}
  Value(double f) : v_(f) {}
  Value(Time t) : v_(t) {}
  Value(base::SystemTime t) : v_(Time::FromSystem(t)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // Accessors for the kind at hand; calling one for another kind is a bug.
  const std::string& text() const { return std::get<std::string>(v_); }
  const std::string& bytes() const { return std::get<Bytes>(v_).data; }
  std::int64_t int_value() const { return std::get<std::int64_t>(v_); }
  std::uint64_t uint_value() const { return std::get<std::uint64_t>(v_); }
  float float32_value() const { return std::get<float>(v_); }
  double float64_value() const { return std::get<double>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }
  const Time& time_value() const { return std::get<Time>(v_); }

  // Setters for drivers: they reuse the storage a row's value already has,
  // which saves an allocation per value when rows are read one by one.
  void SetNull() { v_.emplace<std::monostate>(); }
  void SetInt(std::int64_t n) { v_ = n; }
  void SetUint(std::uint64_t n) { v_ = n; }
  void SetText(std::string_view s);
  void SetBytes(std::string_view s);
  // The text or bytes buffer to fill in place (kind set, content cleared).
  std::string& MutableText();
  std::string& MutableBytes();

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, std::string, Bytes, std::int64_t, std::uint64_t, float, double, bool, Time> v_;
};

// A short, readable form for error texts and tests (text quoted, bytes as
// their length). Never used for data.
std::string DebugString(const Value& v);

// Conversions of a delivered value into a variable, in the manner of the
// common database interfaces: numbers from text are parsed, integers range
// checked, and NULL only goes into std::optional or Value.
base::Status Convert(const Value& v, std::string& out);
base::Status Convert(const Value& v, Bytes& out);
base::Status Convert(const Value& v, std::int64_t& out);
base::Status Convert(const Value& v, std::uint64_t& out);
base::Status Convert(const Value& v, double& out);
base::Status Convert(const Value& v, float& out);
base::Status Convert(const Value& v, bool& out);
base::Status Convert(const Value& v, Time& out);
base::Status Convert(const Value& v, base::SystemTime& out);
inline base::Status Convert(const Value& v, Value& out) {
  out = v;
  return {};
}
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
base::Status Convert(const Value& v, T& out) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t wide;
    if (auto st = Convert(v, wide); !st) return st;
    if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) {
      return base::Err(base::Errorf("converting {} to a narrower integer: value out of range", wide));
    }
    out = static_cast<T>(wide);
  } else {
    std::uint64_t wide;
    if (auto st = Convert(v, wide); !st) return st;
    if (wide > std::numeric_limits<T>::max()) {
      return base::Err(base::Errorf("converting {} to a narrower integer: value out of range", wide));
    }
    out = static_cast<T>(wide);
  }
  return {};
}
template <class T>
base::Status Convert(const Value& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto st = Convert(v, inner); !st) return st;
  out = std::move(inner);
  return {};
}

}  // namespace orvane::platform::sql

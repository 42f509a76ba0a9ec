#include "pkg/platform/sql/postgres_value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "pkg/base/json_writer.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/utf8.h"
#include "pkg/platform/sql/number.h"
#include "pkg/platform/sql/timeparse.h"

namespace orvane::platform::sql::internal::postgres {

namespace {

// Type identifiers of the built-in types we turn into typed values.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184;

bool DecodeHex(std::string_view s, std::string& out) {
  if (s.size() % 2 != 0) return false;
  out.resize(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + 2 * i + 2) return false;
    out[i] = static_cast<char>(v);
  }
  return true;
}

// bytea in the "escape" output form: printable bytes as they are, "\\" for a
// backslash and "\ooo" octal for the rest.
bool DecodeEscape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    int v = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') return false;
      v = v * 8 + (s[i + k] - '0');
    }
    out.push_back(static_cast<char>(v));
    i += 3;
  }
  return true;
}

// An integer column's text, -?[0-9]+: up to 18 digits cannot overflow, so
// they are summed without the general parser's checks on every digit.
bool ParseInteger(std::string_view s, std::int64_t& out) {
  const bool neg = !s.empty() && s[0] == '-';
  const std::size_t digits = s.size() - (neg ? 1 : 0);
  if (digits == 0 || digits > 18) return ParseNum(s, out);
  std::int64_t v = 0;
  for (std::size_t i = neg ? 1 : 0; i < s.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (d > 9) return false;
    v = v * 10 + static_cast<std::int64_t>(d);
  }
  out = neg ? -v : v;
  return true;
}

template <class F>
bool ParseFloat(std::string_view s, F& out) {
  if (s == "NaN") {
    out = std::numeric_limits<F>::quiet_NaN();
    return true;
  }
  if (s == "Infinity" || s == "-Infinity") {
    out = s[0] == '-' ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    return true;
  }
  return ParseNum(s, out);
}

std::string EncodeFloat(double f, int bits) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-Infinity" : "Infinity";
  std::string out;
  base::json::AppendFloat(out, f, bits);
  return out;
}

}  // namespace

void DecodeValue(Oid type, std::string_view s, bool raw_text, Value& out) {
  switch (type) {
    case kBool:
      out = !s.empty() && s[0] == 't';
      return;
    case kInt2:
    case kInt4:
    case kInt8: {
      std::int64_t n;
      if (ParseInteger(s, n)) {
        out.SetInt(n);
        return;
      }
      break;
    }
    case kOid: {
      std::uint64_t n;
      if (ParseNum(s, n)) {
        out.SetUint(n);
        return;
      }
      break;
    }
    case kFloat4: {
      float f;
      if (ParseFloat(s, f)) {
        out = f;
        return;
      }
      break;
    }
    case kFloat8: {
      double f;
      if (ParseFloat(s, f)) {
        out = f;
        return;
      }
      break;
    }
    case kBytea: {
      std::string& b = out.MutableBytes();
      bool ok = s.starts_with("\\x") ? DecodeHex(s.substr(2), b) : DecodeEscape(s, b);
      if (ok) return;
      break;
    }
    case kDate:
    case kTimestamp:
    case kTimestamptz: {
      std::string_view rest;
      if (auto w = internal::ParseWallTime(s, &rest, false)) {
        if (type != kTimestamptz && rest.empty()) {
          out = internal::AtOffset(*w, 0);
          return;
        }
        if (type == kTimestamptz) {
          if (auto off = internal::ParseOffset(rest)) {
            out = internal::AtOffset(*w, *off).InLocalZone();
            return;
          }
        }
      }
      break;  // infinity, BC, years past 9999: the server's text
    }
    default:
      break;
  }
  if (raw_text && !base::utf8::Valid(s)) {
    out.SetBytes(s);
    return;
  }
  out.SetText(s);
}

Params::Params(std::span<const Value> args) {
  storage.resize(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    Oid type = 0;
    int format = 0;
    bool null = false;
    switch (v.kind()) {
      case Kind::kNull: null = true; break;
      case Kind::kText: storage[i] = v.text(); break;
      case Kind::kBytes:
        storage[i] = v.bytes();
        type = kBytea;
        format = 1;
        break;
      case Kind::kInt: storage[i] = std::to_string(v.int_value()); break;
      case Kind::kUint: storage[i] = std::to_string(v.uint_value()); break;
      case Kind::kFloat32: storage[i] = EncodeFloat(v.float32_value(), 32); break;
      case Kind::kFloat64: storage[i] = EncodeFloat(v.float64_value(), 64); break;
      case Kind::kBool: storage[i] = v.bool_value() ? "true" : "false"; break;
      case Kind::kTime: storage[i] = base::FormatRFC3339Nano(v.time_value().Civil()); break;
    }
    values.push_back(null ? nullptr : storage[i].data());
    lengths.push_back(static_cast<int>(storage[i].size()));
    formats.push_back(format);
    types.push_back(type);
  }
}

}  // namespace orvane::platform::sql::internal::postgres

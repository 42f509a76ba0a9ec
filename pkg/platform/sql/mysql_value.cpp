/*
 * Converts between the MySQL client library's field data and Values. InfoOf reduces a MYSQL_FIELD
 * to a ColumnInfo, and DecodeText uses it to turn one text-protocol cell into an integer, float,
 * time, bytes or text, with DateValue and the connection's Location deciding how dates become
 * times. TimeText renders a binary-protocol MYSQL_TIME in the layout the text protocol would use.
 * ParamBinds goes the other way: it fills one MYSQL_BIND per parameter and owns the storage each
 * bind points into, so it has to stay alive, unchanged, for as long as the binds are used.
 */
#include "pkg/platform/sql/mysql_value.h"

#include <cstring>

#include <fmt/format.h>

#include "pkg/base/timefmt.h"
#include "pkg/platform/sql/number.h"

namespace orvane::platform::sql::internal::mysql {

namespace {

// A field whose charsetnr equals this is marked binary in ColumnInfo, which is how DecodeText
// sends non-textual columns out as bytes.
constexpr unsigned kBinaryCharset = 63;

}  // namespace

// The table prefix is added only when the field reports a table. A computed expression has a
// table_length of 0, so it keeps its bare name even with_alias. For example, table "t" with column
// "id" gives "t.id".
std::string ColumnName(const MYSQL_FIELD& f, bool with_alias) {
  std::string name(f.name, f.name_length);
  if (with_alias && f.table_length > 0) return std::string(f.table, f.table_length) + "." + name;
  return name;
}

// The values follow ColumnInfo's member order: type, is_unsigned, binary, decimals, width.
ColumnInfo InfoOf(const MYSQL_FIELD& f) {
  return ColumnInfo{f.type, (f.flags & UNSIGNED_FLAG) != 0, f.charsetnr == kBinaryCharset, f.decimals, f.length};
}

// YEAR counts as an integer here, so a nonzero year is read as a signed int64.
bool IsInteger(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
bool IsDate(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_TIMESTAMP2;
}

namespace {

// These types may carry the binary charset yet are still text. DecodeText keeps them as text
// rather than bytes.
bool IsTextual(enum_field_types t) {
  return t == MYSQL_TYPE_DECIMAL || t == MYSQL_TYPE_NEWDECIMAL || t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_TIME2 ||
         t == MYSQL_TYPE_JSON || IsDate(t);
}

}  // namespace

// Any text left after the wall time makes the result empty. DecodeText then keeps the server's
// text instead.
std::optional<Time> DateValue(std::string_view s, enum_field_types type, const Location& loc) {
  std::string_view rest;
  auto w = internal::ParseWallTime(s, &rest, false);
  if (!w || !rest.empty()) return std::nullopt;
  return loc.Read(*w, type);
}

// A width of 2 gives "00" and a width of 4 gives "0000". A width of 0 or one above 4 falls back to
// "0000".
std::string ZeroYearText(const ColumnInfo& c) { return std::string(c.width > 0 && c.width <= 4 ? c.width : 4, '0'); }

void DecodeText(const ColumnInfo& c, bool parse_time, const Location& loc, std::string_view s, Value& out) {
  // This check must come first. Otherwise "0000" would parse below as the integer 0. Any all-zero
  // YEAR text stays as it is.
  if (c.type == MYSQL_TYPE_YEAR && !s.empty() && s.find_first_not_of('0') == std::string_view::npos) {
    out.SetText(s);
    return;
  }
  if (IsInteger(c.type)) {
    // Unsigned columns other than YEAR use uint64, so values above the int64 range still parse. A
    // parse failure in any branch falls through to plain text at the end.
    if (c.is_unsigned && c.type != MYSQL_TYPE_YEAR) {
      std::uint64_t n;
      if (ParseNum(s, n)) {
        out = n;
        return;
      }
    } else {
      std::int64_t n;
      if (ParseNum(s, n)) {
        out = n;
        return;
      }
    }
  } else if (c.type == MYSQL_TYPE_FLOAT) {
    float f;
    if (ParseNum(s, f)) {
      out = f;
      return;
    }
  } else if (c.type == MYSQL_TYPE_DOUBLE) {
    double f;
    if (ParseNum(s, f)) {
      out = f;
      return;
    }
  } else if (IsDate(c.type) && parse_time) {
    if (auto t = DateValue(s, c.type, loc)) {
      out = *t;
      return;
    }
  } else if (c.type == MYSQL_TYPE_BIT || (c.binary && !IsTextual(c.type))) {
    out.SetBytes(s);
    return;
  }
  out.SetText(s);
}

namespace {

// When decimals is 0 or above 6, six digits are shown, and only if micros is nonzero. For example,
// micros 120000 with decimals 3 becomes "120000" cut to ".120". Micros 0 with decimals 0 gives "".
std::string FormatFraction(unsigned long micros, unsigned decimals) {
  if (decimals == 0 || decimals > 6) {
    if (micros == 0) return "";
    decimals = 6;
  }
  std::string f = fmt::format("{:06}", micros);
  return "." + f.substr(0, decimals);
}

}  // namespace

std::string TimeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  if (type == MYSQL_TYPE_TIME || type == MYSQL_TYPE_TIME2) {
    // Days are folded into hours. Day 1 with hour 2 prints "26", and neg adds a leading "-".
    return fmt::format("{}{:02}:{:02}:{:02}{}", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute, t.second,
                       FormatFraction(t.second_part, decimals));
  }
  std::string date = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  // DATE and NEWDATE stop at the date. Every other type gets the time and fraction as well.
  if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) return date;
  return fmt::format("{} {:02}:{:02}:{:02}{}", date, t.hour, t.minute, t.second, FormatFraction(t.second_part, decimals));
}

ParamBinds::ParamBinds(std::span<const Value> args, const Location& loc) {
  std::size_t n = args.size();
  // Every vector is sized before any address is taken. This keeps the pointers stored in binds
  // valid, since no later growth moves the elements.
  binds.resize(n);
  ints.resize(n);
  doubles.resize(n);
  floats.resize(n);
  bools.resize(n);
  times.resize(n);
  lengths.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    MYSQL_BIND& b = binds[i];
    // Zeroing leaves is_null, length and is_unsigned cleared for the kinds that do not set them.
    std::memset(&b, 0, sizeof b);
    switch (v.kind()) {
      case Kind::kNull: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Kind::kText:
      case Kind::kBytes: {
        const std::string& s = v.kind() == Kind::kText ? v.text() : v.bytes();
        b.buffer_type = v.kind() == Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        // The length lives in this object's lengths slot, so the bind's length pointer stays valid
        // after the loop.
        lengths[i] = s.size();
        b.length = &lengths[i];
        break;
      }
      case Kind::kInt:
      case Kind::kUint:
        // An unsigned value is stored as the same 64 bits in int64. is_unsigned tells the library
        // to read them back as unsigned, so 2^64-1 is not sent as -1.
        ints[i] = v.kind() == Kind::kInt ? v.int_value() : static_cast<std::int64_t>(v.uint_value());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = v.kind() == Kind::kUint;
        break;
      case Kind::kFloat32:
        floats[i] = v.float32_value();
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &floats[i];
        break;
      case Kind::kFloat64:
        doubles[i] = v.float64_value();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case Kind::kBool:
        // A bool travels as a TINY holding 1 or 0.
        bools[i] = v.bool_value() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools[i];
        break;
      case Kind::kTime: {
        const Time& t = v.time_value();
        // Wall gives the civil time in the named zone, or in UTC without one. The tm fields then
        // need +1900 for the year and +1 for the month.
        Time at = loc.Wall(t);
        base::CivilTime c = at.Civil();
        MYSQL_TIME& mt = times[i];
        std::memset(&mt, 0, sizeof mt);
        mt.year = static_cast<unsigned>(c.tm.tm_year + 1900);
        mt.month = static_cast<unsigned>(c.tm.tm_mon + 1);
        mt.day = static_cast<unsigned>(c.tm.tm_mday);
        mt.hour = static_cast<unsigned>(c.tm.tm_hour);
        mt.minute = static_cast<unsigned>(c.tm.tm_min);
        mt.second = static_cast<unsigned>(c.tm.tm_sec);
        // Nanoseconds are truncated to microseconds. For example, 123456789 ns becomes 123456.
        mt.second_part = static_cast<unsigned long>(c.nanos / 1000);
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        // Every time is sent as a DATETIME, whatever the target column's type.
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
        break;
      }
    }
  }
}

}  // namespace orvane::platform::sql::internal::mysql

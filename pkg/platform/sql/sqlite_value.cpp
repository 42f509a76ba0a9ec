/*
 * Moves values between the SQLite engine and Value. Bind writes a Value into a statement
 * parameter. ReadValue reads one column of the current row, guided by its stored type and the
 * declared-type hints in ColumnType. SQLiteError turns a failed result code into an error. Times
 * travel as text: FormatSQLiteTime writes the layout that ParseSQLiteTime and ReadValue read back,
 * always with the offset written out.
 */
#include "pkg/platform/sql/sqlite_value.h"

#include <sqlite3.h>

#include <cstdint>

#include <fmt/format.h>

#include "pkg/base/timefmt.h"
#include "pkg/platform/sql/timeparse.h"

namespace orvane::platform::sql {

namespace internal::sqlite {

base::Error SQLiteError(sqlite3* db, int rc) {
  // The connection's message describes its latest failure. Without a connection, only the generic
  // text for rc is available.
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error(msg != nullptr ? msg : sqlite3_errstr(rc));
}

base::Status Bind(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.kind()) {
    case Kind::kNull: rc = sqlite3_bind_null(stmt, index); break;
    case Kind::kText:
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may change or go away once the call
      // returns.
      rc = sqlite3_bind_text64(stmt, index, v.text().data(), v.text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case Kind::kBytes:
      // A null pointer would bind NULL; an empty blob is still a blob.
      rc = sqlite3_bind_blob64(stmt, index, v.bytes().empty() ? "" : v.bytes().data(), v.bytes().size(),
                               SQLITE_TRANSIENT);
      break;
    case Kind::kInt: rc = sqlite3_bind_int64(stmt, index, v.int_value()); break;
    case Kind::kUint:
      // SQLite has no unsigned integer type. Values above INT64_MAX fail here instead of wrapping
      // to negative numbers.
      if (v.uint_value() > static_cast<std::uint64_t>(INT64_MAX)) {
        return base::Err(base::Errorf("argument {}: unsigned value {} does not fit a 64-bit integer", index,
                                      v.uint_value()));
      }
      rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(v.uint_value()));
      break;
    case Kind::kFloat32: rc = sqlite3_bind_double(stmt, index, v.float32_value()); break;
    case Kind::kFloat64: rc = sqlite3_bind_double(stmt, index, v.float64_value()); break;
    case Kind::kBool: rc = sqlite3_bind_int(stmt, index, v.bool_value() ? 1 : 0); break;
    case Kind::kTime: {
      // t is local to this block; the SQLITE_TRANSIENT copy lets it be destroyed when the block
      // ends.
      std::string t = FormatSQLiteTime(v.time_value());
      rc = sqlite3_bind_text64(stmt, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
  if (rc != SQLITE_OK) return base::Err(SQLiteError(db, rc));
  return {};
}

void ReadValue(sqlite3_stmt* stmt, int i, const ColumnType& type, Value& out) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL: out.SetNull(); return;
    case SQLITE_INTEGER: {
      sqlite3_int64 n = sqlite3_column_int64(stmt, i);
      if (type.time) {
        // Unix seconds, or milliseconds when the number is too large to be seconds.
        if (n > 1'000'000'000'000LL || n < -1'000'000'000'000LL) {
          // The remainder is made non-negative so that the fraction stays within 0 to 999 ms. For
          // n = -1000000000001, n % 1000 is -1, so ms becomes 999 and the seconds are (n - 999) /
          // 1000 = -1000000001.
          std::int64_t ms = n % 1000 < 0 ? n % 1000 + 1000 : n % 1000;
          out = Time{(n - ms) / 1000, static_cast<std::int32_t>(ms * 1'000'000), 0};
        } else {
          out = Time{n, 0, 0};
        }
      } else if (type.boolean) {
        // As SQLite itself reads a truth value: any number but 0 (-1 too).
        out = n != 0;
      } else {
        out = static_cast<std::int64_t>(n);
      }
      return;
    }
    // A REAL is read as a double whatever the declared type, even in a time column.
    case SQLITE_FLOAT: out = sqlite3_column_double(stmt, i); return;
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt, i);
      int n = sqlite3_column_bytes(stmt, i);
      // A null pointer yields an empty byte value rather than a view over null.
      out.SetBytes(std::string_view(static_cast<const char*>(p), p != nullptr ? static_cast<std::size_t>(n) : 0));
      return;
    }
    // TEXT and any other stored type end up here. In a time column, text in no known layout is
    // kept as text rather than failing the read.
    default: {
      const unsigned char* p = sqlite3_column_text(stmt, i);
      int n = sqlite3_column_bytes(stmt, i);
      std::string_view s(reinterpret_cast<const char*>(p), p != nullptr ? static_cast<std::size_t>(n) : 0);
      if (type.time) {
        if (auto t = ParseSQLiteTime(s)) {
          out = *t;
          return;
        }
      }
      out.SetText(s);
    }
  }
}

}  // namespace internal::sqlite

std::optional<Time> ParseSQLiteTime(std::string_view s) {
  // A trailing "Z" means UTC, so "2024-03-01T10:11:12Z" parses as if no offset followed.
  if (s.ends_with("Z")) s.remove_suffix(1);
  std::string_view rest;
  auto w = internal::ParseWallTime(s, &rest, true);
  if (!w) return std::nullopt;
  if (rest.empty()) return internal::AtOffset(*w, 0);
  // An offset only follows a time with seconds, as "hh:mm".
  if (s.size() - rest.size() < 19 || rest.size() != 6 || rest[3] != ':') return std::nullopt;
  auto off = internal::ParseOffset(rest);
  if (!off) return std::nullopt;
  return internal::AtOffset(*w, *off);
}

std::string FormatSQLiteTime(const Time& t) {
  base::CivilTime c = t.Civil();
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.tm.tm_year + 1900, c.tm.tm_mon + 1,
                                c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
  if (c.nanos != 0) {
    std::string frac = fmt::format(".{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // The offset is always written, as "+00:00" for UTC. Hours and minutes come from its absolute
  // value, so -9000 s gives "-02:30".
  long off = c.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  return out;
}

}  // namespace orvane::platform::sql

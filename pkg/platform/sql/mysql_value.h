// The values of the "mysql" driver: the texts and binary fields of the
// server's two protocols as Values, under the connection's settings (column
// types, parseTime, loc), and Values as the parameters of a prepared
// statement.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/sql/mysql_dsn.h"
#include "pkg/platform/sql/timeparse.h"
#include "pkg/platform/sql/value.h"

namespace orvane::platform::sql::internal::mysql {

struct ColumnInfo {
  enum_field_types type;
  bool is_unsigned = false;
  bool binary = false;
  unsigned decimals = 0;
  unsigned long width = 0;  // display width (4 for YEAR)
};

// A column's name, as "table.column" with_alias.
std::string ColumnName(const MYSQL_FIELD& f, bool with_alias);
ColumnInfo InfoOf(const MYSQL_FIELD& f);

bool IsInteger(enum_field_types t);
bool IsDate(enum_field_types t);
inline bool IsTimestamp(enum_field_types t) { return t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_TIMESTAMP2; }

// How the connection's date and time texts become times (loc). A TIMESTAMP
// holds an instant, and the server writes it in the session's zone, which
// the connection fixes at UTC: it is read as UTC and shown in loc's zone. A
// DATETIME or DATE holds a wall time without zone: with loc naming a zone it
// is that zone's; otherwise it keeps its digits at offset zero, so that no
// zone the process happens to run in (TZ) moves or rewrites it.
struct Location {
  bool local = false;
  std::shared_ptr<const TimeZone> zone;

  static Location Of(const MySQLConfig& cfg) { return Location{cfg.local_time, cfg.zone}; }
  Time Read(const internal::WallTime& w, enum_field_types type) const {
    if (IsTimestamp(type)) return Show(internal::AtOffset(w, 0));
    return zone ? internal::InZone(w, *zone) : internal::AtOffset(w, 0);
  }
  Time Show(const Time& t) const {
    if (zone) return Time{t.unix_seconds, t.nanos, zone->OffsetAt(t.unix_seconds)};
    return local ? t.InLocalZone() : t.InUTC();
  }
  // The wall time a time is sent as: the named zone's, else UTC's, which a
  // TIMESTAMP column of the UTC session stores as that instant and a
  // DATETIME column reads back as the same time.
  Time Wall(const Time& t) const {
    if (zone) return Time{t.unix_seconds, t.nanos, zone->OffsetAt(t.unix_seconds)};
    return t.InUTC();
  }
};

// A date or date-time text of the server as a time, under the connection's
// settings; nothing when it is to stay text. A zero date ("0000-00-00",
// "0000-00-00 00:00:00") is no instant, so like a date with a zero month or
// day it stays the server's own text rather than become some other day.
std::optional<Time> DateValue(std::string_view s, enum_field_types type, const Location& loc);

// The zero YEAR ("0000") is the server's marker of no year, not the year 0:
// it stays text, as wide as the column shows it.
std::string ZeroYearText(const ColumnInfo& c);

// A value in the text protocol's form (and a text column of the binary one).
void DecodeText(const ColumnInfo& c, bool parse_time, const Location& loc, std::string_view s, Value& out);

// A MYSQL_TIME from the binary protocol, as the text protocol would give it.
std::string TimeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals);

// Parameter buffers for a prepared statement.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<signed char> bools;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  ParamBinds(std::span<const Value> args, const Location& loc);
};

}  // namespace orvane::platform::sql::internal::mysql

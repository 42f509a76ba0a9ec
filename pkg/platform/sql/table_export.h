// What a session that exports whole tables sets and checks, so that an
// export holds every row and column of a table or fails with the server's
// reason, and so that no instant depends on the zone the server runs in.
// For every export of tables: as CSV or JSON, and into Parquet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/mysql_driver.h"

namespace orvane::platform::sql {

struct SessionSetting {
  std::string_view name;
  std::string_view value;
};

// The settings of a PostgreSQL session that exports tables:
//   row_security off   a query that a row-level security policy would
//                      filter fails ("query would be affected by row-level
//                      security policy for table ...", SQLSTATE 42501)
//                      instead of giving the rows the policy lets through;
//                      owners and roles that bypass policies read as ever
//   TimeZone UTC       the values the server writes as text (ranges,
//                      arrays, BC years, years past 9999) carry their
//                      instants in UTC, not in the database's zone
inline constexpr SessionSetting kPostgresExportSettings[] = {{"row_security", "off"}, {"TimeZone", "UTC"}};

// The statements that apply them: "SET row_security = off", ...
std::vector<std::string> PostgresExportStatements();
// The same as the value of libpq's "options" keyword, for a session that
// another client opens: "-c row_security=off -c TimeZone=UTC".
std::string PostgresExportOptions();

// A MySQL connection text as an export reads it: dates and times as times
// whatever its parseTime says, so that a TIMESTAMP is the instant stored
// (read in a UTC session) rather than the server zone's digits, which an
// hour that occurs twice makes the same for two instants; the zone of loc
// (UTC when it names none) shows them.
base::Result<MySQLConfig> MySQLExportConnection(std::string_view dsn);

// A column of a MySQL table, in table order.
struct MySQLColumn {
  std::string name;
  std::string type;  // as SHOW COLUMNS gives it: "float", "int(11) unsigned", ...
  bool IsFloat() const;  // FLOAT, which the text protocol sends with six digits only
};

// Every column of a MySQL table, INVISIBLE ones too (SELECT * leaves them
// out), in table order. A user granted some columns only is shown only
// those by SHOW COLUMNS and information_schema, so the table is first read
// as SELECT * with no rows, which the server refuses unless every column
// may be read (INVISIBLE ones included): such a table fails with the
// server's reason rather than export part of its columns. quoted_table is
// the table as FROM names it, quoted for MySQL.
base::Result<std::vector<MySQLColumn>> MySQLTableColumns(const base::Context& ctx, const DB& db,
                                                         std::string_view quoted_table);

}  // namespace orvane::platform::sql

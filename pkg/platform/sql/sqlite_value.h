// The values of the "sqlite3" driver: what the engine stores, as Values by
// stored and declared type, and Values bound as statement parameters.
//
// Values: INTEGER, REAL, TEXT, BLOB and NULL as stored; in columns declared
// TIMESTAMP, DATETIME or DATE, text in the common time layouts (a value
// without offset is UTC) and Unix seconds (or milliseconds) become times;
// in columns declared BOOLEAN, integers become booleans. Times are bound as
// "2006-01-02 15:04:05.999999999-07:00".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/sql/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::platform::sql {

// Reads the time layouts of SQLite text columns; nothing when s is none of them.
std::optional<Time> ParseSQLiteTime(std::string_view s);
// "2006-01-02 15:04:05.999999999-07:00" (fraction only when not zero).
std::string FormatSQLiteTime(const Time& t);

namespace internal::sqlite {

// The engine's message for a failed call on db (or for rc alone).
base::Error SQLiteError(sqlite3* db, int rc);
// Binds v as the parameter at index (from 1).
base::Status Bind(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v);

// What a column's declared type makes of its values.
struct ColumnType {
  bool time = false;
  bool boolean = false;
};

// Column i of the statement's current row.
void ReadValue(sqlite3_stmt* stmt, int i, const ColumnType& type, Value& out);

}  // namespace internal::sqlite

}  // namespace orvane::platform::sql

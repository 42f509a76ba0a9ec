// The "sqlite3" driver over libsqlite3.
//
// Connection text: a path, or a "file:" URI whose query may hold SQLite's own
// parameters (mode, cache, ...) and these of ours, applied to every new
// connection:
//   _journal_mode (or _journal)  DELETE, TRUNCATE, PERSIST, MEMORY, WAL, OFF
//   _foreign_keys (or _fk)       1/0, true/false, on/off
//   _busy_timeout (or _timeout)  milliseconds to wait for a lock (default 5000)
//
// Values: INTEGER, REAL, TEXT, BLOB and NULL as stored; in columns declared
// TIMESTAMP, DATETIME or DATE, text in the common time layouts (a value
// without offset is UTC) and Unix seconds (or milliseconds) become times;
// in columns declared BOOLEAN, integers become booleans. Times are bound as
// "2006-01-02 15:04:05.999999999-07:00".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/sql/driver.h"

namespace orvane::platform::sql {

struct SQLiteConfig {
  std::string filename;  // as sqlite3_open_v2 takes it: a path or a "file:" URI
  bool uri = false;      // filename is a URI
  // Opened read-only: a missing file is an error, never created, and so is
  // a file that is no database (SQLiteFileProblem), an empty one included.
  bool read_only = false;
  std::string journal_mode;
  std::optional<bool> foreign_keys;
  std::chrono::milliseconds busy_timeout{5000};
};

base::Result<SQLiteConfig> ParseSQLiteDSN(std::string_view dsn);
// The same settings, read-only: a "mode" in the URI is replaced by "ro".
SQLiteConfig ReadOnly(SQLiteConfig cfg);
// "file:" and the path with "%", "?" and "#" percent-encoded, so that the URI
// names exactly that file and no character of the path becomes a parameter.
std::string SQLiteFileURI(std::string_view path);

// Why the file at path cannot be read as an SQLite database ("does not
// exist", "is a folder", "is not an SQLite database (...)"), or empty. An
// empty file is none: SQLite would read it as a database without tables.
std::string SQLiteFileProblem(const std::string& path);

std::shared_ptr<Connector> NewSQLiteConnector(SQLiteConfig cfg);
std::shared_ptr<Driver> NewSQLiteDriver();

// Reads the time layouts of SQLite text columns; nothing when s is none of them.
std::optional<Time> ParseSQLiteTime(std::string_view s);
// "2006-01-02 15:04:05.999999999-07:00" (fraction only when not zero).
std::string FormatSQLiteTime(const Time& t);

}  // namespace orvane::platform::sql

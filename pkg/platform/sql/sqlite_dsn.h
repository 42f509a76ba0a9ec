// The connection text of the "sqlite3" driver and the settings read from it.
//
// Connection text: a path, or a "file:" URI whose query may hold SQLite's own
// parameters (mode, cache, ...) and these of ours, applied to every new
// connection:
//   _journal_mode (or _journal)  DELETE, TRUNCATE, PERSIST, MEMORY, WAL, OFF
//   _foreign_keys (or _fk)       1/0, true/false, on/off
//   _busy_timeout (or _timeout)  milliseconds to wait for a lock (default 5000)
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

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

}  // namespace orvane::platform::sql

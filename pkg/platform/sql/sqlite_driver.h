// The "sqlite3" driver over libsqlite3; its connection text is described in
// sqlite_dsn.h, its values in sqlite_value.h.
#pragma once

#include <memory>
#include <string>

#include "pkg/platform/sql/driver.h"
#include "pkg/platform/sql/sqlite_dsn.h"
#include "pkg/platform/sql/sqlite_value.h"

namespace orvane::platform::sql {

// Why the file at path cannot be read as an SQLite database ("does not
// exist", "is a folder", "is not an SQLite database (...)"), or empty. An
// empty file is none: SQLite would read it as a database without tables.
std::string SQLiteFileProblem(const std::string& path);

std::shared_ptr<Connector> NewSQLiteConnector(SQLiteConfig cfg);
std::shared_ptr<Driver> NewSQLiteDriver();

}  // namespace orvane::platform::sql

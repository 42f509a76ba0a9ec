// Opening pooled database handles: InitDB for any driver of the SQL layer,
// InitSQLite for the local SQLite files the program keeps for itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/sql/db.h"

namespace orvane::core {

struct DBConfig {
  std::string Driver;  // "mysql", "postgres", "sqlite3", ...
  std::string DSN;     // the driver's connection text
  int MaxOpenConns = 0;
  int MaxIdleConns = 0;
  std::chrono::nanoseconds ConnMaxLifetime{0};
};

// Opens the database, checks a connection, applies the pool limits and
// checks again. The caller owns the handle and closes it.
base::Result<platform::sql::DB> InitDB(const base::Context& ctx, const DBConfig& cfg);
// The same for a connector built from separate values (cfg's Driver and DSN
// are not read).
base::Result<platform::sql::DB> InitDB(const base::Context& ctx, std::shared_ptr<platform::sql::Connector> connector,
                                       const DBConfig& cfg);

// Opens (creating it when missing, never its folder) an SQLite file in
// shared-cache mode with the write-ahead log, at most 10 open and 5 idle
// connections living an hour each, and foreign keys enforced on every
// connection.
base::Result<platform::sql::DB> InitSQLite(const base::Context& ctx, const std::string& path);

}  // namespace orvane::core

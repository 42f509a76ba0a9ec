// The "duckdb" driver of the SQL access layer, over the engine layer of this
// folder. Connection text: a database file's path, or "" / ":memory:" for
// an in-memory database. One connector holds one database; every pool
// connection is a connection to it, so all of them see the same tables.
//
// Values: integers (unsigned ones as uint64), FLOAT as 32-bit and DOUBLE as
// 64-bit floats, BLOB as bytes, DECIMAL and 128-bit integers as text, DATE,
// TIMESTAMP and TIMESTAMPTZ as times in UTC, TIME, INTERVAL, UUID and ENUM
// as text. Placeholders are "?" or "$1". One statement per call.
#pragma once

#include <memory>

#include "pkg/platform/sql/driver.h"

namespace orvane::platform::duckdb {

std::shared_ptr<sql::Driver> NewSQLDriver();

// Registers the driver as "duckdb" with the SQL access layer, once per
// process; later calls do nothing.
base::Status RegisterSQLDriver();

}  // namespace orvane::platform::duckdb

// The source connection of the Parquet source for MySQL and SQLite: a pool of
// the SQL access layer, with the table columns' declared types taken from
// the database's catalog.
#pragma once

#include <memory>
#include <string>

#include "pkg/sources/parquet_source.h"

namespace orvane::sources {

// Opens the driver's pool, limits it to 10 open and 5 idle connections that
// live at most an hour, and checks it. A SQLite file is opened read-only and
// never created.
base::Result<std::unique_ptr<ParquetSourceDB>> OpenSQLSourceDB(const base::Context& ctx, const std::string& driver,
                                                               const std::string& connection);

}  // namespace orvane::sources

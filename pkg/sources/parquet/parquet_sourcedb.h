// The source connection of the Parquet source for MySQL and SQLite: a pool of
// the SQL access layer, and how the columns of its tables are read into the
// engine so that each value arrives as the CSV export writes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/platform/sql/driver.h"
#include "pkg/platform/sql/value.h"
#include "pkg/sources/parquet/parquet_source.h"

namespace orvane::sources {

// Opens the driver's pool (through `connector` when given, else from the
// connection text), limits it to 10 open and 5 idle connections that live at
// most an hour, and checks it. A SQLite file is opened read-only and never
// created. A MySQL connection always reads date and time columns as times
// (parseTime), in a UTC session, so that a TIMESTAMP arrives as its instant
// whatever the connection text says.
base::Result<std::unique_ptr<ParquetSourceDB>> OpenSQLSourceDB(
    const base::Context& ctx, const std::string& driver, const std::string& connection,
    const std::shared_ptr<platform::sql::Connector>& connector = nullptr);

// The kinds of value a column delivered: SQLite keeps any value in any
// column, so its columns are typed by what they hold.
struct KindsSeen {
  unsigned mask = 0;      // a bit per platform::sql::Kind, null left out
  bool wide_int = false;  // an integer that a DOUBLE does not hold exactly
  void Add(const platform::sql::Value& v);
};

// The engine type of a SQLite column and how its values go in: the one type
// that holds every value it delivered exactly, else text (or bytes, when it
// holds binary values) as the CSV export writes each value. A column without
// values takes the type its declaration gives.
std::pair<std::string, ColumnFit> SQLiteColumn(std::string_view declared, const KindsSeen& seen);

// How the values of a MySQL column of the declared type (as SHOW COLUMNS
// gives it) go in.
ColumnFit MySQLColumnFit(std::string_view declared);

}  // namespace orvane::sources

// What the Parquet export source asks of its embedded engine, behind an
// interface so that tests can see and steer every statement it issues.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/duckdb/duckdb.h"
#include "pkg/platform/sql/value.h"

namespace orvane::sources {

// A value of the SQL access layer as the engine's appender takes it; a time
// becomes its wall time (platform::duckdb::WallTimestamp). The engine's own
// appender takes the SQL values themselves (AppendSQLRow), which puts a time
// into a TIMESTAMP WITH TIME ZONE column as its instant.
platform::duckdb::Value EngineValue(const platform::sql::Value& v);

// Loads rows into one engine table.
class EngineAppender {
 public:
  virtual ~EngineAppender() = default;
  virtual base::Status AppendRow(const std::vector<platform::duckdb::Value>& row) = 0;
  // A row as the SQL access layer delivered it. The engine's appender takes
  // these values as they are (no copy per value, no row vector); this
  // default converts them for AppendRow, with the same result.
  virtual base::Status AppendSQLRow(std::span<const platform::sql::Value> row);
  // The column (from 0) whose value the last failed append refused, when
  // the engine says.
  virtual std::optional<std::size_t> FailedColumn() const { return std::nullopt; }
  virtual base::Status Flush() = 0;
  virtual base::Status Close() = 0;
};

class ParquetEngine {
 public:
  virtual ~ParquetEngine() = default;
  // One statement (settings, extensions, attach, secrets, copies); rows dropped.
  virtual base::Status Exec(const base::Context& ctx, const std::string& sql) = 0;
  // One statement on the same connection, with the rows it wrote (a COPY's
  // rows). An engine that cannot tell them says 0.
  virtual base::Result<std::uint64_t> ExecCount(const base::Context& ctx, const std::string& sql) {
    if (auto st = Exec(ctx, sql); !st) return base::Err(st.error());
    return std::uint64_t{0};
  }
  // A query's first column, one text a row (NULL as "").
  virtual base::Result<std::vector<std::string>> QueryStrings(const base::Context& ctx, const std::string& sql) = 0;
  // A query of one integer, such as a row count.
  virtual base::Result<std::int64_t> QueryInt(const base::Context& ctx, const std::string& sql) = 0;
  virtual base::Result<std::unique_ptr<EngineAppender>> NewAppender(const std::string& table) = 0;
  // Stops whatever runs, from any thread.
  virtual void Interrupt() = 0;
  virtual base::Status Close() = 0;
};

// Start-up settings of the real engine. The defaults are the product's:
// the engine's own extension repository. Tests point the repository at a
// refusing loopback address.
struct EngineOptions {
  std::vector<std::pair<std::string, std::string>> settings;
};

// An in-memory engine instance. Statements of Exec run on one connection,
// queries on a second, so that counts need not wait for a running copy.
base::Result<std::unique_ptr<ParquetEngine>> OpenDuckDBEngine(const EngineOptions& options = {});

using EngineOpener = std::function<base::Result<std::unique_ptr<ParquetEngine>>()>;

}  // namespace orvane::sources

// The source of a database whose tables go out as Parquet. An embedded,
// in-memory DuckDB engine per source writes each table either straight into
// the destination's bucket (once the bucket settings are given: the item's
// stream then only reports progress) or into a local temporary file whose
// bytes the item's stream delivers.
//
// PostgreSQL is attached to the engine; MySQL and SQLite tables are read
// through the source connection of the SQL access layer (or, for SQLite, by
// attaching the file when the engine can).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/core/transfer.h"
#include "pkg/observability/logger.h"
#include "pkg/platform/duckdb/duckdb.h"
#include "pkg/platform/sql/driver.h"
#include "pkg/sources/parquet/parquet_engine.h"

namespace orvane::sources {

// The destination bucket's settings, for the engine's direct export.
struct S3Config {
  std::string AWSProfile;
  std::string Bucket;
  std::string Region;
  std::string Prefix;
  std::string AccessKey;
  std::string SecretKey;
  std::string Endpoint;
};

// The source's log: two levels, one line each.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(const std::string& msg) = 0;
  virtual void Info(const std::string& msg) = 0;
};

// One line per message, "2006/01/02 15:04:05 [INFO] text" in local time,
// into a sink (standard error, as the factory hands it in).
class SimpleLogger final : public Logger {
 public:
  explicit SimpleLogger(std::shared_ptr<observability::Sink> sink);
  void Error(const std::string& msg) override;
  void Info(const std::string& msg) override;

 private:
  void Write(const char* level, const std::string& msg);
  std::shared_ptr<observability::Sink> sink_;
};

// How the values of a source column reach their engine column.
enum class ColumnFit {
  kAsIs,          // as the source delivers them
  kZeroDateNull,  // a MySQL date column: the zero date, and dates with a zero
                  // month or day (delivered as text), which no engine date
                  // holds, become null
  kText,          // each value as the text the CSV export writes for it
  kBytes,         // the same, as bytes (a column that holds binary values too)
};

// The columns of a source table and how they are read.
struct SourceColumns {
  SourceColumns() = default;
  SourceColumns(std::vector<std::string> n, std::vector<std::string> t) : names(std::move(n)), types(std::move(t)) {}

  std::vector<std::string> names;
  std::vector<std::string> types;  // as declared; empty where the catalog has none
  // The statement that reads the rows; empty: SELECT * of the table.
  std::string select;
  // The engine type of each column; empty: from the declared types.
  std::vector<std::string> engine_types;
  // How each column's values go in; empty: every value as it is.
  std::vector<ColumnFit> fits;
};

// What loading changed on the way, for the log.
struct FitCounts {
  std::int64_t zero_dates = 0;
};

// Rows of one source query, read in order.
class SourceRows {
 public:
  virtual ~SourceRows() = default;
  // The next row's values, or nothing after the last row.
  virtual base::Result<std::optional<std::vector<platform::duckdb::Value>>> Next() = 0;

  // The loading loop's pair: moves to the next row (false after the last),
  // then appends that row. A source connection overrides both to hand its
  // values to the appender as they are; these defaults go through Next.
  virtual base::Result<bool> Advance();
  virtual base::Status AppendTo(EngineAppender& app, std::span<const ColumnFit> fits, FitCounts& counts);

 private:
  std::vector<platform::duckdb::Value> current_;
};

// The source connection of the "mysql" and "sqlite3" drivers: a pool of the
// SQL access layer, seen through what this source needs of it.
class ParquetSourceDB {
 public:
  virtual ~ParquetSourceDB() = default;
  virtual base::Result<std::vector<std::string>> QueryStrings(const base::Context& ctx, const std::string& sql) = 0;
  virtual base::Result<std::int64_t> QueryInt(const base::Context& ctx, const std::string& sql) = 0;
  // A table's columns in table order and how to read them. Fails, with the
  // server's reason, when the reading user may not see every column.
  virtual base::Result<SourceColumns> Columns(const base::Context& ctx, const std::string& table) = 0;
  virtual base::Result<std::unique_ptr<SourceRows>> Query(const base::Context& ctx, const std::string& sql) = 0;
  virtual base::Status Close() = 0;
};
// Opens and checks the pool of a driver, through `connector` when there is
// one, else from the connection text; errors carry the step that failed
// ("failed to connect to source database: ..." / "failed to ping ...").
using SourceDBOpener = std::function<base::Result<std::unique_ptr<ParquetSourceDB>>(
    const base::Context&, const std::string& driver, const std::string& connection,
    const std::shared_ptr<platform::sql::Connector>& connector)>;

class ParquetDatabaseSource final : public core::Source {
 public:
  // A batch size below 1 becomes 100000, an empty codec "snappy", a thread
  // count below 1 the engine's default (0). The source's lines go to
  // `logger`; without one they go nowhere.
  ParquetDatabaseSource(std::string source_type, std::string connection_str, int batch_size,
                        std::vector<std::string> tables, std::string compression, std::string memory_limit,
                        int threads, std::shared_ptr<Logger> logger);
  ~ParquetDatabaseSource() override;
  ParquetDatabaseSource(const ParquetDatabaseSource&) = delete;
  ParquetDatabaseSource& operator=(const ParquetDatabaseSource&) = delete;

  // Gives the bucket settings; from then on each table is written into the
  // bucket by the engine itself.
  void SetS3Config(S3Config config);
  // Reaches a "mysql" or "sqlite3" source database through a connector built
  // from separate values, in place of the connection text, so that no
  // character of one value can change another. Set before Connect.
  void SetSourceConnector(std::shared_ptr<platform::sql::Connector> connector);

  base::Status Close() override;
  base::Status Connect(const base::Context& ctx) override;
  std::string GetType() const override { return "Database(" + source_type_ + ")->Parquet"; }
  std::unique_ptr<core::Listing> ListFiles(const base::Context& ctx) override;
  base::Result<std::unique_ptr<base::ReadCloser>> ReadFile(const base::Context& ctx, const std::string& path) override;
  bool WritesToDestination() const override;

  const std::string& SourceType() const { return source_type_; }
  const std::string& ConnectionString() const { return connection_str_; }
  int BatchSize() const { return batch_size_; }
  const std::vector<std::string>& Tables() const { return tables_; }
  const std::string& Compression() const { return compression_; }
  const std::string& MemoryLimit() const { return memory_limit_; }
  int Threads() const { return threads_; }
  std::optional<S3Config> GetS3Config() const;

  // Seams: how the engine and the source connection are opened, and where
  // spill folders go. Set before Connect.
  void SetEngineOpener(EngineOpener opener);
  void SetSourceDBOpener(SourceDBOpener opener);
  void SetSpillRoots(std::string preferred, std::string fallback);
  // Called with the table by an export that finds another one running,
  // before it waits for its turn, so that tests can act once it waits.
  void SetExportWaitHook(std::function<void(const std::string& table)> hook);
  // The spill folder in use while connected.
  std::string SpillDirectory() const;

 private:
  struct ExportTask;

  base::Status ApplySettings(const base::Context& ctx);
  base::Status AttachPostgres(const base::Context& ctx);
  base::Result<std::vector<std::string>> ListTables(const base::Context& ctx);
  base::Result<std::int64_t> CountRows(const base::Context& ctx, const std::string& table);
  base::Result<std::unique_ptr<base::ReadCloser>> ReadDirect(const base::Context& ctx, const std::string& table,
                                                             const std::string& path);
  base::Result<std::unique_ptr<base::ReadCloser>> ReadLocal(const base::Context& ctx, const std::string& table,
                                                            const std::string& path);
  // The export by driver of one table to a target (a file path or an object
  // URL), with the rows written; the caller holds the export lock.
  base::Result<std::uint64_t> ExportTable(const base::Context& ctx, const std::string& table,
                                          const std::string& target, const char* copy_failure);
  base::Result<std::uint64_t> ExportThroughTempTable(const base::Context& ctx, const std::string& table,
                                                     const std::string& target, const char* copy_failure);
  base::Status SetUpBucket();
  base::Result<std::uint64_t> DirectExport(const base::Context& ctx, const std::string& table, const std::string& url);
  // A context for one export: done when the job's context is, or when the
  // source closes.
  std::pair<base::Context, std::shared_ptr<base::CancelHook>> ExportContext(const base::Context& job_ctx) const;
  base::Error EngineError(const base::Error& e) const;
  // The export lock, for an export of `table`.
  std::unique_lock<std::mutex> LockForExport(const std::string& table);
  void ReapFinishedExports();

  const std::string source_type_;
  const std::string connection_str_;
  const int batch_size_;
  const std::vector<std::string> tables_;
  const std::string compression_;
  const std::string memory_limit_;
  const int threads_;
  std::shared_ptr<Logger> logger_;
  std::string secret_;  // the connection's password, masked out of engine errors

  mutable std::mutex config_mu_;
  std::optional<S3Config> s3_config_;
  EngineOpener engine_opener_;
  SourceDBOpener source_db_opener_;
  std::shared_ptr<platform::sql::Connector> source_connector_;
  std::string spill_preferred_ = "/tmp/duckdb";
  std::string spill_fallback_;
  std::string spill_dir_;
  std::function<void(const std::string&)> export_wait_hook_;

  std::shared_ptr<ParquetEngine> duck_db_;          // the engine; for "postgres" also the source connection
  std::shared_ptr<ParquetSourceDB> source_db_;      // "mysql", "sqlite3"
  std::atomic<bool> connected_{false};

  // Closing cancels this context, which every export's context follows.
  base::Context close_ctx_ = base::Context::Background();
  base::CancelFunc close_cancel_;

  std::mutex duck_db_mutex_;  // one export at a time; guards the three flags below
  bool s3_extensions_init_ = false;
  std::optional<bool> sqlite_attached_;  // tried once per source
  bool pg_snapshot_open_ = false;        // the engine transaction of the job's reads

  std::mutex tasks_mu_;
  bool closing_ = false;
  std::vector<std::unique_ptr<ExportTask>> tasks_;
};

std::unique_ptr<ParquetDatabaseSource> NewParquetDatabaseSource(std::string source_type, std::string connection_str,
                                                                int batch_size, std::vector<std::string> tables,
                                                                std::string compression, std::string memory_limit,
                                                                int threads, std::shared_ptr<Logger> logger);

}  // namespace orvane::sources

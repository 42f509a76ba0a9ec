/*
 * Exports the tables of a PostgreSQL, SQLite or MySQL database as Parquet items through a DuckDB
 * engine, either into a local temporary file read back by the caller or straight to an S3 bucket
 * on a background task. Connect opens the engine, applies memory, thread and spill settings, then
 * attaches PostgreSQL inside the engine or opens a separate source connection for the other types;
 * listing, reading and closing rely on that state. Every export takes duck_db_mutex_, so exports
 * on one source run one at a time. Lazily set per-connection state (S3 setup, the SQLite attach,
 * the PostgreSQL snapshot transaction) is reset under that same lock by Close. Close cancels the
 * source-wide context, interrupts the engine and joins export tasks before closing connections and
 * removing the spill directory.
 */
#include "pkg/sources/parquet/parquet_source.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/platform/paths/paths.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/sources/parquet/parquet_sourcedb.h"
#include "pkg/sources/parquet/parquet_sql.h"
#include "pkg/sources/parquet/parquet_stream.h"

namespace orvane::sources {

namespace duck = platform::duckdb;
using parquet::AttachedTable;
using parquet::Literal;

namespace {

// Takes the lines of a source that was given no logger.
class NoLogger final : public Logger {
 public:
  // Discards every line.
  void Error(const std::string&) override {}
  void Info(const std::string&) override {}
};

// Whole seconds since the epoch; used for item times and temp table names.
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "users.parquet" gives "users"; a path without the suffix comes back unchanged, and ".parquet"
// alone gives an empty name.
std::string TableOf(const std::string& path) {
  constexpr std::string_view kExt = ".parquet";
  if (path.size() >= kExt.size() && path.ends_with(kExt)) return path.substr(0, path.size() - kExt.size());
  return path;
}

// Success passes through as an empty status; a failure is wrapped under `what`.
base::Status Wrap(const base::Status& st, const char* what) {
  if (st) return {};
  return base::Err(base::Error::Wrap(what, st.error()));
}

}  // namespace

SimpleLogger::SimpleLogger(std::shared_ptr<observability::Sink> sink) : sink_(std::move(sink)) {}

void SimpleLogger::Error(const std::string& msg) { Write("ERROR", msg); }
void SimpleLogger::Info(const std::string& msg) { Write("INFO", msg); }

// Each line is "local timestamp [LEVEL] message" plus a newline.
void SimpleLogger::Write(const char* level, const std::string& msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} [{}] {}\n", stamp, level, msg);
  // The sources of one job log from several exports at once; a line is
  // never cut by another.
  static std::mutex mu;
  // The mutex is a function-level static, so it orders writes across all SimpleLogger instances,
  // not only those sharing a sink.
  std::lock_guard lk(mu);
  sink_->Write(line);
}

// One direct export running on a task of its own; the source owns it so
// that closing can stop it and wait for it.
struct ParquetDatabaseSource::ExportTask {
  // Set by the task's thread as its last step, after the result is delivered; ReapFinishedExports
  // picks tasks by it.
  std::atomic<bool> finished{false};
  // Keeps the registration of the export's cancel on the source's close context for as long as the
  // task lives.
  std::shared_ptr<base::CancelHook> hook;
  // A jthread joins when destroyed, so dropping an ExportTask waits for its export.
  std::jthread thread;
};

// Defaults: a batch size below 1 becomes 100000, empty compression becomes snappy, threads below 1
// become 0 (ApplySettings then leaves the engine's own), and a null logger becomes NoLogger.
ParquetDatabaseSource::ParquetDatabaseSource(std::string source_type, std::string connection_str, int batch_size,
                                             std::vector<std::string> tables, std::string compression,
                                             std::string memory_limit, int threads, std::shared_ptr<Logger> logger)
    : source_type_(std::move(source_type)),
      connection_str_(std::move(connection_str)),
      batch_size_(batch_size < 1 ? 100000 : batch_size),
      tables_(std::move(tables)),
      compression_(compression.empty() ? "snappy" : std::move(compression)),
      memory_limit_(std::move(memory_limit)),
      threads_(threads < 1 ? 0 : threads),
      logger_(logger ? std::move(logger) : std::make_shared<NoLogger>()),
      engine_opener_([] { return OpenDuckDBEngine(); }),
      source_db_opener_(OpenSQLSourceDB),
      spill_fallback_(platform::paths::TempDir()) {
  // The PostgreSQL password is taken out of the connection string up front so EngineError can mask
  // it in engine messages.
  if (source_type_ == "postgres") secret_ = parquet::PostgresPassword(connection_str_);
  logger_->Info(fmt::format("Creating Parquet database source: type={}, compression={}, memory={}, threads={}",
                            source_type_, compression_, memory_limit_, threads_));
}

// Close's errors are dropped here; Close on an already closed source returns early.
ParquetDatabaseSource::~ParquetDatabaseSource() { (void)Close(); }

std::unique_ptr<ParquetDatabaseSource> NewParquetDatabaseSource(std::string source_type, std::string connection_str,
                                                                int batch_size, std::vector<std::string> tables,
                                                                std::string compression, std::string memory_limit,
                                                                int threads, std::shared_ptr<Logger> logger) {
  return std::make_unique<ParquetDatabaseSource>(std::move(source_type), std::move(connection_str), batch_size,
                                                 std::move(tables), std::move(compression), std::move(memory_limit),
                                                 threads, std::move(logger));
}

// config_mu_ is needed because the export thread reads the configuration in SetUpBucket while
// callers may set it.
void ParquetDatabaseSource::SetS3Config(S3Config config) {
  std::lock_guard lk(config_mu_);
  s3_config_ = std::move(config);
}

std::optional<S3Config> ParquetDatabaseSource::GetS3Config() const {
  std::lock_guard lk(config_mu_);
  return s3_config_;
}

// The presence of a configuration is what sends ReadFile to the direct S3 export.
bool ParquetDatabaseSource::WritesToDestination() const {
  std::lock_guard lk(config_mu_);
  return s3_config_.has_value();
}

// The openers, connector and spill roots are read during Connect, so they take effect only when
// set before it.
void ParquetDatabaseSource::SetEngineOpener(EngineOpener opener) { engine_opener_ = std::move(opener); }
void ParquetDatabaseSource::SetSourceDBOpener(SourceDBOpener opener) { source_db_opener_ = std::move(opener); }
void ParquetDatabaseSource::SetSourceConnector(std::shared_ptr<platform::sql::Connector> connector) {
  source_connector_ = std::move(connector);
}
void ParquetDatabaseSource::SetSpillRoots(std::string preferred, std::string fallback) {
  spill_preferred_ = std::move(preferred);
  spill_fallback_ = std::move(fallback);
}
// Empty before Connect has applied settings and after Close.
std::string ParquetDatabaseSource::SpillDirectory() const { return spill_dir_; }
void ParquetDatabaseSource::SetExportWaitHook(std::function<void(const std::string&)> hook) {
  export_wait_hook_ = std::move(hook);
}

// Tries the lock without blocking first; only when another export holds the engine is the wait
// hook told the table, and then the call blocks.
std::unique_lock<std::mutex> ParquetDatabaseSource::LockForExport(const std::string& table) {
  std::unique_lock lk(duck_db_mutex_, std::try_to_lock);
  if (!lk.owns_lock()) {
    if (export_wait_hook_) export_wait_hook_(table);
    lk.lock();
  }
  return lk;
}

// An error with nothing to mask is returned as is, keeping its wrapped chain; a masked one becomes
// a new error holding only the masked message.
base::Error ParquetDatabaseSource::EngineError(const base::Error& e) const {
  if (secret_.empty()) return e;
  std::string masked = parquet::MaskSecret(e.message(), secret_);
  if (masked == e.message()) return e;
  return base::Error(std::move(masked));
}

// An error from Next propagates, an empty row means the end (false), otherwise the row is kept in
// current_ for AppendTo.
base::Result<bool> SourceRows::Advance() {
  auto row = Next();
  if (!row) return base::Err(row.error());
  if (!*row) return false;
  current_ = std::move(**row);
  return true;
}

// A column marked kZeroDateNull whose value arrived as a string is replaced by null and counted;
// the loop stops at the shorter of the two lists, so a mismatch in length is tolerated.
base::Status SourceRows::AppendTo(EngineAppender& app, std::span<const ColumnFit> fits, FitCounts& counts) {
  for (std::size_t i = 0; i < fits.size() && i < current_.size(); ++i) {
    if (fits[i] == ColumnFit::kZeroDateNull && std::holds_alternative<std::string>(current_[i])) {
      current_[i] = duck::Value{};
      ++counts.zero_dates;
    }
  }
  return app.AppendRow(current_);
}

// ---- Connect and Close ----

base::Status ParquetDatabaseSource::Connect(const base::Context& ctx) {
  // A second Connect on a connected source does nothing.
  if (connected_) return {};
  {
    // A fresh cancelable context per connection, detached from ctx so it outlives this call; Close
    // cancels it. closing_ is cleared under tasks_mu_ so exports can start again after a
    // reconnect.
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    close_ctx_ = c;
    close_cancel_ = cancel;
    std::lock_guard lk(tasks_mu_);
    closing_ = false;
  }
  auto engine = engine_opener_();
  if (!engine) return base::Err(base::Wrapf(engine.error(), "failed to connect to DuckDB"));
  duck_db_ = std::move(*engine);

  // Undoes what Connect made so far: the engine is closed and dropped and the spill directory, if
  // one was created, removed; connected_ stays false.
  auto fail = [&](const base::Error& e) -> base::Status {
    (void)duck_db_->Close();
    duck_db_.reset();
    if (!spill_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(spill_dir_, ec);
      spill_dir_.clear();
    }
    return base::Err(e);
  };
  if (auto st = ApplySettings(ctx); !st) return fail(base::Wrapf(st.error(), "failed to apply DuckDB settings"));

  if (source_type_ == "postgres") {
    if (auto st = AttachPostgres(ctx); !st) {
      return fail(base::Wrapf(st.error(), "failed to connect to PostgreSQL via DuckDB"));
    }
  } else {
    // Other types read through their own connection; the engine then only writes Parquet, except
    // for SQLite files it can attach itself.
    auto db = source_db_opener_(ctx, source_type_, connection_str_, source_connector_);
    if (!db) return fail(db.error());
    source_db_ = std::move(*db);
  }
  // Set only after every step has succeeded.
  connected_ = true;
  return {};
}

base::Status ParquetDatabaseSource::ApplySettings(const base::Context& ctx) {
  logger_->Info("Applying DuckDB performance settings...");
  if (!memory_limit_.empty()) {
    logger_->Info("Setting DuckDB memory limit: " + memory_limit_);
    if (auto st = duck_db_->Exec(ctx, "SET memory_limit=" + Literal(memory_limit_)); !st) {
      return Wrap(st, "failed to set memory_limit");
    }
  }
  if (threads_ > 0) {
    logger_->Info(fmt::format("Setting DuckDB threads: {}", threads_));
    if (auto st = duck_db_->Exec(ctx, fmt::format("SET threads={}", threads_)); !st) {
      return Wrap(st, "failed to set threads");
    }
  }
  auto spill = parquet::MakeSpillDir(spill_preferred_, spill_fallback_);
  if (!spill) return base::Err(base::Wrapf(spill.error(), "failed to set temp_directory"));
  // Recorded before the SET so that a failure here still lets Connect's failure path remove the
  // directory.
  spill_dir_ = *spill;
  logger_->Info("Setting DuckDB temp directory: " + spill_dir_);
  if (auto st = duck_db_->Exec(ctx, "SET temp_directory=" + Literal(spill_dir_)); !st) {
    return Wrap(st, "failed to set temp_directory");
  }
  logger_->Info("Setting DuckDB default_null_order: nulls_last");
  if (auto st = duck_db_->Exec(ctx, "SET default_null_order='nulls_last'"); !st) {
    return Wrap(st, "failed to set default_null_order");
  }
  // These two settings are best effort: a failure is logged and Connect goes on.
  if (auto st = duck_db_->Exec(ctx, "SET enable_progress_bar=false"); !st) {
    logger_->Error("Failed to disable progress bar: " + st.error().message());
  }
  if (auto st = duck_db_->Exec(ctx, "SET preserve_insertion_order=false"); !st) {
    logger_->Error("Failed to set preserve_insertion_order: " + st.error().message());
  }
  logger_->Info("DuckDB settings applied successfully");
  return {};
}

base::Status ParquetDatabaseSource::AttachPostgres(const base::Context& ctx) {
  // Loads the postgres extension so the database can be attached read-only as source_db, the
  // catalog ListTables filters on.
  if (auto st = duck_db_->Exec(ctx, "INSTALL postgres"); !st) return Wrap(st, "failed to install postgres extension");
  if (auto st = duck_db_->Exec(ctx, "LOAD postgres"); !st) return Wrap(st, "failed to load postgres extension");
  // The URL is converted to the key=value form the attach takes, then the session options are
  // appended.
  auto kv = parquet::ConvertPostgresConnString(connection_str_);
  if (!kv) return base::Err(base::Wrapf(kv.error(), "failed to convert connection string"));
  std::string sql = "ATTACH " + Literal(*kv + " " + parquet::PostgresSessionOptions()) +
                    " AS source_db (TYPE POSTGRES, READ_ONLY)";
  if (auto st = duck_db_->Exec(ctx, sql); !st) {
    // Masked because the attach error can echo the connection string and its password.
    return base::Err(base::Wrapf(EngineError(st.error()), "failed to attach PostgreSQL database"));
  }
  return {};
}

// Finished tasks are moved out under the lock; their threads are joined when `done` goes out of
// scope, after the lock is released.
void ParquetDatabaseSource::ReapFinishedExports() {
  std::vector<std::unique_ptr<ExportTask>> done;
  {
    std::lock_guard lk(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined here, outside the lock; each has ended or is about to.
}

base::Status ParquetDatabaseSource::Close() {
  // exchange lets only one Close see the source as connected.
  bool was_connected = connected_.exchange(false);
  std::vector<std::unique_ptr<ExportTask>> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    // Set under the same lock ReadDirect checks, so once the swap is done no new task can be
    // added.
    closing_ = true;
    tasks.swap(tasks_);
  }
  // Stop running exports and wait for them before the engine goes away.
  if (close_cancel_) close_cancel_();
  // Cancelling the close context reaches each export through its hook; the interrupt stops the
  // statement the engine is running.
  if (duck_db_) duck_db_->Interrupt();
  // Joins each export thread; taking the export lock next waits for a ReadLocal export, which runs
  // on the caller's thread.
  tasks.clear();
  { std::lock_guard wait_for_exports(duck_db_mutex_); }
  // Nothing was opened, e.g. a second Close or the destructor after Close.
  if (!was_connected && !duck_db_ && !source_db_) return {};

  // With both closes failing the result reads "close errors: [source db close error: X duckdb
  // close error: Y]".
  std::vector<std::string> errors;
  if (source_db_) {
    if (auto st = source_db_->Close(); !st) errors.push_back("source db close error: " + st.error().message());
    source_db_.reset();
  }
  if (duck_db_) {
    // For "postgres" the engine is the source connection too: closed once,
    // and reported as that.
    const char* what = source_type_ == "postgres" ? "source db close error: " : "duckdb close error: ";
    if (auto st = duck_db_->Close(); !st) errors.push_back(what + st.error().message());
    duck_db_.reset();
  }
  if (!spill_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(spill_dir_, ec);
    spill_dir_.clear();
  }
  {
    // Reset under the export lock so the next connection sets up S3, attaches SQLite and opens a
    // snapshot on its new engine.
    std::lock_guard lk(duck_db_mutex_);
    s3_extensions_init_ = false;
    sqlite_attached_.reset();
    pg_snapshot_open_ = false;
  }
  if (errors.empty()) return {};
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : " ") + e;
  return base::Err(base::Errorf("close errors: [{}]", joined));
}

std::pair<base::Context, std::shared_ptr<base::CancelHook>> ParquetDatabaseSource::ExportContext(
    const base::Context& job_ctx) const {
  // The export's context ends when either the job's context or the source's close context is
  // cancelled; callers keep the hook for as long as the export runs.
  auto [ctx, cancel] = base::WithCancel(job_ctx);
  auto hook = std::make_shared<base::CancelHook>(close_ctx_.OnCancel(cancel));
  return {ctx, hook};
}

// ---- Listing and counts ----

base::Result<std::vector<std::string>> ParquetDatabaseSource::ListTables(const base::Context& ctx) {
  // Configured tables are returned as given, without a query.
  if (!tables_.empty()) return tables_;
  // Overwritten by each supported branch below.
  base::Result<std::vector<std::string>> names = base::Err("no tables");
  if (source_type_ == "postgres") {
    names = duck_db_->QueryStrings(ctx,
                                   "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                                   "AND table_catalog = 'source_db'");
    if (!names) return base::Err(EngineError(names.error()));
  } else if (source_type_ == "sqlite3") {
    // The underscore is escaped: unescaped it matches any character and
    // hides user tables such as "sqliteusers".
    names = source_db_->QueryStrings(
        ctx, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  } else if (source_type_ == "mysql") {
    names = source_db_->QueryStrings(ctx, "SHOW TABLES");
  } else {
    return base::Err(base::Errorf("unsupported database type: {}", source_type_));
  }
  if (!names) return names;
  // A table whose name holds "." is named with its schema, as a user writes
  // it in the configuration, so that reading finds that very table.
  std::string schema;
  // The schema is looked up at most once, and only when some name holds a dot; MySQL asks the
  // server for its current database.
  for (auto& name : *names) {
    if (name.find('.') == std::string::npos) continue;
    if (schema.empty()) {
      if (source_type_ == "mysql") {
        auto db = source_db_->QueryStrings(ctx, "SELECT DATABASE()");
        if (!db) return base::Err(db.error());
        if (db->empty()) return base::Err("failed to find the current database");
        schema = db->front();
      } else {
        schema = source_type_ == "postgres" ? "public" : "main";
      }
    }
    name = platform::sql::FormatTableName({schema, name});
  }
  return names;
}

base::Result<std::int64_t> ParquetDatabaseSource::CountRows(const base::Context& ctx, const std::string& table) {
  // PostgreSQL counts through the engine's attached catalog, with errors masked; other types count
  // through their own connection with driver quoting.
  if (source_type_ == "postgres") {
    auto name = AttachedTable(table);
    if (!name) return base::Err(name.error());
    auto r = duck_db_->QueryInt(ctx, "SELECT COUNT(*) FROM " + *name);
    if (!r) return base::Err(EngineError(r.error()));
    return r;
  }
  auto name = parquet::QuoteTable(source_type_, table);
  if (!name) return base::Err(name.error());
  return source_db_->QueryInt(ctx, "SELECT COUNT(*) FROM " + *name);
}

std::unique_ptr<core::Listing> ParquetDatabaseSource::ListFiles(const base::Context& ctx) {
  // Runs the producer below and hands each item to the listing's consumer.
  return core::Listing::Start(
      ctx,
      [this](core::Listing::Emitter& out) -> base::Status {
        if (!connected_) return base::Err("database not connected");
        const base::Context& lctx = out.context();
        auto tables = ListTables(lctx);
        if (!tables) return base::Err(base::Wrapf(tables.error(), "failed to list tables"));
        for (const auto& table : *tables) {
          auto rows = CountRows(lctx, table);
          if (!rows) return base::Err(base::Wrapf(rows.error(), "failed to get row count for table {}", table));
          // The size is an estimate of 100 bytes a row: 250 rows give 25000; the time is the
          // moment of listing.
          core::FileInfo item{table + ".parquet", *rows * 100, false, NowUnix()};
          // A refused item means the listing was stopped: the context's error is returned when it
          // has one, else a cancellation.
          if (!out.Emit(std::move(item))) {
            if (auto e = lctx.Err()) return base::Err(*e);
            return base::Err(base::ErrCanceled());
          }
        }
        return {};
      },
      10);
}

// ---- Reading an item ----

base::Result<std::unique_ptr<base::ReadCloser>> ParquetDatabaseSource::ReadFile(const base::Context& ctx,
                                                                                const std::string& path) {
  if (!connected_) return base::Err("database not connected");
  std::string table = TableOf(path);
  if (WritesToDestination()) return ReadDirect(ctx, table, path);
  return ReadLocal(ctx, table, path);
}

base::Result<std::unique_ptr<base::ReadCloser>> ParquetDatabaseSource::ReadDirect(const base::Context& ctx,
                                                                                 const std::string& table,
                                                                                 const std::string& path) {
  // Row count failure falls back to 1000 rows, logged as ~97 KB and sized 100000 bytes for the
  // reader.
  S3Config cfg = *GetS3Config();
  auto url = parquet::ObjectURL(cfg.Bucket, cfg.Prefix, path);
  if (!url) return base::Err(base::Wrapf(url.error(), "failed to export to S3"));

  std::int64_t rows = 0;
  if (auto n = CountRows(ctx, table); n) {
    rows = *n;
  } else {
    logger_->Error(fmt::format("Failed to get row count for {}: {}", table, n.error().message()));
    rows = 1000;
  }
  logger_->Info(fmt::format("📊 Table: {} - Starting export ({} rows, ~{} KB estimated)", table, rows,
                            rows * 100 / 1024));

  // Done before adding a task so that finished ones do not pile up in tasks_.
  ReapFinishedExports();
  auto result = std::make_shared<ExportResult>();
  auto task = std::make_unique<ExportTask>();
  auto [ectx, hook] = ExportContext(ctx);
  task->hook = hook;
  {
    std::lock_guard lk(tasks_mu_);
    // Checked under the lock Close swaps the list under, so each task is either in the list Close
    // joins or never started.
    if (closing_) return base::Err("database not connected");
    ExportTask* t = task.get();
    // The thread gets a raw pointer to its own task, which tasks_ or Close's local list owns until
    // the thread is joined.
    task->thread = std::jthread([this, t, result, ectx = ectx, table, url = *url] {
      auto written = DirectExport(ectx, table, url);
      base::Status st;
      if (written) {
        logger_->Info(fmt::format("✅ Table: {} - Export completed successfully", table));
      } else {
        st = base::Err(written.error());
        logger_->Error(fmt::format("❌ Table: {} - Export failed: {}", table, st.error().message()));
      }
      // The outcome is delivered before finished is set, with 0 bytes on failure; the returned
      // reader shares this result.
      result->Set(std::move(st), written ? *written : 0);
      t->finished = true;
    });
    tasks_.push_back(std::move(task));
  }
  return std::unique_ptr<base::ReadCloser>(std::make_unique<S3ExportReader>(rows * 100, result));
}

base::Result<std::uint64_t> ParquetDatabaseSource::DirectExport(const base::Context& ctx, const std::string& table,
                                                                const std::string& url) {
  // The lock is held across setup and export, so concurrent first exports set up the bucket once
  // and read s3_extensions_init_ under it.
  auto lk = LockForExport(table);
  if (!s3_extensions_init_) {
    logger_->Info("Initializing S3 extensions...");
    if (auto st = SetUpBucket(); !st) return base::Err(Wrap(st, "failed to initialize S3 extensions").error());
  }
  return ExportTable(ctx, table, url, "failed to export to S3");
}

base::Status ParquetDatabaseSource::SetUpBucket() {
  // These statements belong to the source rather than to one job: only
  // closing the source stops them.
  const base::Context& ctx = close_ctx_;
  S3Config cfg = *GetS3Config();
  logger_->Info("Installing DuckDB httpfs extension...");
  if (auto st = duck_db_->Exec(ctx, "INSTALL httpfs"); !st) return Wrap(st, "failed to install httpfs extension");
  if (auto st = duck_db_->Exec(ctx, "LOAD httpfs"); !st) return Wrap(st, "failed to load httpfs extension");
  logger_->Info("httpfs extension loaded successfully");
  logger_->Info("Installing DuckDB aws extension...");
  if (auto st = duck_db_->Exec(ctx, "INSTALL aws"); !st) return Wrap(st, "failed to install aws extension");
  if (auto st = duck_db_->Exec(ctx, "LOAD aws"); !st) return Wrap(st, "failed to load aws extension");
  logger_->Info("aws extension loaded successfully");

  logger_->Info("Creating DuckDB S3 secret...");
  parquet::SecretSpec spec{cfg.AccessKey, cfg.SecretKey, cfg.AWSProfile, cfg.Region};
  // The logged statement is built with the second argument true, the executed one with false.
  logger_->Info("Creating S3 secret with SQL: " + parquet::CreateSecretSQL(spec, true));
  if (auto st = duck_db_->Exec(ctx, parquet::CreateSecretSQL(spec, false)); !st) {
    // Both keys are masked out of the engine's message before it is wrapped.
    std::string msg = parquet::MaskSecret(parquet::MaskSecret(st.error().message(), cfg.SecretKey), cfg.AccessKey);
    return base::Err(base::Error::Wrap("failed to create S3 secret", base::Error(msg)));
  }
  logger_->Info("S3 secret created successfully");
  // An empty endpoint leaves the engine's default in place.
  if (!cfg.Endpoint.empty()) {
    logger_->Info("Setting S3 endpoint: " + cfg.Endpoint);
    if (auto st = duck_db_->Exec(ctx, "SET s3_endpoint=" + Literal(cfg.Endpoint)); !st) {
      return Wrap(st, "failed to set S3 endpoint");
    }
  }
  // Set only after every step succeeded, so a failed setup is redone in full by the next export.
  s3_extensions_init_ = true;
  return {};
}

base::Result<std::unique_ptr<base::ReadCloser>> ParquetDatabaseSource::ReadLocal(const base::Context& ctx,
                                                                                const std::string& table,
                                                                                const std::string& path) {
  // mkdtemp replaces the trailing XXXXXX in a writable, NUL-terminated copy of the pattern and
  // creates the directory.
  std::string pattern = platform::paths::TempDir() + "/orvane-sync-parquet-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::Err(base::Error::Wrap("failed to create temp directory", base::Error(std::strerror(errno))));
  }
  std::string dir(buf.data());
  auto drop_dir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  std::string file = dir + "/" + parquet::LocalFileName(path);
  std::uint64_t written = 0;
  {
    auto [ectx, hook] = ExportContext(ctx);
    auto lk = LockForExport(table);
    // Checked after the lock is taken, because Close may have run while this call waited.
    if (!connected_) {
      drop_dir();
      return base::Err("database not connected");
    }
    auto st = ExportTable(ectx, table, file, "failed to export to parquet");
    if (!st) {
      drop_dir();
      return base::Err(st.error());
    }
    // The lock and export context end with this block, before the file is opened.
    written = *st;
  }
  // O_NOFOLLOW refuses a symlink in place of the written file.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    base::Error cause(std::strerror(errno));
    drop_dir();
    return base::Err(base::Error::Wrap("failed to open parquet file", cause));
  }
  // The reader takes the descriptor, the directory and the byte count.
  return std::unique_ptr<base::ReadCloser>(std::make_unique<CleanupReader>(fd, dir, written));
}

// ---- Exports by driver ----

base::Result<std::uint64_t> ParquetDatabaseSource::ExportTable(const base::Context& ctx, const std::string& table,
                                                               const std::string& target, const char* copy_failure) {
  // Each failure is wrapped under copy_failure; ExecCount's result is what the COPY reports it
  // wrote.
  auto copy_from = [&](const base::Result<std::string>& source) -> base::Result<std::uint64_t> {
    if (!source) return base::Err(base::Error::Wrap(copy_failure, source.error()));
    auto sql = parquet::CopySQL(*source, target, compression_);
    if (!sql) return base::Err(base::Error::Wrap(copy_failure, sql.error()));
    auto written = duck_db_->ExecCount(ctx, *sql);
    if (!written) return base::Err(base::Error::Wrap(copy_failure, EngineError(written.error())));
    return written;
  };
  if (source_type_ == "postgres") {
    // One transaction of the engine, opened before the first table is read
    // and kept while the source is connected, reads every table of the job
    // in one snapshot of the database: the engine runs its reads of the
    // attached database in one repeatable-read transaction there, and hands
    // its snapshot to its parallel readers.
    if (!pg_snapshot_open_) {
      if (auto st = duck_db_->Exec(ctx, "BEGIN TRANSACTION"); !st) {
        return base::Err(base::Error::Wrap(copy_failure, EngineError(st.error())));
      }
      pg_snapshot_open_ = true;
    }
    auto st = copy_from(AttachedTable(table));
    if (!st) {
      // A failed statement ends the transaction; the next export opens another.
      (void)duck_db_->Exec(base::Context::Background(), "ROLLBACK");
      pg_snapshot_open_ = false;
    }
    return st;
  }
  if (source_type_ == "sqlite3") {
    // Unset means not tried; false means the attach failed, and it stays so until Close resets it.
    if (!sqlite_attached_) {
      // Attached once per source; when the engine cannot read the file
      // itself, the rows come through the source connection instead.
      sqlite_attached_ = static_cast<bool>(
          duck_db_->Exec(ctx, "ATTACH " + Literal(connection_str_) + " AS source_db (READ_ONLY)"));
    }
    if (*sqlite_attached_) return copy_from(AttachedTable(table));
    return ExportThroughTempTable(ctx, table, target, copy_failure);
  }
  if (source_type_ == "mysql") return ExportThroughTempTable(ctx, table, target, copy_failure);
  return base::Err(base::Errorf("unsupported source type for DuckDB: {}", source_type_));
}

base::Result<std::uint64_t> ParquetDatabaseSource::ExportThroughTempTable(const base::Context& ctx,
                                                                          const std::string& table,
                                                                          const std::string& target,
                                                                          const char* copy_failure) {
  // e.g. table "users" gives "temp_users_<seconds>"; exports run one at a time and drop the table
  // after.
  std::string temp = fmt::format("temp_{}_{}", table, NowUnix());
  auto temp_q = parquet::QuoteIdent("duckdb", temp);
  if (!temp_q) return base::Err(temp_q.error());
  auto source_q = parquet::QuoteTable(source_type_, table);
  if (!source_q) return base::Err(source_q.error());

  auto cols = source_db_->Columns(ctx, table);
  if (!cols) return base::Err(cols.error());
  if (cols->names.empty()) return base::Err("failed to get columns: table has no columns");

  std::string create = "CREATE TABLE " + *temp_q + " (";
  for (std::size_t i = 0; i < cols->names.size(); ++i) {
    if (i > 0) create += ", ";
    auto col = parquet::QuoteIdent("duckdb", cols->names[i]);
    if (!col) return base::Err(base::Wrapf(col.error(), "failed to create temp table"));
    std::string type;
    // Engine types from the source win; otherwise the source type is mapped, and a missing type is
    // mapped from an empty string.
    if (i < cols->engine_types.size()) {
      type = cols->engine_types[i];
    } else {
      type = parquet::EngineColumnType(source_type_, i < cols->types.size() ? cols->types[i] : std::string());
    }
    create += *col + " " + type;
  }
  create += ")";
  if (auto st = duck_db_->Exec(ctx, create); !st) return base::Err(Wrap(st, "failed to create temp table").error());
  // The appender is declared after this guard, so it is destroyed before the table is dropped; the
  // drop uses a background context so it still runs after cancellation.
  base::ScopeExit drop([&] { (void)duck_db_->Exec(base::Context::Background(), "DROP TABLE IF EXISTS " + *temp_q); });

  auto appender = duck_db_->NewAppender(temp);
  if (!appender) return base::Err(base::Wrapf(appender.error(), "failed to insert batch"));
  // A select built by the source connection replaces SELECT * when present.
  auto rows = source_db_->Query(ctx, cols->select.empty() ? "SELECT * FROM " + *source_q : cols->select);
  if (!rows) {
    (void)(*appender)->Close();
    return base::Err(base::Wrapf(rows.error(), "failed to query source table"));
  }
  FitCounts counts;
  std::int64_t in_batch = 0;
  std::int64_t row_number = 0;
  for (;;) {
    auto more = (*rows)->Advance();
    if (!more) {
      (void)(*appender)->Close();
      return base::Err(base::Wrapf(more.error(), "failed to scan row"));
    }
    if (!*more) break;
    ++row_number;
    if (auto st = (*rows)->AppendTo(**appender, cols->fits, counts); !st) {
      // A value that its column does not take is named, never cut to fit.
      auto failed = (*appender)->FailedColumn();
      (void)(*appender)->Close();
      // The failed column is named only when its index lies within the column list.
      if (failed && *failed < cols->names.size()) {
        return base::Err(base::Error::Wrap(
            fmt::format("failed to insert batch: row {}, column \"{}\"", row_number, cols->names[*failed]),
            st.error()));
      }
      return base::Err(Wrap(st, "failed to insert batch").error());
    }
    // Flushes every batch_size_ rows: 250000 rows with a batch of 100000 flush twice, and the
    // remaining 50000 go out with Close.
    if (++in_batch == batch_size_) {
      if (auto st = (*appender)->Flush(); !st) {
        (void)(*appender)->Close();
        return base::Err(Wrap(st, "failed to insert batch").error());
      }
      in_batch = 0;
    }
  }
  // Releases the source cursor before the COPY.
  rows->reset();
  if (auto st = (*appender)->Close(); !st) return base::Err(Wrap(st, "failed to insert batch").error());

  auto sql = parquet::CopySQL(*temp_q, target, compression_);
  if (!sql) return base::Err(base::Error::Wrap(copy_failure, sql.error()));
  auto written = duck_db_->ExecCount(ctx, *sql);
  if (!written) return base::Err(base::Error::Wrap(copy_failure, written.error()));
  // Logged only after the COPY succeeded, so a failed export reports no conversions.
  if (counts.zero_dates > 0) {
    logger_->Info(fmt::format("Table {}: {} zero dates (a zero month or day) written as null", table,
                              counts.zero_dates));
  }
  return written;
}

}  // namespace orvane::sources

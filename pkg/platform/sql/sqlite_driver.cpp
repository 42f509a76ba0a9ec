#include "pkg/platform/sql/sqlite_driver.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/platform/sql/sqlite_value.h"

namespace orvane::platform::sql {

namespace {

using namespace internal::sqlite;

// The URI without its query and fragment, for error texts.
std::string_view FileOf(const SQLiteConfig& cfg) {
  // The query and fragment are cut only from a URI, for example "file:a.db?mode=ro" gives
  // "file:a.db". A plain filename is kept whole, since there '?' and '#' are part of the name.
  std::string_view f = cfg.filename;
  if (cfg.uri) f = f.substr(0, f.find_first_of("?#"));
  return f;
}

// Extended result codes keep the primary code in their low 8 bits, so a shared-cache lock such as
// SQLITE_LOCKED_SHAREDCACHE also counts as locked.
bool IsLocked(int rc) { return (rc & 0xff) == SQLITE_LOCKED; }
// A statement interrupted, or a wait for a lock given up, by a cancellation.
bool EndedByCancel(int rc) { return rc == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY || IsLocked(rc); }

// Shared-cache table locks fail at once with SQLITE_LOCKED instead of waiting
// like file locks do; wait for them within the busy timeout too.
template <class Op>
int RetryLocked(const base::Context& ctx, std::chrono::milliseconds budget, Op op) {
  // The deadline is fixed once per call. With a zero budget the operation runs exactly once,
  // because now >= deadline right after the first try. Delays go 1, 2, 4 … 32 ms and then stay at
  // 50 ms. When ctx ends during a sleep, the last locked code is returned.
  auto deadline = std::chrono::steady_clock::now() + budget;
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    int rc = op();
    if (!IsLocked(rc) || std::chrono::steady_clock::now() >= deadline) return rc;
    if (!ctx.SleepFor(delay)) return rc;
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

// A connection's cancellation, as the engine's callbacks see it: the
// progress handler stops a running statement, the busy handler stops waiting
// for another connection's lock, at once.
struct Interrupt {
  // This flag is read without the lock from the engine's callbacks. The mutex and condition
  // variable exist only so that Sleep wakes up promptly.
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;

  void Cancel() {
    {
      // The flag is set under the mutex, so a Sleep cannot check the predicate, miss the store,
      // and then wait out its full delay after the notify.
      std::lock_guard lk(mu);
      cancelled.store(true);
    }
    cv.notify_all();
  }
  // Sleeps for d or until cancelled; false when cancelled.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // wait_for with a predicate returns true when it was woken by cancellation. The result is
    // negated, so true means the full delay passed.
    return !cv.wait_for(lk, d, [&] { return cancelled.load(); });
  }
};

// Waits for a file lock as sqlite3_busy_timeout would, up to the busy
// timeout, except that a cancelled connection stops waiting at once.
struct BusyWait {
  std::chrono::milliseconds budget;
  std::shared_ptr<Interrupt> interrupt;
  std::chrono::steady_clock::time_point started;

  // Returning non-zero tells SQLite to try the lock again, and 0 makes the call fail with
  // SQLITE_BUSY. A count of 0 marks the start of a new wait, so the budget is measured per wait.
  static int Handler(void* arg, int count) {
    auto* w = static_cast<BusyWait*>(arg);
    auto now = std::chrono::steady_clock::now();
    if (count == 0) w->started = now;
    if (w->interrupt->cancelled.load()) return 0;
    auto left = w->budget - std::chrono::duration_cast<std::chrono::milliseconds>(now - w->started);
    if (left.count() <= 0) return 0;
    // The delay is 2^min(count,6) ms, capped at 50 ms and at the time left. For example, count 3
    // gives 8 ms, and count 6 or more gives 64 ms, which is capped to 50 ms.
    auto delay = std::min({std::chrono::milliseconds(1L << std::min(count, 6)), std::chrono::milliseconds(50), left});
    return w->interrupt->Sleep(delay) ? 1 : 0;
  }
};

class SQLiteConn;

// Owns the prepared statement and finalizes it on destruction. It also holds the connection's
// cancel hook, so the watch stays armed until the rows are gone.
class SQLiteRows final : public DriverRows {
 public:
  SQLiteRows(sqlite3* db, sqlite3_stmt* stmt, std::chrono::milliseconds busy, base::CancelHook hook)
      : db_(db), stmt_(stmt), busy_(busy), hook_(std::move(hook)) {
    int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      columns_.emplace_back(name != nullptr ? name : "");
      const char* decl = sqlite3_column_decltype(stmt, i);
      std::string d = decl != nullptr ? base::ToLower(decl) : "";
      // Declared types are lowercased before matching. The first flag is set for timestamp,
      // datetime and date, and the second for boolean. ReadValue uses these flags to decide how to
      // decode each column.
      types_.push_back(ColumnType{d == "timestamp" || d == "datetime" || d == "date", d == "boolean"});
    }
  }
  ~SQLiteRows() override {
    // The watch is dropped before the statement is finalized, so a late cancellation no longer
    // calls sqlite3_interrupt on this handle.
    hook_ = base::CancelHook();
    sqlite3_finalize(stmt_);
  }

  const std::vector<std::string>& Columns() const override { return columns_; }

  base::Result<bool> Next(const base::Context& ctx, std::vector<Value>& row) override {
    if (done_) return false;
    if (auto err = ctx.Err()) return base::Err(*err);
    // Only the first step retries on a shared-cache lock, and it resets the statement so the
    // statement restarts cleanly. A later step is not retried, because restarting would repeat
    // rows that were already returned.
    int rc = started_ ? sqlite3_step(stmt_) : RetryLocked(ctx, busy_, [&] {
      int r = sqlite3_step(stmt_);
      if (IsLocked(r)) sqlite3_reset(stmt_);
      return r;
    });
    started_ = true;
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      // The context's error is reported only when ctx has ended and the code is one that a
      // cancellation produces. Otherwise SQLite's own error is returned.
      if (auto err = ctx.Err(); err && EndedByCancel(rc)) return base::Err(*err);
      return base::Err(SQLiteError(db_, rc));
    }
    row.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) ReadValue(stmt_, static_cast<int>(i), types_[i], row[i]);
    return true;
  }

  base::Status Close() override {
    done_ = true;
    // The reset ends the statement's run, so it stops holding its read. The statement itself is
    // finalized only when this object is destroyed.
    sqlite3_reset(stmt_);
    return {};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::chrono::milliseconds busy_;
  base::CancelHook hook_;
  std::vector<std::string> columns_;
  std::vector<ColumnType> types_;
  bool started_ = false;
  bool done_ = false;
};

class SQLiteConn final : public DriverConn {
 public:
  // busy_wait_ is declared after cancelled_, so the shared Interrupt already exists when BusyWait
  // copies the pointer. Reordering these fields would hand BusyWait an empty pointer.
  SQLiteConn(sqlite3* db, std::chrono::milliseconds busy)
      : db_(db), busy_(busy), busy_wait_(std::make_unique<BusyWait>(BusyWait{busy, cancelled_, {}})) {
    // sqlite3_interrupt alone can be lost: an interrupt that comes while a
    // statement is still being prepared is cleared when its first step starts.
    // The flag stays set, and the engine checks it as the statement runs.
    sqlite3_progress_handler(db_, 1000, &SQLiteConn::Interrupted, cancelled_.get());
    // With a zero busy timeout no handler is installed, so another connection's file lock fails at
    // once with SQLITE_BUSY.
    if (busy.count() > 0) sqlite3_busy_handler(db_, &BusyWait::Handler, busy_wait_.get());
  }
  ~SQLiteConn() override {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }

  base::Status Ping(const base::Context& ctx) override {
    // Reads the file's header, so that a file that is no database fails here.
    auto r = Exec(ctx, "PRAGMA schema_version", {});
    if (!r) return base::Err(r.error());
    return {};
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                std::span<const Value> args) override {
    // Runs every statement in the text in turn and consumes the arguments in order across
    // statements. For example, "INSERT … (?); INSERT … (?, ?)" takes three arguments: one for the
    // first statement and two for the second.
    if (auto err = ctx.Err()) return base::Err(*err);
    base::CancelHook hook = Watch(ctx);
    std::size_t next_arg = 0;
    ExecResult result;
    std::string_view rest = query;
    while (!base::TrimSpace(rest).empty()) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = Prepare(ctx, rest, &stmt, &tail);
      if (rc != SQLITE_OK) return base::Err(Failure(ctx, rc));
      // tail points into the same buffer as rest, so the offset from rest.data() gives the
      // unparsed remainder.
      rest = rest.substr(static_cast<std::size_t>(tail - rest.data()));
      if (stmt == nullptr) continue;  // only a comment or white space
      base::ScopeExit finalize([stmt] { sqlite3_finalize(stmt); });
      int n = sqlite3_bind_parameter_count(stmt);
      // The argument count is checked before any binding, so no statement runs with parameters
      // left unbound.
      if (next_arg + static_cast<std::size_t>(n) > args.size()) {
        return base::Err(base::Errorf("sql: expected {} arguments, got {}", next_arg + n, args.size()));
      }
      for (int i = 1; i <= n; ++i) {
        if (auto st = Bind(db_, stmt, i, args[next_arg++]); !st) return base::Err(st.error());
      }
      rc = RetryLocked(ctx, busy_, [&] {
        int r;
        // Result rows are stepped through and discarded. Only SQLITE_DONE counts as success.
        while ((r = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (IsLocked(r)) sqlite3_reset(stmt);
        return r;
      });
      if (rc != SQLITE_DONE) return base::Err(Failure(ctx, rc));
      // Both values are overwritten for each statement, so the result describes the last statement
      // that ran.
      result.rows_affected = sqlite3_changes64(db_);
      result.last_insert_id = sqlite3_last_insert_rowid(db_);
    }
    // Extra arguments left over after the last statement are an error. For example, one
    // placeholder with two values reports "expected 1 arguments, got 2".
    if (next_arg != args.size()) {
      return base::Err(base::Errorf("sql: expected {} arguments, got {}", next_arg, args.size()));
    }
    return result;
  }

  base::Result<std::unique_ptr<DriverRows>> Query(const base::Context& ctx, std::string_view query,
                                                  std::span<const Value> args) override {
    if (auto err = ctx.Err()) return base::Err(*err);
    base::CancelHook hook = Watch(ctx);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = Prepare(ctx, query, &stmt, &tail);
    if (rc != SQLITE_OK) return base::Err(Failure(ctx, rc));
    // Text holding only whitespace or comments prepares to a null statement, which is an error for
    // a query.
    if (stmt == nullptr) return base::Err("sql: query holds no statement");
    base::ScopeExit finalize([stmt] { sqlite3_finalize(stmt); });
    std::string_view rest = query.substr(static_cast<std::size_t>(tail - query.data()));
    // Only whitespace or a single trailing semicolon may follow the statement.
    if (!base::TrimSpace(rest).empty() && base::TrimSpace(rest) != ";") {
      return base::Err("sql: a query takes one statement");
    }
    int n = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(n) != args.size()) {
      return base::Err(base::Errorf("sql: expected {} arguments, got {}", n, args.size()));
    }
    for (int i = 1; i <= n; ++i) {
      if (auto st = Bind(db_, stmt, i, args[static_cast<std::size_t>(i - 1)]); !st) return base::Err(st.error());
    }
    // Ownership of the statement passes to SQLiteRows, and the hook moves with it, so cancellation
    // keeps working while the caller iterates.
    finalize.Dismiss();
    return std::unique_ptr<DriverRows>(std::make_unique<SQLiteRows>(db_, stmt, busy_, std::move(hook)));
  }

  bool IsValid() const override { return db_ != nullptr; }

  base::Status Close() override {
    if (db_ == nullptr) return {};
    // db_ is cleared even when closing fails, so IsValid reports false and the destructor does not
    // close the handle again.
    int rc = sqlite3_close_v2(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) return base::Err(base::Error(sqlite3_errstr(rc)));
    return {};
  }

 private:
  int Prepare(const base::Context& ctx, std::string_view sql, sqlite3_stmt** stmt, const char** tail) {
    // Preparing can also hit a shared-cache table lock, so it is retried within the same busy
    // budget.
    return RetryLocked(ctx, busy_, [&] {
      return sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), stmt, tail);
    });
  }
  base::Error Failure(const base::Context& ctx, int rc) {
    if (auto err = ctx.Err(); err && EndedByCancel(rc)) return *err;
    return SQLiteError(db_, rc);
  }
  // Interrupts this connection's statement when ctx ends, for as long as the
  // returned hook lives.
  base::CancelHook Watch(const base::Context& ctx) {
    // The same Interrupt is reused for every call, so it is cleared first. Otherwise an earlier
    // call's cancellation would abort this call at the first progress check.
    cancelled_->cancelled.store(false);
    return ctx.OnCancel([db = db_, flag = cancelled_] {
      flag->Cancel();
      sqlite3_interrupt(db);
    });
  }
  // Called every 1000 virtual-machine instructions. A non-zero return aborts the running statement
  // with SQLITE_INTERRUPT.
  static int Interrupted(void* flag) { return static_cast<Interrupt*>(flag)->cancelled.load() ? 1 : 0; }

  sqlite3* db_;
  std::chrono::milliseconds busy_;
  std::shared_ptr<Interrupt> cancelled_ = std::make_shared<Interrupt>();
  std::unique_ptr<BusyWait> busy_wait_;  // the busy handler's, for as long as db_ lives
};

class SQLiteConnector final : public Connector {
 public:
  explicit SQLiteConnector(SQLiteConfig cfg) : cfg_(std::move(cfg)) {}

  base::Result<std::unique_ptr<DriverConn>> Connect(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Err(*err);
    // A read-only open never creates the file. FULLMUTEX puts the handle in serialized mode.
    int flags = (cfg_.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                SQLITE_OPEN_FULLMUTEX | (cfg_.uri ? SQLITE_OPEN_URI : 0);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(cfg_.filename.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      // The message comes from the handle when SQLite allocated one, and otherwise from the code.
      // The handle is closed in either case.
      base::Error err = base::Errorf("open {}: {}", FileOf(cfg_), db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return base::Err(err);
    }
    if (cfg_.read_only) {
      // A file that is only read must already be a database: SQLite reads an
      // empty file (a wrong path, a failed copy) as one without tables.
      const char* file = sqlite3_db_filename(db, "main");
      // An empty name, as for a temporary or in-memory database, skips the header check.
      if (std::string why = file != nullptr && *file != '\0' ? SQLiteFileProblem(file) : ""; !why.empty()) {
        sqlite3_close_v2(db);
        return base::Err(base::Errorf("open {}: the file {}", FileOf(cfg_), why));
      }
    }
    auto conn = std::make_unique<SQLiteConn>(db, cfg_.busy_timeout);
    if (!cfg_.journal_mode.empty() && !cfg_.read_only) {
      if (auto r = conn->Exec(ctx, "PRAGMA journal_mode=" + cfg_.journal_mode, {}); !r) {
        return base::Err(base::Wrapf(r.error(), "failed to set journal mode"));
      }
    }
    if (cfg_.foreign_keys) {
      if (auto r = conn->Exec(ctx, *cfg_.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF", {}); !r) {
        return base::Err(base::Wrapf(r.error(), "failed to set foreign keys"));
      }
    }
    return std::unique_ptr<DriverConn>(std::move(conn));
  }

  std::string DriverName() const override { return "sqlite3"; }

 private:
  SQLiteConfig cfg_;
};

class SQLiteDriver final : public Driver {
 public:
  base::Result<std::shared_ptr<Connector>> OpenConnector(std::string_view dsn) override {
    auto cfg = ParseSQLiteDSN(dsn);
    if (!cfg) return base::Err(cfg.error());
    return NewSQLiteConnector(std::move(*cfg));
  }
};

}  // namespace

std::string SQLiteFileProblem(const std::string& path) {
  // c_str() would stop at the NUL, so stat would look at a different path.
  if (path.find('\0') != std::string::npos) return "holds a NUL character";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "does not exist" : std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a folder";
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("cannot be read: {}", std::strerror(errno));
  static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
  char head[sizeof kHeader] = {};
  in.read(head, sizeof head);
  // A short file fails the byte count. For example, an empty file reads 0 of the 16 bytes.
  if (in.gcount() != static_cast<std::streamsize>(sizeof head) || std::memcmp(head, kHeader, sizeof head) != 0)
    return "is not an SQLite database (it does not begin with the SQLite header)";
  return "";
}

std::shared_ptr<Connector> NewSQLiteConnector(SQLiteConfig cfg) {
  return std::make_shared<SQLiteConnector>(std::move(cfg));
}

std::shared_ptr<Driver> NewSQLiteDriver() { return std::make_shared<SQLiteDriver>(); }

}  // namespace orvane::platform::sql

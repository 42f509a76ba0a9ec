/*
 * Implements a pooled database handle over a driver's Connector. Pool keeps idle connections with
 * the newest last and counts open and lent connections against max_open_. It queues Waiters that
 * receive either a released connection or a slot to open one, and closes driver connections only
 * after mu_ is released. Acquire lends a PooledConn, whose destructor returns the Conn through
 * Release. WithConn retries operations that fail with a retryable BadConnection, the last time on
 * a fresh connection. Rows and Session hold the PooledConn through a shared_ptr, so a connection
 * stays lent until its result set is closed.
 */
#include "pkg/platform/sql/db.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace orvane::platform::sql {

// Each error is built once, on first call, and returned by reference.
const base::Error& ErrDBClosed() {
  static const base::Error e("sql: database is closed");
  return e;
}
const base::Error& ErrNoRows() {
  static const base::Error e("sql: no rows in result set");
  return e;
}
const base::Error& ErrRowsClosed() {
  static const base::Error e("sql: rows are closed");
  return e;
}

namespace internal {

base::Status CheckColumnCount(std::size_t columns, std::size_t dests) {
  if (columns != dests) {
    return base::Err(base::Errorf("sql: expected {} destination arguments in Scan, not {}", columns, dests));
  }
  return {};
}

// For columns {"id", "name"} and i = 1, the message names column 1 ("name"). An index past the end
// names "".
base::Error ColumnError(const std::vector<std::string>& columns, std::size_t i, const base::Error& cause) {
  return base::Wrapf(cause, "failed to scan column {} (\"{}\")", i, i < columns.size() ? columns[i] : "");
}

}  // namespace internal

namespace {

using SteadyClock = std::chrono::steady_clock;

// A driver connection together with its creation time, taken from the pool's clock for lifetime
// checks, and the session-init generation it has already run; 0 means none.
struct Conn {
  std::unique_ptr<DriverConn> driver;
  SteadyClock::time_point created;
  std::uint64_t init_generation = 0;
};

// Someone waiting for a connection: it is handed one that another caller
// released, or a slot to open a new one, or told that the pool closed.
struct Waiter {
  std::condition_variable_any cv;
  std::unique_ptr<Conn> conn;
  bool slot = false;
  bool closed = false;
};

// Only the first failure is recorded: once *first_error holds an error it tests false and is left
// alone.
void CloseAll(std::vector<std::unique_ptr<Conn>>& conns, base::Status* first_error = nullptr) {
  for (auto& c : conns) {
    auto st = c->driver->Close();
    if (!st && first_error != nullptr && *first_error) *first_error = st;
  }
  conns.clear();
}

// A connection is broken when the error is a BadConnection or the driver reports the connection
// invalid.
bool IsBroken(const base::Error& err, const DriverConn& conn) {
  return err.As<BadConnection>() != nullptr || !conn.IsValid();
}

}  // namespace

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(std::shared_ptr<Connector> connector) : connector_(std::move(connector)) {}

  // Lent connections keep this Pool alive through their shared_ptr, so by now only idle ones
  // remain to close.
  ~Pool() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
    }
    CloseAll(idle);
  }

  std::string DriverName() const { return connector_->DriverName(); }

  // A connection for one caller; `fresh` skips the idle ones.
  base::Result<std::unique_ptr<PooledConn>> Acquire(const base::Context& ctx, bool fresh);
  void Release(std::unique_ptr<Conn> conn, bool broken);

  // n <= 0 means no limit. Lowering the limit also caps max_idle_: with 2 idle and n = 1,
  // max_idle_ becomes 1 and the oldest idle connection is closed. Raising it lets queued waiters
  // open connections.
  void SetMaxOpen(int n) {
    std::vector<std::unique_ptr<Conn>> surplus;
    {
      std::lock_guard lk(mu_);
      max_open_ = n;
      if (n > 0 && max_idle_ > n) max_idle_ = n;
      TrimIdleLocked(surplus);
      GrantSlotsLocked();
    }
    CloseAll(surplus);
  }
  void SetMaxIdle(int n) {
    std::vector<std::unique_ptr<Conn>> surplus;
    {
      std::lock_guard lk(mu_);
      // A negative value keeps no idle connections, the same as 0.
      max_idle_ = n <= 0 ? 0 : n;
      if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
      TrimIdleLocked(surplus);
    }
    CloseAll(surplus);
  }
  void SetLifetime(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    lifetime_ = d;
  }
  void SetClock(PoolClock now) {
    std::lock_guard lk(mu_);
    now_ = now ? std::move(now) : PoolClock(&SteadyClock::now);
  }
  void SetSessionInit(std::vector<std::string> statements) {
    std::lock_guard lk(mu_);
    session_init_ = std::move(statements);
    // Bumping the generation makes each connection run the new statements on its next Acquire,
    // because its stored generation no longer matches.
    ++init_generation_;
  }

  // Calling it again does nothing. Idle connections are closed and uncounted, and waiters are
  // woken with closed set. Lent connections stay counted until Release sees closed_ and closes
  // them. Returns the first close failure.
  base::Status Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
      for (Waiter* w : waiters_) {
        w->closed = true;
        w->cv.notify_one();
      }
      waiters_.clear();
    }
    base::Status st;
    CloseAll(idle, &st);
    return st;
  }

  bool IsOpen() const {
    std::lock_guard lk(mu_);
    return !closed_;
  }

  PoolStats Stats() const {
    std::lock_guard lk(mu_);
    return PoolStats{open_, in_use_, static_cast<int>(idle_.size()), waits_};
  }

 private:
  bool ExpiredLocked(const Conn& c, SteadyClock::time_point now) const {
    // A lifetime of zero or less never expires. With 30s, a connection created at t has expired at
    // t+30s, since the test is >=.
    return lifetime_.count() > 0 && now - c.created >= lifetime_;
  }
  void TrimIdleLocked(std::vector<std::unique_ptr<Conn>>& out) {
    while (static_cast<int>(idle_.size()) > max_idle_) {
      // The front is the least recently used, because idle_ is pushed at the back.
      out.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }
  // Lets waiters open connections while there is room under the limit.
  void GrantSlotsLocked() {
    // Waiters are served first in, first out. Each grant is counted in open_ here, which is why
    // Acquire does not count it again.
    while (!waiters_.empty() && (max_open_ <= 0 || open_ < max_open_)) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->slot = true;
      ++open_;
      w->cv.notify_one();
    }
  }
  base::Status RunSessionInit(const base::Context& ctx, Conn& c, const std::vector<std::string>& statements,
                              std::uint64_t generation) {
    for (const auto& s : statements) {
      auto r = c.driver->Exec(ctx, s, {});
      if (!r) return base::Err(base::Wrapf(r.error(), "failed to prepare connection"));
    }
    // The generation is recorded only when every statement succeeded.
    c.init_generation = generation;
    return {};
  }

  std::shared_ptr<Connector> connector_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
  std::deque<Waiter*> waiters_;
  // Counts connections open or being opened, including slots granted to waiters.
  int open_ = 0;
  int in_use_ = 0;
  int max_open_ = 0;
  int max_idle_ = 2;
  std::chrono::nanoseconds lifetime_{0};
  PoolClock now_ = &SteadyClock::now;  // what connections' ages are measured by
  bool closed_ = false;
  // How many times Acquire had to queue for a connection.
  std::int64_t waits_ = 0;
  std::vector<std::string> session_init_;
  std::uint64_t init_generation_ = 0;
};

// A connection lent to one caller; goes back to the pool when destroyed.
class PooledConn {
 public:
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, bool reused)
      : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused) {}
  // broken_ decides whether Release closes the connection or keeps it.
  ~PooledConn() { pool_->Release(std::move(conn_), broken_); }
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;

  DriverConn& driver() { return *conn_->driver; }
  Conn& entry() { return *conn_; }
  // True for a connection taken from idle or handed over by a releaser; false for a newly opened
  // one.
  bool reused() const { return reused_; }
  void MarkBroken() { broken_ = true; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool reused_;
  bool broken_ = false;
};

base::Result<std::unique_ptr<PooledConn>> Pool::Acquire(const base::Context& ctx, bool fresh) {
  // Checks the context and closed_ first. Then it takes the newest idle connection, dropping
  // expired or invalid ones along the way. With no usable idle connection it reserves a slot if
  // under the limit, or else waits. open_ rises under the lock before connecting, so concurrent
  // callers cannot exceed max_open_.
  if (auto err = ctx.Err()) return base::Err(*err);
  std::unique_lock lk(mu_);
  if (closed_) return base::Err(ErrDBClosed());
  std::vector<std::unique_ptr<Conn>> stale;
  std::unique_ptr<Conn> conn;
  bool open_new = false;
  auto now = now_();
  while (!fresh && !idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (ExpiredLocked(*c, now) || !c->driver->IsValid()) {
      stale.push_back(std::move(c));
      --open_;
      continue;
    }
    conn = std::move(c);
    break;
  }
  // Discarding stale connections freed room, which queued waiters may now use.
  if (!stale.empty()) GrantSlotsLocked();
  if (!conn) {
    if (max_open_ <= 0 || open_ < max_open_) {
      ++open_;
      open_new = true;
    } else {
      ++waits_;
      Waiter w;
      waiters_.push_back(&w);
      // The Waiter lives on this stack frame, so it must leave waiters_ before this returns.
      if (!ctx.Wait(w.cv, lk, [&] { return w.conn || w.slot || w.closed; })) {
        std::erase(waiters_, &w);
        lk.unlock();
        CloseAll(stale);
        return base::Err(*ctx.Err());
      }
      if (w.closed) {
        lk.unlock();
        CloseAll(stale);
        return base::Err(ErrDBClosed());
      }
      if (w.conn) {
        conn = std::move(w.conn);
      } else {
        open_new = true;  // the slot was counted by whoever granted it
      }
    }
  }
  ++in_use_;
  // Copied under the lock, so a setter running during Connect cannot mix old and new settings.
  std::vector<std::string> init = session_init_;
  std::uint64_t generation = init_generation_;
  PoolClock clock = now_;
  lk.unlock();
  CloseAll(stale);

  bool reused = !open_new;
  if (open_new) {
    auto driver = connector_->Connect(ctx);
    if (!driver) {
      // Undoes the counts taken above and passes the freed slot to a waiter.
      std::lock_guard relock(mu_);
      --open_;
      --in_use_;
      GrantSlotsLocked();
      return base::Err(driver.error());
    }
    conn = std::make_unique<Conn>(Conn{std::move(*driver), clock(), 0});
  }
  auto pooled = std::make_unique<PooledConn>(shared_from_this(), std::move(conn), reused);
  // A new connection starts at generation 0, so it runs the statements when
  // there are any; so does an idle one that predates the latest change.
  if (pooled->entry().init_generation != generation) {
    if (auto st = RunSessionInit(ctx, pooled->entry(), init, generation); !st) {
      // When `pooled` is destroyed on return, the broken mark makes Release close the connection
      // and uncount it.
      pooled->MarkBroken();
      return base::Err(st.error());
    }
  }
  return pooled;
}

void Pool::Release(std::unique_ptr<Conn> conn, bool broken) {
  std::vector<std::unique_ptr<Conn>> to_close;
  {
    std::lock_guard lk(mu_);
    --in_use_;
    // In order: a connection that cannot be reused is closed, then the oldest waiter is served
    // (open_ unchanged, since the connection stays counted), then idle_ is filled if there is
    // room, and otherwise the connection is closed.
    if (broken || closed_ || ExpiredLocked(*conn, now_()) || !conn->driver->IsValid()) {
      --open_;
      to_close.push_back(std::move(conn));
      GrantSlotsLocked();
    } else if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(conn);
      w->cv.notify_one();
    } else if (static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      to_close.push_back(std::move(conn));
    }
  }
  CloseAll(to_close);
}

namespace {

// Runs op on a pooled connection. A statement that never reached the server
// because an idle connection had died is tried again, the last time on a new
// connection.
template <class T, class Op>
base::Result<T> WithConn(const std::shared_ptr<Pool>& pool, const base::Context& ctx, Op op) {
  if (!pool) return base::Err(ErrDBClosed());
  constexpr int kAttempts = 3;
  for (int attempt = 0;; ++attempt) {
    // Attempts 0 and 1 may reuse idle connections; attempt 2 opens a fresh one.
    auto conn = pool->Acquire(ctx, attempt == kAttempts - 1);
    if (!conn) return base::Err(conn.error());
    // op takes ownership, so the connection goes back to the pool before the next Acquire unless
    // op moved it into a Rows.
    base::Result<T> r = op(std::move(*conn));
    if (r) return r;
    const auto* bad = r.error().template As<BadConnection>();
    // A retry needs a BadConnection with retry set, an attempt left and a context that is not
    // done; anything else is returned as is.
    if (bad == nullptr || !bad->retry || attempt == kAttempts - 1 || ctx.Done()) return r;
  }
}

}  // namespace

Rows::Rows(base::Context ctx, std::shared_ptr<PooledConn> conn, std::unique_ptr<DriverRows> rows)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), rows_(std::move(rows)), columns_(rows_->Columns()) {}

Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    (void)Close();
    ctx_ = std::move(other.ctx_);
    conn_ = std::move(other.conn_);
    rows_ = std::move(other.rows_);
    columns_ = std::move(other.columns_);
    row_ = std::move(other.row_);
    err_ = std::move(other.err_);
    on_row_ = other.on_row_;
    closed_ = other.closed_;
    rows_read_ = other.rows_read_;
  }
  return *this;
}

Rows::~Rows() { (void)Close(); }

base::Result<std::vector<std::string>> Rows::Columns() const {
  if (closed_) return base::Err(ErrRowsClosed());
  return columns_;
}

bool Rows::Next() {
  // Cleared first so that a Scan after a false Next fails.
  on_row_ = false;
  if (closed_) return false;
  auto r = rows_->Next(ctx_, row_);
  if (!r) {
    err_ = r.error();
    // On a read error, the connection is marked broken only when IsBroken says so.
    Release(IsBroken(r.error(), conn_->driver()));
    return false;
  }
  if (!*r) {
    // Reaching the end closes normally. A close failure is kept only when no earlier error was
    // recorded.
    if (auto st = Close(); !st && !err_) err_ = st.error();
    return false;
  }
  on_row_ = true;
  ++rows_read_;
  return true;
}

base::Status Rows::CheckRow() const {
  if (closed_) return base::Err(ErrRowsClosed());
  if (!on_row_) return base::Err("sql: Scan called without calling Next");
  return {};
}

base::Status Rows::ScanValues(std::vector<Value>& out) const {
  if (auto st = CheckRow(); !st) return st;
  out = row_;
  return {};
}

base::Status Rows::ScanMap(std::map<std::string, Value>& out) const {
  if (auto st = CheckRow(); !st) return st;
  out.clear();
  // Columns are paired with values up to the shorter list. A duplicate column name keeps the later
  // value.
  for (std::size_t i = 0; i < columns_.size() && i < row_.size(); ++i) out[columns_[i]] = row_[i];
  return {};
}

void Rows::Release(bool broken) {
  if (closed_) return;
  closed_ = true;
  on_row_ = false;
  if (rows_) {
    if (!broken) {
      // Even when the caller did not report the connection broken, a failed close of the rows
      // counts as broken.
      if (auto st = rows_->Close(); !st) broken = true;
    }
    rows_.reset();
  }
  if (conn_) {
    if (broken) conn_->MarkBroken();
    conn_.reset();
  }
}

base::Status Rows::Close() {
  if (closed_ || !rows_) {
    closed_ = true;
    return {};
  }
  closed_ = true;
  on_row_ = false;
  base::Status st = rows_->Close();
  rows_.reset();
  // A connection is kept for reuse only when the rows closed cleanly and the driver still reports
  // it valid.
  if (!st || !conn_->driver().IsValid()) conn_->MarkBroken();
  conn_.reset();
  return st;
}

DB::DB() = default;

base::Result<DB> DB::Open(const base::Context& ctx, std::string_view driver, std::string_view dsn) {
  auto d = LookupDriver(driver);
  if (!d) return base::Err(d.error());
  auto connector = (*d)->OpenConnector(dsn);
  if (!connector) return base::Err(connector.error());
  return Open(ctx, std::move(*connector));
}

base::Result<DB> DB::Open(const base::Context& ctx, std::shared_ptr<Connector> connector) {
  DB db(std::make_shared<Pool>(std::move(connector)));
  // The ping opens the first connection, so a bad address or credentials fail here and the pool is
  // closed.
  if (auto st = db.Ping(ctx); !st) {
    (void)db.Close();
    return base::Err(st.error());
  }
  return db;
}

base::Status DB::Ping(const base::Context& ctx) const {
  auto r = WithConn<bool>(pool_, ctx, [&](std::unique_ptr<PooledConn> conn) -> base::Result<bool> {
    auto st = conn->driver().Ping(ctx);
    if (!st) {
      if (IsBroken(st.error(), conn->driver())) conn->MarkBroken();
      return base::Err(st.error());
    }
    return true;
  });
  if (!r) return base::Err(r.error());
  return {};
}

void DB::SetMaxOpenConns(int n) const {
  // A DB without a pool, such as a default-constructed one, ignores settings.
  if (pool_) pool_->SetMaxOpen(n);
}
void DB::SetMaxIdleConns(int n) const {
  if (pool_) pool_->SetMaxIdle(n);
}
void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) const {
  if (pool_) pool_->SetLifetime(d);
}
void DB::SetClock(PoolClock now) const {
  if (pool_) pool_->SetClock(std::move(now));
}
void DB::SetSessionInit(std::vector<std::string> statements) const {
  if (pool_) pool_->SetSessionInit(std::move(statements));
}

base::Result<ExecResult> DB::Exec(const base::Context& ctx, std::string_view query,
                                  const std::vector<Value>& args) const {
  return WithConn<ExecResult>(pool_, ctx, [&](std::unique_ptr<PooledConn> conn) -> base::Result<ExecResult> {
    auto r = conn->driver().Exec(ctx, query, args);
    if (!r && IsBroken(r.error(), conn->driver())) conn->MarkBroken();
    return r;
  });
}

base::Result<Rows> DB::Query(const base::Context& ctx, std::string_view query, const std::vector<Value>& args) const {
  return WithConn<Rows>(pool_, ctx, [&](std::unique_ptr<PooledConn> conn) -> base::Result<Rows> {
    auto r = conn->driver().Query(ctx, query, args);
    if (!r) {
      if (IsBroken(r.error(), conn->driver())) conn->MarkBroken();
      return base::Err(r.error());
    }
    // Converting to a shared_ptr keeps the connection lent until the Rows is closed.
    return Rows(ctx, std::move(conn), std::move(*r));
  });
}

Row DB::QueryRow(const base::Context& ctx, std::string_view query, const std::vector<Value>& args) const {
  return Row::First(Query(ctx, query, args));
}

base::Result<Session> DB::OpenSession(const base::Context& ctx) const {
  if (!pool_) return base::Err(ErrDBClosed());
  for (int attempt = 0;; ++attempt) {
    // The first attempt may reuse an idle connection; later attempts ask for a fresh one. A reused
    // connection is pinged, and a ping failing as broken tries again, while any other failure is
    // returned.
    auto conn = pool_->Acquire(ctx, attempt > 0);
    if (!conn) return base::Err(conn.error());
    if (!(*conn)->reused()) return Session(std::shared_ptr<PooledConn>(std::move(*conn)));
    // An idle connection may have been closed by the server meanwhile; a
    // statement of the session would then fail instead of being retried.
    auto st = (*conn)->driver().Ping(ctx);
    if (st) return Session(std::shared_ptr<PooledConn>(std::move(*conn)));
    (*conn)->MarkBroken();
    if (!IsBroken(st.error(), (*conn)->driver()) || ctx.Done()) return base::Err(st.error());
  }
}

base::Result<PooledConn*> Session::Ready() const {
  if (!conn_) return base::Err(ErrDBClosed());
  // Any open Rows holds a second reference to the same connection, which carries one statement at
  // a time.
  if (conn_.use_count() > 1) return base::Err("sql: the rows of the session's last statement are still open");
  return conn_.get();
}

base::Result<ExecResult> Session::Exec(const base::Context& ctx, std::string_view query,
                                       const std::vector<Value>& args) const {
  auto conn = Ready();
  if (!conn) return base::Err(conn.error());
  auto r = (*conn)->driver().Exec(ctx, query, args);
  if (!r && IsBroken(r.error(), (*conn)->driver())) (*conn)->MarkBroken();
  return r;
}

base::Result<Rows> Session::Query(const base::Context& ctx, std::string_view query,
                                  const std::vector<Value>& args) const {
  auto conn = Ready();
  if (!conn) return base::Err(conn.error());
  auto r = (*conn)->driver().Query(ctx, query, args);
  if (!r) {
    if (IsBroken(r.error(), (*conn)->driver())) (*conn)->MarkBroken();
    return base::Err(r.error());
  }
  return Rows(ctx, conn_, std::move(*r));
}

Row Session::QueryRow(const base::Context& ctx, std::string_view query, const std::vector<Value>& args) const {
  return Row::First(Query(ctx, query, args));
}

void Session::Discard() {
  // The connection is closed instead of pooled. If Rows still hold it, the close happens when they
  // release it.
  if (conn_) conn_->MarkBroken();
  conn_.reset();
}

Row Row::First(base::Result<Rows> rows) {
  Row row;
  // A failed query becomes the row's error. An empty result gives the driver's error, or ErrNoRows
  // when there was none.
  if (!rows) {
    row.err_ = rows.error();
    return row;
  }
  if (rows->Next()) {
    row.columns_ = rows->columns_;
    row.values_ = rows->Values();
    // Reading on to the end of a one-row result lets drivers that stream
    // keep their session; a longer result is closed early.
    (void)rows->Next();
  } else {
    row.err_ = rows->Err() ? *rows->Err() : ErrNoRows();
  }
  // A close failure is reported only when nothing else failed.
  if (auto st = rows->Close(); !st && !row.err_) row.err_ = st.error();
  return row;
}

base::Status DB::Close() const {
  if (!pool_) return {};
  return pool_->Close();
}

bool DB::IsOpen() const { return pool_ && pool_->IsOpen(); }

std::string DB::DriverName() const { return pool_ ? pool_->DriverName() : std::string(); }

// A DB without a pool reports zeroed statistics.
PoolStats DB::Stats() const { return pool_ ? pool_->Stats() : PoolStats{}; }

}  // namespace orvane::platform::sql

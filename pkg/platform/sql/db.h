// A pooled database handle over a driver. Copies of a DB share one pool; the
// pool opens connections on demand up to a limit, keeps some idle, replaces
// them after their lifetime, and makes callers wait (as long as their Context
// allows) when every connection is busy. Safe to use from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/sql/driver.h"
#include "pkg/platform/sql/value.h"

namespace orvane::platform::sql {

const base::Error& ErrDBClosed();  // "sql: database is closed"
const base::Error& ErrNoRows();    // "sql: no rows in result set"
const base::Error& ErrRowsClosed(); // "sql: rows are closed"

// The pool's steady clock.
using PoolClock = std::function<std::chrono::steady_clock::time_point()>;

struct PoolStats {
  int open = 0;     // connections open, busy or idle
  int in_use = 0;
  int idle = 0;
  std::int64_t waits = 0;  // times a caller waited for a connection
};

class Pool;
class PooledConn;

namespace internal {
base::Status CheckColumnCount(std::size_t columns, std::size_t dests);
base::Error ColumnError(const std::vector<std::string>& columns, std::size_t i, const base::Error& cause);
template <class... T>
base::Status ScanInto(const std::vector<std::string>& columns, const std::vector<Value>& values, T&... dests) {
  if (auto st = CheckColumnCount(values.size(), sizeof...(T)); !st) return st;
  std::size_t i = 0;
  base::Status st;
  auto one = [&](auto& dest) {
    if (!st) return;
    if (auto r = Convert(values[i], dest); !r) st = base::Err(ColumnError(columns, i, r.error()));
    ++i;
  };
  (one(dests), ...);
  return st;
}
}  // namespace internal

// The rows of one query. Holds its connection until closed, read to the end
// or destroyed. Not for use by two threads at once.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Column names in result order; ErrRowsClosed once closed.
  base::Result<std::vector<std::string>> Columns() const;
  // Advances to the next row; false at the end or on failure (see Err).
  bool Next();
  // What ended the iteration early, if anything.
  const std::optional<base::Error>& Err() const { return err_; }
  // The current row's values, valid until the next call of Next.
  const std::vector<Value>& Values() const { return row_; }
  // How many rows Next has given so far; kept after the rows are closed.
  std::uint64_t RowsRead() const { return rows_read_; }

  // Copies the current row into variables, one per column in order.
  template <class... T>
  base::Status Scan(T&... dests) const {
    if (auto st = CheckRow(); !st) return st;
    return internal::ScanInto(columns_, row_, dests...);
  }
  base::Status ScanValues(std::vector<Value>& out) const;
  // Column name to value (a later column of the same name wins).
  base::Status ScanMap(std::map<std::string, Value>& out) const;

  base::Status Close();

 private:
  friend class DB;
  friend class Row;
  friend class Session;
  Rows(base::Context ctx, std::shared_ptr<PooledConn> conn, std::unique_ptr<DriverRows> rows);
  base::Status CheckRow() const;
  void Release(bool broken);

  base::Context ctx_;
  std::shared_ptr<PooledConn> conn_;  // shared with its Session, if any
  std::unique_ptr<DriverRows> rows_;
  std::vector<std::string> columns_;
  std::vector<Value> row_;
  std::optional<base::Error> err_;
  bool on_row_ = false;
  bool closed_ = false;
  std::uint64_t rows_read_ = 0;
};

// The first row of a query, read at once (the rows are closed before the
// Row is returned).
class Row {
 public:
  // ErrNoRows when the query returned none, or the query's error.
  template <class... T>
  base::Status Scan(T&... dests) const {
    if (err_) return base::Err(*err_);
    return internal::ScanInto(columns_, values_, dests...);
  }
  const std::optional<base::Error>& Err() const { return err_; }
  const std::vector<std::string>& Columns() const { return columns_; }
  const std::vector<Value>& Values() const { return values_; }

 private:
  friend class DB;
  friend class Session;
  Row() = default;
  // The first row of the rows, read at once.
  static Row First(base::Result<Rows> rows);
  std::vector<std::string> columns_;
  std::vector<Value> values_;
  std::optional<base::Error> err_;
};

// One connection of a pool kept by one caller, so that several statements
// run in one session (a transaction, session settings). Not for two threads
// at once; the rows of a statement must be closed before the next one runs.
// Closing or destroying it returns the connection to the pool.
class Session {
 public:
  Session() = default;  // not open: every statement fails with ErrDBClosed
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session() = default;

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                const std::vector<Value>& args = {}) const;
  base::Result<Rows> Query(const base::Context& ctx, std::string_view query,
                           const std::vector<Value>& args = {}) const;
  Row QueryRow(const base::Context& ctx, std::string_view query, const std::vector<Value>& args = {}) const;

  bool IsOpen() const { return conn_ != nullptr; }
  // Returns the connection to the pool.
  void Close() { conn_.reset(); }
  // Closes the connection instead, for a session left in a state that no
  // later user may inherit (a transaction that could not be ended).
  void Discard();

 private:
  friend class DB;
  explicit Session(std::shared_ptr<PooledConn> conn) : conn_(std::move(conn)) {}
  base::Result<PooledConn*> Ready() const;
  std::shared_ptr<PooledConn> conn_;
};

class DB {
 public:
  // A handle that is not open: every operation fails with ErrDBClosed.
  DB();
  // Opens the driver's connection text and checks that a connection can be
  // made (the connection stays in the pool).
  static base::Result<DB> Open(const base::Context& ctx, std::string_view driver, std::string_view dsn);
  static base::Result<DB> Open(const base::Context& ctx, std::shared_ptr<Connector> connector);

  base::Status Ping(const base::Context& ctx) const;

  // At most n connections open at once (n <= 0: no limit). Lowers the idle
  // limit to n when it is above.
  void SetMaxOpenConns(int n) const;
  // At most n idle connections kept (n <= 0: none). Default 2.
  void SetMaxIdleConns(int n) const;
  // Connections older than d are closed instead of reused (d <= 0: never).
  void SetConnMaxLifetime(std::chrono::nanoseconds d) const;
  // The clock that connections' ages are measured by (the steady clock's;
  // nullptr restores it). Tests hand in one that moves only when told.
  void SetClock(PoolClock now) const;
  // Statements that every connection runs once before its next use: new
  // connections and those already open alike (e.g. "PRAGMA foreign_keys=ON").
  void SetSessionInit(std::vector<std::string> statements) const;

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                const std::vector<Value>& args = {}) const;
  base::Result<Rows> Query(const base::Context& ctx, std::string_view query,
                           const std::vector<Value>& args = {}) const;
  Row QueryRow(const base::Context& ctx, std::string_view query, const std::vector<Value>& args = {}) const;
  // A connection of the pool for a session of statements; an idle one is
  // checked first, and replaced by a new one when it has died.
  base::Result<Session> OpenSession(const base::Context& ctx) const;

  // Closes idle connections and refuses new work; busy connections close
  // when they are released. Returns the first error of closing.
  base::Status Close() const;
  bool IsOpen() const;

  std::string DriverName() const;
  PoolStats Stats() const;

 private:
  explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

// Reading rows into records by column name:
//   const sql::RecordMap<UserRow> kUser{sql::Field("id", &UserRow::id), sql::Field("name", &UserRow::name)};
//   auto users = sql::ReadAll(rows, kUser);
// Every result column must have a field (a misspelt name fails loudly);
// fields without a column keep their value.
template <class T>
struct FieldBinding {
  std::string column;
  std::function<base::Status(T&, const Value&)> assign;
};

template <class T, class M>
FieldBinding<T> Field(std::string column, M T::*member) {
  return FieldBinding<T>{std::move(column), [member](T& rec, const Value& v) { return Convert(v, rec.*member); }};
}

template <class T>
using RecordMap = std::vector<FieldBinding<T>>;

// Fills rec from the current row.
template <class T>
base::Status ScanRecord(const Rows& rows, const RecordMap<T>& map, T& rec) {
  auto cols = rows.Columns();
  if (!cols) return base::Err(cols.error());
  const auto& values = rows.Values();
  for (std::size_t i = 0; i < cols->size(); ++i) {
    const FieldBinding<T>* f = nullptr;
    for (const auto& b : map) {
      if (b.column == (*cols)[i]) {
        f = &b;
        break;
      }
    }
    if (f == nullptr) return base::Err(base::Errorf("missing destination for column \"{}\"", (*cols)[i]));
    if (auto st = f->assign(rec, values[i]); !st) {
      return base::Err(base::Wrapf(st.error(), "failed to scan column \"{}\"", (*cols)[i]));
    }
  }
  return {};
}

// Every remaining row, then closes the rows.
template <class T>
base::Result<std::vector<T>> ReadAll(Rows& rows, const RecordMap<T>& map) {
  std::vector<T> out;
  while (rows.Next()) {
    T rec{};
    if (auto st = ScanRecord(rows, map, rec); !st) {
      (void)rows.Close();
      return base::Err(st.error());
    }
    out.push_back(std::move(rec));
  }
  if (rows.Err()) return base::Err(*rows.Err());
  if (auto st = rows.Close(); !st) return base::Err(st.error());
  return out;
}

// The next row, or nothing when there is none; then closes the rows.
template <class T>
base::Result<std::optional<T>> ReadOne(Rows& rows, const RecordMap<T>& map) {
  std::optional<T> out;
  if (rows.Next()) {
    T rec{};
    if (auto st = ScanRecord(rows, map, rec); !st) {
      (void)rows.Close();
      return base::Err(st.error());
    }
    out = std::move(rec);
  }
  if (rows.Err()) return base::Err(*rows.Err());
  if (auto st = rows.Close(); !st) return base::Err(st.error());
  return out;
}

}  // namespace orvane::platform::sql

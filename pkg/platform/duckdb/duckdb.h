// A small owning layer over the embedded analytical engine: a database, its
// connections, prepared statements, results read chunk by chunk, appenders
// and interruption. Statements take a Context; cancelling it interrupts the
// statement that is running.
//
// A connection serves one statement at a time: callers that share one across
// threads serialise its use themselves. Interrupt is the exception and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/sql/value.h"

namespace orvane::platform::duckdb {

// Values as the engine delivers and takes them.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
// An exact number that no machine type holds: decimals and 128-bit integers,
// as decimal text ("-12.50").
struct Numeric {
  std::string text;
  bool operator==(const Numeric&) const = default;
};
struct Date {
  std::int32_t days = 0;  // since 1970-01-01
  bool operator==(const Date&) const = default;
};
struct Time {
  std::int64_t micros = 0;  // since midnight
  bool operator==(const Time&) const = default;
};
struct Timestamp {
  std::int64_t micros = 0;  // since 1970-01-01 00:00:00
  bool utc = false;         // TIMESTAMP WITH TIME ZONE: an instant
  bool operator==(const Timestamp&) const = default;
};
struct Interval {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t micros = 0;
  bool operator==(const Interval&) const = default;
};

// std::monostate is NULL; std::string is text.
using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double, std::string, Blob,
                           Numeric, Date, Time, Timestamp, Interval>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// A time of the SQL access layer as the engine stores it: the wall time at
// the offset it was delivered in (a TIMESTAMP without zone), as the CSV
// export shows it.
inline Timestamp WallTimestamp(const sql::Time& t) {
  std::int64_t wall = t.unix_seconds + t.offset_seconds;
  return Timestamp{wall * 1000000 + t.nanos / 1000, false};
}

// The engine's version, as "v1.4.2".
std::string LibraryVersion();

struct Options {
  // Start-up settings given to the engine before it opens, in order
  // (for example {"custom_extension_repository", "http://127.0.0.1:9"}).
  std::vector<std::pair<std::string, std::string>> settings;
};

class Connection;
class Rows;
class Statement;
class Appender;

namespace internal {
struct DatabaseHandle;
struct ConnectionHandle;
struct EngineAccess;  // engine_access.h
}  // namespace internal

class Database {
 public:
  // Opens a database file, or an in-memory one for "" or ":memory:".
  // Unsigned extensions stay refused whatever the options say.
  static base::Result<Database> Open(const std::string& path, const Options& options = {});

  Database() = default;
  // A new connection; it keeps the database open while it lives.
  base::Result<Connection> Connect() const;
  // Lets go of this handle; the engine closes when its last connection has.
  void Close();
  bool is_open() const { return handle_ != nullptr; }

 private:
  std::shared_ptr<internal::DatabaseHandle> handle_;
};

class Connection {
 public:
  Connection() = default;

  // Runs one statement and returns the number of rows it changed.
  base::Result<std::int64_t> Exec(const base::Context& ctx, const std::string& sql,
                                  const std::vector<Value>& params = {});
  // Runs one query; its rows are read through the result.
  base::Result<Rows> Query(const base::Context& ctx, const std::string& sql, const std::vector<Value>& params = {});
  base::Result<Statement> Prepare(const std::string& sql);
  // An appender into an existing table; schema may be empty.
  base::Result<Appender> NewAppender(const std::string& schema, const std::string& table);

  // Interrupts the statement running on this connection, if any. Safe from
  // any thread, also while the statement runs.
  void Interrupt() const;
  void Close();
  bool is_open() const { return handle_ != nullptr; }

 private:
  friend class Database;
  friend class Statement;
  friend struct internal::EngineAccess;
  explicit Connection(std::shared_ptr<internal::ConnectionHandle> h) : handle_(std::move(h)) {}
  std::shared_ptr<internal::ConnectionHandle> handle_;
};

class Statement {
 public:
  Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  std::size_t ParamCount() const;
  // Binds the values to the parameters 1..n, replacing earlier bindings.
  base::Status Bind(const std::vector<Value>& params);
  base::Result<std::int64_t> Exec(const base::Context& ctx);
  base::Result<Rows> Query(const base::Context& ctx);

 private:
  friend class Connection;
  struct Impl;
  explicit Statement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The rows of a finished query, read in order.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  std::size_t ColumnCount() const;
  const std::vector<std::string>& Columns() const;
  // The engine's type name of a column, such as "BIGINT" or "DECIMAL(10,2)".
  std::string ColumnType(std::size_t col) const;
  std::int64_t RowsChanged() const;

  // Moves to the next row; false after the last.
  bool Next();
  // A value of the current row. Nested types (lists, structs, maps, unions,
  // arrays) and bit strings are refused: cast them in the query.
  base::Result<Value> Get(std::size_t col) const;
  // The whole current row.
  base::Result<std::vector<Value>> Row() const;

  struct Impl;  // defined beside the engine calls

 private:
  friend class Connection;
  friend class Statement;
  explicit Rows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fast loading into one table, row by row. Rows reach the table when flushed
// or closed; a failed flush invalidates what was appended since the last one.
class Appender {
 public:
  Appender();
  Appender(Appender&&) noexcept;
  Appender& operator=(Appender&&) noexcept;
  ~Appender();  // closes, dropping the error

  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

  std::size_t ColumnCount() const;
  // Appends one whole row; values are converted to the column types.
  base::Status AppendRow(const std::vector<Value>& row);
  // The same from the SQL access layer's values, taken as they are: texts
  // and bytes are not copied on the way; a time goes into a TIMESTAMP WITH
  // TIME ZONE column as its instant, into any other as WallTimestamp.
  base::Status AppendRow(std::span<const sql::Value> row);
  // The column (from 0) whose value the last failed append refused, or
  // kNoColumn.
  std::size_t FailedColumn() const;
  base::Status Flush();
  base::Status Close();

 private:
  friend class Connection;
  struct Impl;
  explicit Appender(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Text forms used by the tests and the driver (value_text.cpp): "2024-01-31",
// "12:30:00.000001", "2024-01-31 12:30:00" (with "+00" for instants).
std::string FormatDate(Date d);
std::string FormatTime(Time t);
std::string FormatTimestamp(Timestamp t);

}  // namespace orvane::platform::duckdb

// What a database driver implements, and the registry that finds drivers by
// name. The pool (db.h) owns connections and hands each to one caller at a
// time, so a driver connection is never used by two threads at once.
//
// A driver in another folder registers itself once before use:
//   sql::RegisterDriver("duckdb", std::make_shared<MyDriver>());
// "mysql", "postgres" and "sqlite3" are built in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/secret.h"
#include "pkg/platform/sql/value.h"

namespace orvane::platform::sql {

// Attached (WithDetail) to an error after which a connection must not be used
// again. When the statement provably never reached the server, `retry` lets
// the pool run it once more on another connection.
struct BadConnection {
  bool retry = false;
};

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;  // where the database reports one
};

// A result being read, row by row.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Fills `row` (resized to the column count, its values' storage reused)
  // with the next row; false at the end.
  virtual base::Result<bool> Next(const base::Context& ctx, std::vector<Value>& row) = 0;
  // Ends the result early or after the end; the connection is usable after.
  virtual base::Status Close() = 0;
};

// One session with the database.
class DriverConn {
 public:
  virtual ~DriverConn() = default;
  virtual base::Status Ping(const base::Context& ctx) = 0;
  // Runs a statement (several separated by ";" where the driver allows it and
  // no arguments are given). Arguments bind to the driver's placeholders.
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                        std::span<const Value> args) = 0;
  // Starts a query; its rows hold the connection until they are closed.
  virtual base::Result<std::unique_ptr<DriverRows>> Query(const base::Context& ctx, std::string_view query,
                                                          std::span<const Value> args) = 0;
  // False once the session is broken.
  virtual bool IsValid() const = 0;
  // Ends the session; called once, last.
  virtual base::Status Close() = 0;
};

// Opens sessions with fixed settings. Called from several threads at once.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual base::Result<std::unique_ptr<DriverConn>> Connect(const base::Context& ctx) = 0;
  // The registered name of the driver ("mysql", "postgres", ...).
  virtual std::string DriverName() const = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Reads the driver's connection text; connects nothing. Errors never
  // repeat a password from the text.
  virtual base::Result<std::shared_ptr<Connector>> OpenConnector(std::string_view dsn) = 0;
};

// Fails when the name is taken.
base::Status RegisterDriver(std::string name, std::shared_ptr<Driver> driver);
// The driver of that name; "unknown driver \"x\"" otherwise.
base::Result<std::shared_ptr<Driver>> LookupDriver(std::string_view name);
// Registered names, sorted.
std::vector<std::string> Drivers();

// The drivers pass library and server messages through the one secret mask.
using base::MaskSecret;

// How long opening a session with a server may take, from the first packet
// to a session ready for statements (TCP connect, TLS, greeting,
// authentication, session settings), unless the connection text sets a
// limit of its own. Long enough for a loaded server, TLS and slow
// authentication plugins; short enough that a port that accepts and never
// answers fails a job in seconds rather than minutes. Statements are not
// limited: a slow query is not cut short.
inline constexpr std::chrono::seconds kConnectLimit{30};
// The error of a session not opened within its limit.
base::Error ConnectLimitError(std::chrono::seconds limit);

// TCP keepalive of sessions with a server, so that a peer the network lost
// without a reset is noticed after about a minute of silence (probes after
// 30 s idle, 3 of them 10 s apart) rather than after the system's two hours.
// A server that is merely busy answers the probes.
inline constexpr int kKeepAliveIdleSeconds = 30;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;
// Turns it on for a TCP socket; other sockets are left alone.
void SetKeepAlive(int fd);

}  // namespace orvane::platform::sql

// The "mysql" driver over libmariadb, for MySQL and MariaDB servers.
//
// Connection text: [user[:password]@][tcp[(host:port)]|unix(path)]/dbname[?params]
// with the parameters
//   parseTime=true   DATE, DATETIME and TIMESTAMP values become times (else text)
//   loc=Local|UTC    the zone those wall times are read in (default UTC)
//   timeout=10s      connect timeout (ms, s, m or h)
//   tls=true|skip-verify|false
//   charset=utf8mb4  the connection's character set (the default)
// Other parameters are refused. Connecting from separate values
// (MySQLConfig) keeps a character of one from changing another.
//
// Rows stream from the server (mysql_use_result, or unbuffered prepared
// statements when arguments are given, with "?" placeholders). Values by
// column type: integers (unsigned ones as uint64), FLOAT as 32-bit and DOUBLE
// as 64-bit floats, binary strings and BIT as bytes, DECIMAL and TIME as
// text. With parseTime, the zero date is the time 0001-01-01 00:00:00 UTC and
// a date with a zero month or day stays text. LOAD DATA LOCAL is refused.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/sql/driver.h"

namespace orvane::platform::sql {

struct MySQLConfig {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string unix_socket;  // set: connect through it instead of TCP
  std::string database;
  bool parse_time = false;
  bool local_time = false;  // loc=Local
  std::chrono::seconds connect_timeout{0};  // 0: the system's
  std::string tls = "false";                // "true", "skip-verify" or "false"
  std::string charset = "utf8mb4";
  // Connection collation ("utf8mb4_unicode_ci"); empty: the charset's default.
  std::string collation;
  std::chrono::seconds read_timeout{0};   // 0: none
  std::chrono::seconds write_timeout{0};  // 0: none
  unsigned long max_allowed_packet = 0;   // 0: the client's default
  // Authentication plugins the client may answer with; nullopt leaves the
  // client's own choice. Set as soon as a connection text names
  // allowNativePasswords or allowCleartextPasswords.
  std::optional<std::string> auth_plugins;
  // Column names as "table.column" (the table's alias in the query).
  bool columns_with_alias = false;
};

// Errors never repeat the password.
base::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn);

std::shared_ptr<Connector> NewMySQLConnector(MySQLConfig cfg);
std::shared_ptr<Driver> NewMySQLDriver();

}  // namespace orvane::platform::sql

// The connection text of the "mysql" driver and the settings read from it.
//
// Connection text: [user[:password]@][tcp[(host:port)]|unix(path)]/dbname[?params]
// with the parameters
//   parseTime=true   DATE, DATETIME and TIMESTAMP values become times (else
//                    text); the session then runs in UTC (time_zone '+00:00'),
//                    so that a TIMESTAMP is read as the instant stored
//   loc=UTC          UTC (the default), Local or a zone name, URL-escaped
//                    (Europe%2FBerlin): the zone TIMESTAMP instants are shown
//                    in; with a zone name also the zone DATETIME and DATE wall
//                    times are read in. Otherwise those keep their digits at
//                    offset zero (Z), whatever zone the process runs in, and
//                    times sent as values are written as UTC wall times
//   timeout=10s      how long opening a session may take (ms, s, m or h):
//                    connect, TLS, handshake, authentication and charsets;
//                    default kConnectLimit (30s). Statements have no limit
//   tls=true|skip-verify|preferred|false
//                    preferred: TLS when the server offers it, unverified
//   charset=utf8mb4  the connection's character set (the default); a list
//                    (utf8mb4,utf8) is tried in order, the first the server
//                    accepts is used
// and the common parameters that other tools' connection texts of this form
// carry (collation, readTimeout, writeTimeout, maxAllowedPacket, ...).
// Other parameters are refused. Connecting from separate values
// (MySQLConfig) keeps a character of one from changing another.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/platform/sql/timezone.h"

namespace orvane::platform::sql {

struct MySQLConfig {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string unix_socket;  // set: connect through it instead of TCP
  std::string database;
  bool parse_time = false;
  bool local_time = false;  // loc=Local: instants shown in the process's zone
  std::shared_ptr<const TimeZone> zone;  // loc=<zone name>; wins over local_time
  std::chrono::seconds connect_timeout{0};  // 0: kConnectLimit
  std::string tls = "false";  // "true", "skip-verify", "preferred" or "false"
  // One character set, or several separated by commas, tried in order.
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

}  // namespace orvane::platform::sql

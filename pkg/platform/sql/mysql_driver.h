// The "mysql" driver over libmariadb, for MySQL and MariaDB servers; its
// connection text and settings are described in mysql_dsn.h.
//
// A host name is looked up by DefaultResolver within the opening's limit
// and the session opened at its addresses in turn (with tls=true the client
// is given the name too, for the certificate's check).
// Opening a session ends at once when its Context is done, statements and
// streams end when it is (the socket is cut), and TCP sessions use keepalive
// (SetKeepAlive).
//
// Rows stream from the server (mysql_use_result, or unbuffered prepared
// statements when arguments are given, with "?" placeholders). Values by
// column type: integers (unsigned ones as uint64), FLOAT as 32-bit and DOUBLE
// as 64-bit floats, binary strings and BIT as bytes, DECIMAL and TIME as
// text. With parseTime, the zero date is the time 0001-01-01 00:00:00 UTC and
// a date with a zero month or day stays text. LOAD DATA LOCAL is refused.
#pragma once

#include <memory>

#include "pkg/platform/sql/driver.h"
#include "pkg/platform/sql/mysql_dsn.h"

namespace orvane::platform::sql {

std::shared_ptr<Connector> NewMySQLConnector(MySQLConfig cfg);
std::shared_ptr<Driver> NewMySQLDriver();

}  // namespace orvane::platform::sql

// The "postgres" driver over libpq.
//
// Connection text: what libpq reads, a "postgres://" address (each part
// percent-encoded) or "key=value" pairs; libpq's environment variables and
// password file apply as usual. The client encoding is UTF8 unless the
// text names another, or SQL_ASCII for a SQL_ASCII database, whose bytes
// then travel as stored; in a session whose encoding is not UTF8, a text
// value that is not valid UTF-8 is delivered as bytes.
//
// Rows stream in single-row mode. Values by column type: boolean, integers
// (smallint, integer, bigint; oid unsigned), real as 32-bit and double
// precision as 64-bit floats, bytea as bytes, date and timestamp as times in
// UTC, timestamptz as times in the local zone (TZ). Everything else (numeric,
// time of day, interval, uuid, json, arrays, infinite or BC dates) is the
// server's text. Placeholders are $1, $2, ...
//
// Opening a session (the host names' look-up, connect, TLS, authentication,
// session settings) takes at most connect_timeout seconds, else
// kConnectLimit. Host names are looked up by DefaultResolver and the client
// given their addresses as hostaddr (a service file's hosts are left to
// libpq). A done Context ends
// every wait at once and gives the session up; the server ends the statement
// when it finds the session gone (servers from 14 check each second). TCP
// keepalive as SetKeepAlive sets it, unless the connection text sets its own.
#pragma once

#include <memory>

#include "pkg/platform/sql/driver.h"

namespace orvane::platform::sql {

std::shared_ptr<Driver> NewPostgresDriver();

}  // namespace orvane::platform::sql

// The engine's own handle behind a connection, for tests that reach the
// engine's C interface directly (to register a function that reports from
// inside a running statement). The product goes through duckdb.h alone.
#pragma once

#include "pkg/platform/duckdb/capi.h"
#include "pkg/platform/duckdb/duckdb.h"

namespace orvane::platform::duckdb::internal {

struct EngineAccess {
  // Null for a closed connection. Calls on it must not overlap a statement
  // of the connection, as the connection's own do not.
  static duckdb_connection Of(const Connection& c);
};

}  // namespace orvane::platform::duckdb::internal

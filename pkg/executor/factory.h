// The one place where configured kinds, export formats and connection
// settings become sources and destinations. Nothing is connected here.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/core/records.h"
#include "pkg/core/transfer.h"

namespace orvane::executor {

base::Result<std::unique_ptr<core::Source>> CreateSource(const core::DataSourceConfig& cfg);
base::Result<std::unique_ptr<core::Destination>> CreateDestination(const core::DestinationConfig& cfg);

// The PostgreSQL address built from a record's separate fields, for the
// components that take a text (MySQL's fields reach its client as separate
// values): "postgres://user:password@host:port/database?sslmode=mode", each
// value percent-encoded for its place, so that no character of one can
// change another part.
std::string PostgresConnectionString(const core::DataSourceConfig& cfg);

}  // namespace orvane::executor

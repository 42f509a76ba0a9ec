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

// The connection texts built from a record's separate fields, for the
// components that take a text. Each value is written so that no character of
// it can change another part.
// "user:password@tcp(host:port)/database?parseTime=true&loc=Local"
std::string MySQLConnectionString(const core::DataSourceConfig& cfg);
// "postgres://user:password@host:port/database?sslmode=mode", each value
// percent-encoded for its place.
std::string PostgresConnectionString(const core::DataSourceConfig& cfg);

}  // namespace orvane::executor

// The one place where configured kinds, export formats and connection
// settings become sources and destinations. Nothing is connected here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/core/records.h"
#include "pkg/core/transfer.h"
#include "pkg/observability/logger.h"

namespace orvane::executor {

// How the two sides of a run are built; empty members mean CreateSource and
// CreateDestination (tests put seams in between).
struct ComponentFactory {
  std::function<base::Result<std::unique_ptr<core::Source>>(const core::DataSourceConfig&)> source;
  std::function<base::Result<std::unique_ptr<core::Destination>>(const core::DestinationConfig&)> destination;
};

// Both sides of one run.
struct Sides {
  std::unique_ptr<core::Source> source;
  std::unique_ptr<core::Destination> destination;
};

// Builds both sides of a job's run through `make` ("failed to create source:
// ...", "failed to create destination: ...") and wires them for each other:
// a folder source logs to `logger`; a Parquet source going into an S3
// destination is given the bucket's settings, so that the engine writes each
// table into the bucket itself (the source then tells the transfer not to
// upload it again), which the log says with the job's ID. Nothing is
// connected.
base::Result<Sides> CreateSides(const ComponentFactory& make, const core::DataSourceConfig& source,
                                const core::DestinationConfig& destination, const observability::Logger& logger,
                                std::string_view job_id);

// Both refuse first what SourceRefusals / DestinationRefusals name.
base::Result<std::unique_ptr<core::Source>> CreateSource(const core::DataSourceConfig& cfg);
base::Result<std::unique_ptr<core::Destination>> CreateDestination(const core::DestinationConfig& cfg);

// What a run refuses in a record before it builds anything, each in the
// words `config validate` reports it with ("source 'NAME' has ..."), so that
// the two never disagree; empty when the record can be built:
// - a folder (FileSystem) or database file (DuckDB) whose path is relative:
//   a run's working folder is not the one validate or the user sees (the
//   launch agent's is the executable's folder);
// - a region that is no region name, and an access key ID without its
//   secret access key (or the reverse), which a run would only meet as a
//   refusal from the server or as "no credentials".
std::vector<std::string> SourceRefusals(const core::DataSourceConfig& cfg);
std::vector<std::string> DestinationRefusals(const core::DestinationConfig& cfg);

// Why a path is refused as relative ("is not absolute", with a word on "~"),
// or empty when it is absolute.
std::string NotAbsolute(const std::string& path);

// The PostgreSQL address built from a record's separate fields, for the
// components that take a text (MySQL's fields reach its client as separate
// values): "postgres://user:password@host:port/database?sslmode=mode", each
// value percent-encoded for its place, so that no character of one can
// change another part.
std::string PostgresConnectionString(const core::DataSourceConfig& cfg);

}  // namespace orvane::executor

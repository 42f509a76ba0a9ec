// What the user configures: sources, destinations and schedules. Plain values;
// every holder keeps its own copy. Their JSON form is the configuration
// file's: keys are the field names in declaration order, every field written,
// a list never given entries written as null; reading matches keys without
// regard to case, ignores unknown keys and leaves missing ones empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/error.h"
#include "pkg/base/json_writer.h"

namespace orvane::core {

// Source kinds. Other texts are stored as they are; only the factory judges them.
using DataSourceType = std::string;
inline constexpr std::string_view kDataSourceMySQL = "MySQL";
inline constexpr std::string_view kDataSourcePostgreSQL = "PostgreSQL";
inline constexpr std::string_view kDataSourceDuckDB = "DuckDB";  // a database file, opened as SQLite
inline constexpr std::string_view kDataSourceFileSystem = "FileSystem";
inline constexpr std::string_view kDataSourceS3 = "S3";  // can be stored, not run

// Destination kinds; only S3 can be run.
using DestinationType = std::string;
inline constexpr std::string_view kDestinationS3 = "S3";
inline constexpr std::string_view kDestinationMySQL = "MySQL";
inline constexpr std::string_view kDestinationPostgreSQL = "PostgreSQL";
inline constexpr std::string_view kDestinationDuckDB = "DuckDB";
inline constexpr std::string_view kDestinationCloudDB = "CloudDB";

// A list field: nothing (written as null) is told apart from an empty list
// (written as []); both mean "no entries" to every reader.
using StringList = std::optional<std::vector<std::string>>;

struct DataSourceConfig {
  std::string ID;
  std::string Name;
  DataSourceType SourceType;
  std::string Host;      // empty: "localhost"
  std::int64_t Port = 0; // 0: the kind's default port
  std::string Database;
  std::string Username;
  std::string Password;  // secret
  std::string SSLMode;   // PostgreSQL; empty: "disable"
  std::string FilePath;  // the file of a "DuckDB" source
  bool ReadOnly = false;
  std::string Path;      // root of a "FileSystem" source
  StringList IncludePatterns;
  StringList ExcludePatterns;
  bool FollowSymlinks = false;
  std::string AccessKeyID;
  std::string SecretAccessKey;  // secret
  std::string AWSProfile;
  std::string Region;
  std::string BucketName;
  std::string Prefix;
  StringList IncludeTables;  // in export order; none means every table
  StringList ExcludeTables;
  std::string ExportFormat;  // "csv" (also when empty), "json" or "parquet"
  std::string ConnectionString;

  bool operator==(const DataSourceConfig&) const = default;
};

struct DestinationConfig {
  std::string ID;
  std::string Name;
  DestinationType DestType;
  std::string AWSProfile;
  std::string Region;
  std::string BucketName;
  std::string Prefix;
  std::string StorageClass;  // empty: "STANDARD"
  std::string AccessKeyID;
  std::string SecretAccessKey;  // secret
  bool UseAcceleration = false;
  std::int64_t PartSizeMB = 0;
  std::int64_t Concurrency = 0;
  std::int64_t MultipartThresholdMB = 0;
  std::string EndpointURL;
  std::string Host;
  std::int64_t Port = 0;
  std::string Database;
  std::string Username;
  std::string Password;  // secret
  std::string SSLMode;
  std::string FilePath;
  bool ReadOnly = false;
  std::string APIEndpoint;
  std::string APIKey;  // secret
  std::int64_t MaxConnections = 0;
  std::int64_t ConnectionTimeoutSeconds = 0;
  std::int64_t QueryTimeoutSeconds = 0;
  std::string ConnectionString;

  bool operator==(const DestinationConfig&) const = default;
};

struct ScheduleConfig {
  std::string ID;
  std::string Name;
  std::string SourceID;
  std::string DestinationID;
  std::string CronExpression;  // six fields, seconds first, or a descriptor
  bool Enabled = false;
  std::string Mode;  // "initial" (also when empty) or "incremental"

  bool operator==(const ScheduleConfig&) const = default;
};

// Appends the record as one JSON object (compact; indent the whole document
// with base::json::Indent).
void WriteJSON(base::json::Writer& w, const DataSourceConfig& c);
void WriteJSON(base::json::Writer& w, const DestinationConfig& c);
void WriteJSON(base::json::Writer& w, const ScheduleConfig& c);

// Fills a record from a parsed JSON object. A null value leaves its field
// alone; a value of the wrong type is an error naming the field. Parse with
// nlohmann::ordered_json where the document order of keys that differ only in
// case must decide which one wins (the later one does).
base::Status ReadJSON(const nlohmann::json& j, DataSourceConfig& out);
base::Status ReadJSON(const nlohmann::json& j, DestinationConfig& out);
base::Status ReadJSON(const nlohmann::json& j, ScheduleConfig& out);
base::Status ReadJSON(const nlohmann::ordered_json& j, DataSourceConfig& out);
base::Status ReadJSON(const nlohmann::ordered_json& j, DestinationConfig& out);
base::Status ReadJSON(const nlohmann::ordered_json& j, ScheduleConfig& out);

}  // namespace orvane::core

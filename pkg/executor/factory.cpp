#include "pkg/executor/factory.h"

#include <fmt/format.h>

#include "pkg/destinations/s3_destination.h"
#include "pkg/observability/logger.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/sql/mysql_driver.h"
#include "pkg/sources/database_source.h"
#include "pkg/sources/filesystem_source.h"
#include "pkg/sources/parquet/parquet_source.h"

namespace orvane::executor {

namespace {

constexpr int kParquetBatchSize = 100000;
constexpr char kParquetCompression[] = "snappy";

std::string ExportFormat(const core::DataSourceConfig& cfg) {
  return cfg.ExportFormat.empty() ? std::string("csv") : cfg.ExportFormat;
}

std::vector<std::string> Tables(const core::DataSourceConfig& cfg) {
  return cfg.IncludeTables ? *cfg.IncludeTables : std::vector<std::string>{};
}

std::string Host(const core::DataSourceConfig& cfg) { return cfg.Host.empty() ? std::string("localhost") : cfg.Host; }

// A host as the authority of an address: IPv6 literals in brackets, anything
// else percent-encoded (a socket folder path among them).
std::string AddressHost(const std::string& host) {
  if (host.find(':') != std::string::npos && host.find_first_of("[]/") == std::string::npos) return "[" + host + "]";
  return platform::http::PercentEncode(host);
}

// The Parquet source's own lines go to standard error.
std::shared_ptr<sources::Logger> ParquetLog() {
  return std::make_shared<sources::SimpleLogger>(observability::StderrSink());
}

std::unique_ptr<core::Source> Parquet(std::string driver, std::string conn, const core::DataSourceConfig& cfg,
                                      std::string memory_limit = "", int threads = 0) {
  return sources::NewParquetDatabaseSource(std::move(driver), std::move(conn), kParquetBatchSize, Tables(cfg),
                                           kParquetCompression, std::move(memory_limit), threads, ParquetLog());
}

// Tables exported as CSV or JSON: the database export source.
std::unique_ptr<core::Source> Database(std::string driver, std::string conn, const core::DataSourceConfig& cfg) {
  return sources::NewDatabaseSource(std::move(driver), std::move(conn), ExportFormat(cfg), Tables(cfg));
}

// The MySQL connection from the record's fields, handed to the client as
// separate values so that no character of one (an "@" or ":" in the
// password) can change another.
platform::sql::MySQLConfig MySQLFields(const core::DataSourceConfig& cfg) {
  platform::sql::MySQLConfig m;
  m.user = cfg.Username;
  m.password = cfg.Password;
  m.host = Host(cfg);
  m.port = static_cast<int>(cfg.Port == 0 ? 3306 : cfg.Port);
  m.database = cfg.Database;
  m.parse_time = true;
  m.local_time = true;
  return m;
}

// A port from the record's fields: 0 is the kind's default, anything else
// must be a TCP port. Handed on unchecked, a larger number would be cut to
// 16 bits by the client and reach some other server.
base::Status CheckPort(const core::DataSourceConfig& cfg) {
  if (cfg.Port < 0 || cfg.Port > 65535) return base::Err(base::Errorf("invalid port {}", cfg.Port));
  return {};
}

// A record as a refusal names it: its name, else its ID.
std::string Label(const std::string& name, const std::string& id) { return name.empty() ? id : name; }

// Letters, digits, "-" and "_": what regions are named with, at AWS and at
// the S3-compatible stores. The region goes into the request's host name and
// its signature: anything else only comes back as a refused signature.
bool IsRegionName(const std::string& region) {
  if (region.empty() || region.size() > 64) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

}  // namespace

std::string NotAbsolute(const std::string& path) {
  if (path.starts_with("~")) return "is not absolute (\"~\" is not expanded: write the full path)";
  if (!path.starts_with("/")) return "is not absolute";
  return "";
}

std::vector<std::string> SourceRefusals(const core::DataSourceConfig& cfg) {
  std::vector<std::string> out;
  const std::string name = Label(cfg.Name, cfg.ID);
  const std::string& kind = cfg.SourceType;
  if (kind == core::kDataSourceFileSystem) {
    // The tree is read from Path, else from the connection string (a
    // secret: named, not shown).
    const bool by_path = !cfg.Path.empty();
    const std::string& folder = by_path ? cfg.Path : cfg.ConnectionString;
    if (std::string why = folder.empty() ? "" : NotAbsolute(folder); !why.empty()) {
      std::string what = by_path ? fmt::format("path '{}'", cfg.Path) : std::string("a connection string path");
      out.push_back(fmt::format("source '{}' has {}, which {}: the path must be an absolute, readable folder", name,
                                what, why));
    }
  }
  if (kind == core::kDataSourceDuckDB) {
    // A "file:" address is the SQLite client's own form, read as it stands.
    const bool by_path = cfg.ConnectionString.empty();
    const std::string& file = by_path ? cfg.FilePath : cfg.ConnectionString;
    if (std::string why = file.empty() || file.starts_with("file:") ? "" : NotAbsolute(file); !why.empty()) {
      std::string what = by_path ? fmt::format("file path '{}'", cfg.FilePath) : std::string("a connection string path");
      out.push_back(fmt::format("source '{}' has {}, which {}: the path must be an absolute path to the database file",
                                name, what, why));
    }
  }
  return out;
}

std::vector<std::string> DestinationRefusals(const core::DestinationConfig& cfg) {
  std::vector<std::string> out;
  if (cfg.DestType != core::kDestinationS3) return out;
  const std::string name = Label(cfg.Name, cfg.ID);
  if (!cfg.Region.empty() && !IsRegionName(cfg.Region))
    out.push_back(fmt::format("destination '{}' has region '{}', which is no region name (letters, digits and "
                              "hyphens, as in eu-west-1)",
                              name, cfg.Region));
  // Half a key pair would be passed over for whatever the environment or
  // the profile gives: another identity, or "no credentials".
  if (!cfg.AccessKeyID.empty() && cfg.SecretAccessKey.empty())
    out.push_back(fmt::format("destination '{}' has an access key ID but no secret access key: set both, or neither "
                              "to use the profile or the environment",
                              name));
  if (cfg.AccessKeyID.empty() && !cfg.SecretAccessKey.empty())
    out.push_back(fmt::format("destination '{}' has a secret access key but no access key ID: set both, or neither "
                              "to use the profile or the environment",
                              name));
  return out;
}

std::string PostgresConnectionString(const core::DataSourceConfig& cfg) {
  namespace http = platform::http;
  return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode={}", http::PercentEncode(cfg.Username),
                     http::PercentEncode(cfg.Password), AddressHost(Host(cfg)), cfg.Port == 0 ? 5432 : cfg.Port,
                     http::PercentEncode(cfg.Database),
                     http::PercentEncode(cfg.SSLMode.empty() ? std::string("disable") : cfg.SSLMode));
}

base::Result<std::unique_ptr<core::Source>> CreateSource(const core::DataSourceConfig& cfg) {
  const std::string format = ExportFormat(cfg);
  const bool parquet = format == "parquet";
  const std::string& kind = cfg.SourceType;

  if (auto refusals = SourceRefusals(cfg); !refusals.empty()) return base::Err(refusals.front());
  if ((kind == core::kDataSourceMySQL || kind == core::kDataSourcePostgreSQL) && cfg.ConnectionString.empty()) {
    if (auto st = CheckPort(cfg); !st) return base::Err(st.error());
  }
  if (kind == core::kDataSourceMySQL) {
    if (parquet) {
      if (!cfg.ConnectionString.empty()) return Parquet("mysql", cfg.ConnectionString, cfg);
      // The fields go to the client as separate values here too: written
      // into a connection text, a ":" in the user or a "%" or "?" in the
      // database name would change what the text says.
      auto source = sources::NewParquetDatabaseSource("mysql", "", kParquetBatchSize, Tables(cfg),
                                                      kParquetCompression, "", 0, ParquetLog());
      source->SetSourceConnector(platform::sql::NewMySQLConnector(MySQLFields(cfg)));
      return std::unique_ptr<core::Source>(std::move(source));
    }
    if (!cfg.ConnectionString.empty()) return Database("mysql", cfg.ConnectionString, cfg);
    return std::unique_ptr<core::Source>(sources::NewDatabaseSource(
        "mysql", platform::sql::NewMySQLConnector(MySQLFields(cfg)), ExportFormat(cfg), Tables(cfg)));
  }
  if (kind == core::kDataSourcePostgreSQL) {
    std::string conn = cfg.ConnectionString.empty() ? PostgresConnectionString(cfg) : cfg.ConnectionString;
    if (parquet) return Parquet("postgres", std::move(conn), cfg, "8GB", 8);
    return Database("postgres", std::move(conn), cfg);
  }
  if (kind == core::kDataSourceDuckDB) {
    std::string file = cfg.ConnectionString.empty() ? cfg.FilePath : cfg.ConnectionString;
    if (file.empty()) return base::Err("DuckDB file path is required");
    if (parquet) return Parquet("sqlite3", std::move(file), cfg);
    return Database("sqlite3", std::move(file), cfg);
  }
  if (kind == core::kDataSourceFileSystem) {
    return std::unique_ptr<core::Source>(
        sources::NewFileSystemSource(cfg.Path.empty() ? cfg.ConnectionString : cfg.Path));
  }
  return base::Err(base::Errorf("unknown source type: {}", kind));
}

base::Result<Sides> CreateSides(const ComponentFactory& make, const core::DataSourceConfig& source_cfg,
                                const core::DestinationConfig& dest_cfg, const observability::Logger& logger,
                                std::string_view job_id) {
  auto source = make.source ? make.source(source_cfg) : CreateSource(source_cfg);
  if (!source) return base::Err(base::Wrapf(source.error(), "failed to create source"));
  auto destination = make.destination ? make.destination(dest_cfg) : CreateDestination(dest_cfg);
  if (!destination) return base::Err(base::Wrapf(destination.error(), "failed to create destination"));

  if (auto* tree = dynamic_cast<sources::FileSystemSource*>(source->get())) tree->SetLogger(logger);
  if (auto* parquet = dynamic_cast<sources::ParquetDatabaseSource*>(source->get());
      parquet != nullptr && dest_cfg.DestType == core::kDestinationS3) {
    parquet->SetS3Config(sources::S3Config{
        .AWSProfile = dest_cfg.AWSProfile,
        .Bucket = dest_cfg.BucketName,
        .Region = dest_cfg.Region,
        // Keys as the destination builds them ("/backups" is "backups").
        .Prefix = destinations::CleanS3Prefix(dest_cfg.Prefix).value_or(dest_cfg.Prefix),
        .AccessKey = dest_cfg.AccessKeyID,
        .SecretKey = dest_cfg.SecretAccessKey,
        .Endpoint = dest_cfg.EndpointURL,
    });
    logger.Info("Configured direct S3 export for Parquet database source", {observability::String("job_id", job_id)});
  }
  return Sides{std::move(*source), std::move(*destination)};
}

base::Result<std::unique_ptr<core::Destination>> CreateDestination(const core::DestinationConfig& cfg) {
  const std::string& kind = cfg.DestType;
  if (kind == core::kDestinationS3) {
    if (auto refusals = DestinationRefusals(cfg); !refusals.empty()) return base::Err(refusals.front());
    // A prefix that climbs above the bucket would address another one.
    if (auto prefix = destinations::CleanS3Prefix(cfg.Prefix); !prefix) return base::Err(prefix.error());
    // No acceleration, part size or concurrency: the destination's defaults.
    auto dest = destinations::NewS3Destination(cfg.BucketName, cfg.Prefix, cfg.Region, cfg.AWSProfile, cfg.StorageClass);
    if (!cfg.AccessKeyID.empty() && !cfg.SecretAccessKey.empty())
      dest->SetStaticKeys(cfg.AccessKeyID, cfg.SecretAccessKey);
    dest->SetEndpointURL(cfg.EndpointURL);
    return std::unique_ptr<core::Destination>(std::move(dest));
  }
  if (kind == core::kDestinationMySQL) return base::Err("MySQL destinations not yet implemented");
  if (kind == core::kDestinationPostgreSQL) return base::Err("PostgreSQL destinations not yet implemented");
  if (kind == core::kDestinationDuckDB) return base::Err("DuckDB destinations not yet implemented");
  if (kind == core::kDestinationCloudDB) return base::Err("cloud database destinations not yet implemented");
  return base::Err(base::Errorf("unknown destination type: {}", kind));
}

}  // namespace orvane::executor

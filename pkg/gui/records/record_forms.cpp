/*
 * Turns what the Sources, Destinations and Schedule forms hold into records, and records back into
 * the texts their cards show. Each builder checks the name first, then the entries its kind
 * requires, and returns the first failing check as the error. On success it stamps an identifier
 * from a prefix and whole seconds of the given time, and copies only the fields of the chosen
 * kind. Port texts go through ReadPortEntry with a default for the kind. A schedule's cron entry
 * is normalized and validated by ScheduleCronExpression, and its source and destination are stored
 * as identifiers looked up by name in the lists passed in; ScheduleRouteText maps them back to
 * names.
 */
#include "pkg/gui/records/record_forms.h"

#include <cctype>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "pkg/base/secret.h"
#include "pkg/base/text.h"
#include "pkg/gui/common/ui.h"
#include "pkg/platform/cron/schedule.h"

namespace orvane::gui {
namespace {

// Only space and tab count as blanks, both before a port and between cron fields; any other
// whitespace stays part of the text around it.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The shown label is stored lowercased, so "Parquet" becomes "parquet".
std::string ExportFormatValue(std::string_view shown) { return base::ToLower(shown); }

// Sources and destinations name the two databases alike.
bool IsDatabaseKind(std::string_view kind) {
  return kind == core::kDataSourceMySQL || kind == core::kDataSourcePostgreSQL;
}

// Any kind but PostgreSQL gets 3306; callers only pass the two database kinds, so MySQL ends up
// with 3306.
std::int64_t DefaultPort(std::string_view kind) { return kind == core::kDataSourcePostgreSQL ? 5432 : 3306; }

// The profile and region rule shared by S3 sources and destinations.
std::string ProfileOrDefault(const std::string& access_key, const std::string& profile) {
  // With neither an access key nor a profile typed, the profile is "default"; with an access key
  // and no profile it stays empty.
  return access_key.empty() && profile.empty() ? std::string("default") : profile;
}
std::string RegionOrDefault(const std::string& region) { return region.empty() ? std::string("us-east-1") : region; }

std::string DatabaseConnectionText(const std::string& user, const std::string& host, std::int64_t port,
                                   const std::string& database) {
  // User "app", host "db", port 5432 and database "sales" give "app@db:5432/sales"; an empty user
  // leaves a leading "@".
  return fmt::format("{}@{}:{}/{}", user, host, port, database);
}

}  // namespace

std::string RecordID(std::string_view prefix, base::SystemTime now) {
  // The time is floored to whole seconds, so 1000.7 s after the epoch with prefix "src" gives
  // "src-1000". Two records built in the same second get the same identifier here; AddFormRecord
  // later moves a clash to a free identifier.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{}-{}", prefix, secs);
}

std::int64_t ReadPortEntry(std::string_view text, std::int64_t fallback) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  // A single leading sign is consumed; the digits must follow it directly, so "- 5" reads no
  // digits.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Marks where the digits begin, so the check after the loop can tell whether any digit was read.
  const std::size_t digits = i;
  // Accumulated as a negative number so that the smallest value fits too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int d = text[i] - '0';
    // Stops before value * 10 - d would go below the smallest int64, so an overlong number yields
    // `fallback` instead of wrapping. Digits are read until the first non-digit, and the rest of
    // the text is ignored: "8080abc" gives 8080.
    if (value < (kMin + d) / 10) return fallback;
    value = value * 10 - d;
  }
  // No digit after the blanks and sign, as in "", "  ", "+" or "abc", gives `fallback`.
  if (i == digits) return fallback;
  if (!negative) {
    // The magnitude of the smallest int64 has no positive counterpart, so "9223372036854775808"
    // without a minus sign gives `fallback`. No port range is enforced: "-5" gives -5 and "99999"
    // gives 99999.
    if (value == kMin) return fallback;
    value = -value;
  }
  return value;
}

base::Result<core::DataSourceConfig> BuildSourceRecord(const SourceFormValues& form, base::SystemTime now) {
  if (form.name.empty()) return base::Err("source name is required");
  const std::string& kind = form.kind;
  // A kind outside the known list passes every check and yields a record with only identifier,
  // name and type set.
  if (IsDatabaseKind(kind) && (form.host.empty() || form.database.empty()))
    return base::Err("host and database are required");
  if (kind == core::kDataSourceDuckDB && form.file_path.empty()) return base::Err("file path is required");
  if (kind == core::kDataSourceFileSystem && form.directory.empty()) return base::Err("directory path is required");
  if (kind == core::kDataSourceS3 && form.bucket.empty()) return base::Err("bucket name is required");

  core::DataSourceConfig rec;
  rec.ID = RecordID("src", now);
  rec.Name = form.name;
  rec.SourceType = kind;
  if (IsDatabaseKind(kind)) {
    rec.Host = form.host;
    rec.Port = ReadPortEntry(form.port, DefaultPort(kind));
    rec.Database = form.database;
    rec.Username = form.username;
    rec.Password = form.password;
    // SSL mode is kept for PostgreSQL only; export format is kept for the databases and DuckDB
    // only.
    if (kind == core::kDataSourcePostgreSQL) rec.SSLMode = form.ssl_mode;
    rec.ExportFormat = ExportFormatValue(form.format);
  } else if (kind == core::kDataSourceDuckDB) {
    rec.FilePath = form.file_path;
    rec.ExportFormat = ExportFormatValue(form.format);
  } else if (kind == core::kDataSourceFileSystem) {
    rec.Path = form.directory;
  } else if (kind == core::kDataSourceS3) {
    rec.AccessKeyID = form.access_key;
    rec.SecretAccessKey = form.secret_key;
    rec.AWSProfile = ProfileOrDefault(form.access_key, form.profile);
    rec.Region = RegionOrDefault(form.region);
    rec.BucketName = form.bucket;
    rec.Prefix = form.prefix;
  }
  return rec;
}

base::Result<core::DestinationConfig> BuildDestinationRecord(const DestinationFormValues& form,
                                                             base::SystemTime now) {
  if (form.name.empty()) return base::Err("destination name is required");
  const std::string& kind = form.kind;
  // Destinations check the bucket before the database entries, the reverse of the source order,
  // which decides which message appears first.
  if (kind == core::kDestinationS3 && form.bucket.empty()) return base::Err("bucket name is required");
  if (IsDatabaseKind(kind) && (form.host.empty() || form.database.empty()))
    return base::Err("host and database are required");
  if (kind == core::kDestinationDuckDB && form.file_path.empty()) return base::Err("file path is required");
  if (kind == core::kDestinationCloudDB && (form.api_endpoint.empty() || form.api_key.empty()))
    return base::Err("API endpoint and key are required");

  core::DestinationConfig rec;
  rec.ID = RecordID("dst", now);
  rec.Name = form.name;
  rec.DestType = kind;
  if (kind == core::kDestinationS3) {
    rec.AccessKeyID = form.access_key;
    rec.SecretAccessKey = form.secret_key;
    rec.AWSProfile = ProfileOrDefault(form.access_key, form.profile);
    rec.Region = RegionOrDefault(form.region);
    rec.BucketName = form.bucket;
    rec.Prefix = form.prefix;
    // Storage class applies to S3 destinations only; destinations carry no export format.
    rec.StorageClass = form.storage_class;
  } else if (IsDatabaseKind(kind)) {
    rec.Host = form.host;
    rec.Port = ReadPortEntry(form.port, DefaultPort(kind));
    rec.Database = form.database;
    rec.Username = form.username;
    rec.Password = form.password;
  } else if (kind == core::kDestinationDuckDB) {
    rec.FilePath = form.file_path;
  } else if (kind == core::kDestinationCloudDB) {
    rec.APIEndpoint = form.api_endpoint;
    rec.APIKey = form.api_key;
  }
  return rec;
}

std::string SourceSign(std::string_view kind) {
  if (kind == core::kDataSourceMySQL) return "🐬";
  if (kind == core::kDataSourcePostgreSQL) return "🐘";
  if (kind == core::kDataSourceDuckDB) return "🦆";
  if (kind == core::kDataSourceFileSystem) return "📂";
  if (kind == core::kDataSourceS3) return "☁️";
  // Any kind not listed above gets this fallback sign.
  return "📁";
}

std::string SourceConnectionText(const core::DataSourceConfig& s) {
  // A stored connection string takes precedence over the per-kind fields for every kind.
  if (!s.ConnectionString.empty()) return base::MaskConnectionSecrets(s.ConnectionString);
  const std::string& kind = s.SourceType;
  if (IsDatabaseKind(kind)) return DatabaseConnectionText(s.Username, s.Host, s.Port, s.Database);
  if (kind == core::kDataSourceDuckDB) return s.FilePath;
  if (kind == core::kDataSourceFileSystem) return s.Path;
  if (kind == core::kDataSourceS3) return fmt::format("s3://{}/{}", s.BucketName, s.Prefix);
  return {};
}

std::string DestinationSign(std::string_view kind) {
  if (kind == core::kDestinationS3) return "🪣";
  if (kind == core::kDestinationMySQL) return "🐬";
  if (kind == core::kDestinationPostgreSQL) return "🐘";
  if (kind == core::kDestinationDuckDB) return "🦆";
  // Every kind not matched above, CloudDB included, gets this sign.
  return "☁️";
}

std::string DestinationConnectionText(const core::DestinationConfig& d) {
  if (!d.ConnectionString.empty()) return base::MaskConnectionSecrets(d.ConnectionString);
  const std::string& kind = d.DestType;
  if (kind == core::kDestinationS3) return fmt::format("s3://{}/{} ({})", d.BucketName, d.Prefix, d.Region);
  if (IsDatabaseKind(kind)) return DatabaseConnectionText(d.Username, d.Host, d.Port, d.Database);
  if (kind == core::kDestinationDuckDB) return d.FilePath;
  if (kind == core::kDestinationCloudDB) return d.APIEndpoint;
  return {};
}


base::Result<std::string> ScheduleCronExpression(std::string_view entry, base::SystemTime now) {
  // Starts as the untrimmed entry, so six-field entries and descriptors are stored exactly as
  // typed; only a five-field entry is rebuilt from the trimmed text.
  std::string expression(entry);
  const std::string_view trimmed = base::TrimSpace(entry);
  // A descriptor beginning with '@' skips field counting and goes straight to the parser.
  if (!trimmed.starts_with('@')) {
    std::size_t fields = 0;
    for (std::size_t i = 0; i < trimmed.size();) {
      while (i < trimmed.size() && IsBlank(trimmed[i])) ++i;
      if (i < trimmed.size()) ++fields;
      while (i < trimmed.size() && !IsBlank(trimmed[i])) ++i;
    }
    if (fields == 5) expression = "0 " + std::string(trimmed);
    // The form takes five fields or six (with seconds first); the
    // scheduler's own message would ask for exactly six.
    if (fields != 5 && fields != 6 && fields != 0)
      return base::Err(base::Errorf("invalid cron expression: expected 5 or 6 fields ([seconds] minutes hours "
                                    "day-of-month month day-of-week), found {}",
                                    fields));
  }
  // A blank entry (0 fields) is not refused above and is left to the parser to accept or reject.
  auto schedule = platform::cron::Parse(expression);
  if (!schedule) return base::Err(base::Wrapf(schedule.error(), "invalid cron expression"));
  // The scheduler also refuses an expression that never comes due.
  if (!(*schedule)->Next(now)) return base::Err("invalid cron expression: the expression never matches a date");
  return expression;
}

std::string SourceIDByName(const std::vector<core::DataSourceConfig>& sources, std::string_view name) {
  // The first record with the name wins when names repeat.
  for (const auto& s : sources)
    if (s.Name == name) return s.ID;
  return {};
}

std::string DestinationIDByName(const std::vector<core::DestinationConfig>& destinations, std::string_view name) {
  for (const auto& d : destinations)
    if (d.Name == name) return d.ID;
  return {};
}

base::Result<core::ScheduleConfig> BuildScheduleRecord(const ScheduleFormValues& form,
                                                       const std::vector<core::DataSourceConfig>& sources,
                                                       const std::vector<core::DestinationConfig>& destinations,
                                                       base::SystemTime now) {
  if (form.name.empty()) return base::Err("schedule name is required");
  if (form.cron.empty()) return base::Err("cron expression is required");
  // The cron entry's own error is returned unchanged, ahead of the source and destination checks.
  auto cron = ScheduleCronExpression(form.cron, now);
  if (!cron) return base::Err(cron.error());
  if (form.source_name.empty()) return base::Err("please select a source");
  if (form.destination_name.empty()) return base::Err("please select a destination");

  core::ScheduleConfig rec;
  rec.ID = RecordID("sch", now);
  rec.Name = form.name;
  // A chosen name that matches no record leaves an empty identifier rather than an error.
  rec.SourceID = SourceIDByName(sources, form.source_name);
  rec.DestinationID = DestinationIDByName(destinations, form.destination_name);
  rec.CronExpression = std::move(*cron);
  rec.Enabled = true;
  rec.Mode = form.mode;
  return rec;
}

base::Status ApplyScheduleEdit(core::ScheduleConfig& schedule, const ScheduleFormValues& form,
                               const std::vector<core::DataSourceConfig>& sources,
                               const std::vector<core::DestinationConfig>& destinations, base::SystemTime now) {
  // Every check comes before any write, so a failure leaves `schedule` untouched.
  if (form.name.empty() || form.cron.empty()) return base::Err("name and cron are required");
  auto cron = ScheduleCronExpression(form.cron, now);
  if (!cron) return base::Err(cron.error());
  schedule.Name = form.name;
  schedule.CronExpression = std::move(*cron);
  // An empty choice clears the stored identifier; the schedule's identifier and Enabled flag are
  // never written here.
  schedule.SourceID = form.source_name.empty() ? std::string() : SourceIDByName(sources, form.source_name);
  schedule.DestinationID =
      form.destination_name.empty() ? std::string() : DestinationIDByName(destinations, form.destination_name);
  schedule.Mode = form.mode;
  return {};
}

std::string ScheduleStatusSymbol(bool enabled) { return enabled ? "\u25B6\uFE0F" : "\u23F8\uFE0F"; }

std::string ScheduleRouteText(const core::ScheduleConfig& schedule,
                              const std::vector<core::DataSourceConfig>& sources,
                              const std::vector<core::DestinationConfig>& destinations) {
  // "Unknown" covers both an empty identifier and one that matches no record; the first match
  // wins.
  std::string source = "Unknown";
  for (const auto& s : sources) {
    if (s.ID == schedule.SourceID) {
      source = s.Name;
      break;
    }
  }
  std::string destination = "Unknown";
  for (const auto& d : destinations) {
    if (d.ID == schedule.DestinationID) {
      destination = d.Name;
      break;
    }
  }
  return fmt::format("{} → {}", source, destination);
}

std::string ScheduleTimingText(const core::ScheduleConfig& schedule) {
  // For example, cron "0 0 6 * * *" and mode "incremental" give "⏰ 0 0 6 * * *  |  incremental".
  return fmt::format("⏰ {}  |  {}", schedule.CronExpression, schedule.Mode);
}

}  // namespace orvane::gui

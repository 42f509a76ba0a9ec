// What the Sources, Destinations and Schedule tabs do with the values of
// their forms, apart from the widgets: the choices they offer, the checks and
// their messages, the records they build, and the texts of their cards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/core/records.h"

namespace orvane::gui {

inline constexpr char kSelectPlaceholder[] = "(Select one)";

inline constexpr std::array<std::string_view, 5> kSourceKinds = {
    core::kDataSourceMySQL, core::kDataSourcePostgreSQL, core::kDataSourceDuckDB, core::kDataSourceFileSystem,
    core::kDataSourceS3};
inline constexpr std::array<std::string_view, 3> kExportFormats = {"CSV", "JSON", "Parquet"};
inline constexpr std::array<std::string_view, 4> kSSLModes = {"disable", "require", "verify-ca", "verify-full"};
inline constexpr std::array<std::string_view, 5> kDestinationKinds = {
    core::kDestinationS3, core::kDestinationMySQL, core::kDestinationPostgreSQL, core::kDestinationDuckDB,
    core::kDestinationCloudDB};
inline constexpr std::array<std::string_view, 5> kStorageClasses = {"STANDARD", "STANDARD_IA", "GLACIER",
                                                                    "GLACIER_IR", "DEEP_ARCHIVE"};
inline constexpr std::array<std::string_view, 2> kScheduleModes = {"initial", "incremental"};

struct CronPreset {
  std::string_view label;
  std::string_view expression;  // empty: leaves the entry alone
};
inline constexpr std::array<CronPreset, 6> kCronPresets = {{
    {"Custom", ""},
    {"Every hour (0 * * * *)", "0 * * * *"},
    {"Daily at midnight (0 0 * * *)", "0 0 * * *"},
    {"Daily at 6am (0 6 * * *)", "0 6 * * *"},
    {"Weekly Sunday (0 0 * * 0)", "0 0 * * 0"},
    {"Monthly 1st (0 0 1 * *)", "0 0 1 * *"},
}};

// "src-%d" and its twins, with whole Unix seconds.
std::string RecordID(std::string_view prefix, base::SystemTime now);

// A port entry: a decimal integer at the start of the text, after leading
// blanks; `fallback` when none can be read there (or it does not fit).
std::int64_t ReadPortEntry(std::string_view text, std::int64_t fallback);

// The texts of the add-source form, as typed or chosen.
struct SourceFormValues {
  std::string name;
  std::string kind;
  std::string host, port, database, username, password;
  std::string ssl_mode;
  std::string format;  // as shown: "CSV", "JSON", "Parquet"
  std::string file_path;
  std::string directory;
  std::string access_key, secret_key, profile, region, bucket, prefix;
};

// Checks the name, then the kind's required entries, and builds the record
// with the fields of its kind only.
base::Result<core::DataSourceConfig> BuildSourceRecord(const SourceFormValues& form, base::SystemTime now);

struct DestinationFormValues {
  std::string name;
  std::string kind;
  std::string access_key, secret_key, profile, region, bucket, prefix;
  std::string storage_class;
  std::string host, port, database, username, password;
  std::string file_path;
  std::string api_endpoint, api_key;
};

base::Result<core::DestinationConfig> BuildDestinationRecord(const DestinationFormValues& form,
                                                             base::SystemTime now);

// Card texts. A connection string is shown for every kind when set, with any
// password in it masked.
std::string SourceSign(std::string_view kind);
std::string SourceConnectionText(const core::DataSourceConfig& source);
std::string DestinationSign(std::string_view kind);
std::string DestinationConnectionText(const core::DestinationConfig& destination);

// The cron expression to store for an entry, checked with the scheduler's own
// parser. Five fields, minute first (the form the presets write), become six
// with second 0; six fields and descriptors are kept as typed. Refused with
// "invalid cron expression: <why>" when the scheduler would refuse it.
base::Result<std::string> ScheduleCronExpression(std::string_view entry, base::SystemTime now);

// The values of the add-schedule form and of the edit dialog; an empty choice
// means nothing is selected.
struct ScheduleFormValues {
  std::string name;
  std::string source_name;
  std::string destination_name;
  std::string cron;
  std::string mode;
};

// The first record with that name, else empty.
std::string SourceIDByName(const std::vector<core::DataSourceConfig>& sources, std::string_view name);
std::string DestinationIDByName(const std::vector<core::DestinationConfig>& destinations, std::string_view name);

// The add form's checks, in order, then the new, enabled schedule.
base::Result<core::ScheduleConfig> BuildScheduleRecord(const ScheduleFormValues& form,
                                                       const std::vector<core::DataSourceConfig>& sources,
                                                       const std::vector<core::DestinationConfig>& destinations,
                                                       base::SystemTime now);

// The edit dialog's save: checks, then writes name, cron, the two identifiers
// and the mode into `schedule`; its identifier and enabled flag stay. Nothing
// is written on failure.
base::Status ApplyScheduleEdit(core::ScheduleConfig& schedule, const ScheduleFormValues& form,
                               const std::vector<core::DataSourceConfig>& sources,
                               const std::vector<core::DestinationConfig>& destinations, base::SystemTime now);

// Card texts of a schedule.
std::string ScheduleStatusSymbol(bool enabled);
// "%s → %s" with the names found by identifier, "Unknown" for a missing one.
std::string ScheduleRouteText(const core::ScheduleConfig& schedule,
                              const std::vector<core::DataSourceConfig>& sources,
                              const std::vector<core::DestinationConfig>& destinations);
std::string ScheduleTimingText(const core::ScheduleConfig& schedule);

}  // namespace orvane::gui

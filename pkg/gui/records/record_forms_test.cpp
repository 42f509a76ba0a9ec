/*
 * Checks the plain functions that turn form values into records for the Sources, Destinations and
 * Schedule tabs: identifiers, port reading, required entries per kind, which fields each kind's
 * record keeps, card signs and texts, cron checking, and schedule building and editing. Every
 * build call gets the fixed time kNow, so identifiers and results are exact. Most tests are tables
 * that start from one valid form and change one thing per row. Rows that expect a failure are
 * compared by error message through ErrorOf.
 */
#include "pkg/gui/records/record_forms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace orvane::gui {
namespace {

// Fixed time for every build call: 1'700'000'123 whole seconds gives identifiers such as
// "src-1700000123" and "dst-1700000123".
const base::SystemTime kNow{std::chrono::seconds(1'700'000'123)};

// Gives "<ok>" on success and the error message otherwise, so rows that pass and rows that fail
// share one expected-text column.
std::string ErrorOf(const auto& result) { return result ? std::string("<ok>") : result.error().message(); }

// Only whole seconds count: 999 ms past kNow still ends in 1700000123, and the zero time gives the
// suffix "-0".
TEST(RecordFormsTest, RecordIDsUseWholeUnixSeconds) {
  EXPECT_EQ(RecordID("src", kNow + std::chrono::milliseconds(999)), "src-1700000123");
  EXPECT_EQ(RecordID("sch", base::SystemTime{}), "sch-0");
}

// Leading blanks and tabs are skipped, then an optional sign and the digits up to the first
// non-digit are read. No digit, or a value outside the int64 range, gives the fallback. For
// example "54x" gives 54, " 1 2" gives 1, "x54" and "-" fall back, and a negative such as "-1" is
// returned as is.
TEST(RecordFormsTest, PortEntryReadsLeadingDecimalOrFallsBack) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"", 3306},      {"5433", 5433},  {"abc", 3306},  {"54x", 54},  {"  5432 ", 5432}, {"\t7", 7},
      {"+8", 8},       {"-1", -1},      {"-", 3306},    {"x54", 3306}, {" 1 2", 1},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 3306},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"99999999999999999999", 3306},
  };
  // The entry text is printed with a failure so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(ReadPortEntry(c.text, 3306), c.want) << '"' << c.text << '"';
}

// A valid MySQL form whose hidden entries for other kinds also hold text, so tests can show that
// those entries count only after the kind is switched.
SourceFormValues MySQLForm() {
  SourceFormValues f;
  f.name = "Orders";
  f.kind = "MySQL";
  f.host = "db.local";
  f.port = "3306";
  f.database = "shop";
  f.username = "app";
  f.password = "s3cret";
  f.ssl_mode = "require";
  f.format = "CSV";
  // Entries of other kinds that are hidden but still hold text.
  f.file_path = "/x.duckdb";
  f.directory = "/data";
  f.access_key = "AK";
  f.bucket = "b";
  return f;
}

// The name is checked before anything else: the first row also clears the host but expects only
// the name error. After that, each kind demands its own entries: host and database for MySQL and
// PostgreSQL, a file path for DuckDB, a directory for FileSystem and a bucket for S3.
TEST(RecordFormsTest, SourceChecksNameFirstThenTheKindsEntries) {
  struct Case {
    const char* kind;
    void (*edit)(SourceFormValues&);
    const char* want;
  } cases[] = {
      {"MySQL", [](SourceFormValues& f) { f.name.clear(), f.host.clear(); }, "source name is required"},
      {"MySQL", [](SourceFormValues& f) { f.host.clear(); }, "host and database are required"},
      {"PostgreSQL", [](SourceFormValues& f) { f.database.clear(); }, "host and database are required"},
      {"DuckDB", [](SourceFormValues& f) { f.file_path.clear(); }, "file path is required"},
      {"FileSystem", [](SourceFormValues& f) { f.directory.clear(); }, "directory path is required"},
      {"S3", [](SourceFormValues& f) { f.bucket.clear(); }, "bucket name is required"},
      // Only the chosen kind's entries count.
      {"FileSystem", [](SourceFormValues& f) { f.host.clear(), f.bucket.clear(); }, "<ok>"},
      // A name of blanks is a name: it is stored as typed.
      {"S3", [](SourceFormValues& f) { f.name = " "; }, "<ok>"},
  };
  // Each row starts from a fresh copy of the MySQL form, so one row's edit cannot carry into the
  // next.
  for (const auto& c : cases) {
    SourceFormValues f = MySQLForm();
    f.kind = c.kind;
    c.edit(f);
    // The kind is printed with a failure, because several rows share the same expected text.
    EXPECT_EQ(ErrorOf(BuildSourceRecord(f, kNow)), c.want) << c.kind;
  }
}

// Whole records are compared with operator==, so any field copied from a hidden entry would make
// the comparison fail.
TEST(RecordFormsTest, SourceRecordsHoldOnlyTheirKindsFields) {
  SourceFormValues f = MySQLForm();
  auto mysql = BuildSourceRecord(f, kNow);
  ASSERT_TRUE(mysql);
  core::DataSourceConfig want;
  want.ID = "src-1700000123";
  want.Name = "Orders";
  want.SourceType = "MySQL";
  want.Host = "db.local";
  want.Port = 3306;
  want.Database = "shop";
  want.Username = "app";
  want.Password = "s3cret";
  // The chosen format is stored in lower case, "CSV" becoming "csv".
  want.ExportFormat = "csv";
  EXPECT_EQ(*mysql, want);  // no SSL mode for MySQL, nothing of the hidden kinds

  f.kind = "PostgreSQL";
  // An empty port entry for PostgreSQL falls back to 5432.
  f.port = "";
  f.format = "Parquet";
  auto pg = BuildSourceRecord(f, kNow);
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->Port, 5432);
  // PostgreSQL keeps the SSL mode that the MySQL record above left out.
  EXPECT_EQ(pg->SSLMode, "require");
  EXPECT_EQ(pg->ExportFormat, "parquet");

  f.kind = "DuckDB";
  f.format = "JSON";
  auto duck = BuildSourceRecord(f, kNow);
  ASSERT_TRUE(duck);
  EXPECT_EQ(duck->FilePath, "/x.duckdb");
  EXPECT_EQ(duck->ExportFormat, "json");
  // The DuckDB record keeps the file path but no host, and its port is 0, although the form still
  // holds "db.local".
  EXPECT_EQ(duck->Host, "");
  EXPECT_EQ(duck->Port, 0);

  f.kind = "FileSystem";
  auto dir = BuildSourceRecord(f, kNow);
  ASSERT_TRUE(dir);
  core::DataSourceConfig want_dir;
  want_dir.ID = "src-1700000123";
  want_dir.Name = "Orders";
  want_dir.SourceType = "FileSystem";
  want_dir.Path = "/data";
  EXPECT_EQ(*dir, want_dir);  // no export format
}

// Profile rules for S3: with no access key and no profile the profile becomes "default", an access
// key alone leaves it empty, and a typed profile is kept. An empty region becomes "us-east-1".
// Sources and destinations follow the same rules.
TEST(RecordFormsTest, S3ProfileAndRegionDefaults) {
  struct Case {
    const char* access_key;
    const char* profile;
    const char* region;
    const char* want_profile;
    const char* want_region;
  } cases[] = {
      {"", "", "", "default", "us-east-1"},
      {"AKIA", "", "", "", "us-east-1"},
      {"", "work", "eu-west-1", "work", "eu-west-1"},
      {"AKIA", "work", "", "work", "us-east-1"},
  };
  for (const auto& c : cases) {
    SourceFormValues s;
    s.name = "n";
    s.kind = "S3";
    s.bucket = "b";
    s.access_key = c.access_key;
    s.profile = c.profile;
    s.region = c.region;
    auto src = BuildSourceRecord(s, kNow);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->AWSProfile, c.want_profile);
    EXPECT_EQ(src->Region, c.want_region);
    // An S3 source record carries no export format.
    EXPECT_EQ(src->ExportFormat, "");

    DestinationFormValues d;
    d.name = "n";
    d.kind = "S3";
    d.bucket = "b";
    d.access_key = c.access_key;
    d.profile = c.profile;
    d.region = c.region;
    auto dst = BuildDestinationRecord(d, kNow);
    ASSERT_TRUE(dst);
    EXPECT_EQ(dst->AWSProfile, c.want_profile);
    EXPECT_EQ(dst->Region, c.want_region);
  }
}

// Destinations also check the name first. The last two rows show that CloudDB needs both the
// endpoint and the key: either one missing gives the same error.
TEST(RecordFormsTest, DestinationChecksAndRecords) {
  DestinationFormValues base;
  base.name = "Archive";
  base.kind = "S3";
  base.bucket = "archive";
  base.prefix = "daily/";
  base.secret_key = "SK";
  base.access_key = "AK";
  base.storage_class = "GLACIER_IR";
  base.host = "h";
  base.port = "5433";
  base.database = "d";
  base.password = "pw";
  base.file_path = "/f.duckdb";
  base.api_endpoint = "https://api.example.com/v1";
  base.api_key = "KEY";

  struct Case {
    const char* kind;
    void (*edit)(DestinationFormValues&);
    const char* want;
  } cases[] = {
      {"CloudDB", [](DestinationFormValues& f) { f.name.clear(), f.api_key.clear(); }, "destination name is required"},
      {"S3", [](DestinationFormValues& f) { f.bucket.clear(); }, "bucket name is required"},
      {"MySQL", [](DestinationFormValues& f) { f.host.clear(); }, "host and database are required"},
      {"PostgreSQL", [](DestinationFormValues& f) { f.database.clear(); }, "host and database are required"},
      {"DuckDB", [](DestinationFormValues& f) { f.file_path.clear(); }, "file path is required"},
      {"CloudDB", [](DestinationFormValues& f) { f.api_key.clear(); }, "API endpoint and key are required"},
      {"CloudDB", [](DestinationFormValues& f) { f.api_endpoint.clear(); }, "API endpoint and key are required"},
  };
  for (const auto& c : cases) {
    DestinationFormValues f = base;
    f.kind = c.kind;
    c.edit(f);
    EXPECT_EQ(ErrorOf(BuildDestinationRecord(f, kNow)), c.want) << c.kind;
  }

  // The base form is an S3 destination whose other entries are filled, so equality with want shows
  // that only the S3 fields survive. The empty region defaults as for sources.
  auto s3 = BuildDestinationRecord(base, kNow);
  ASSERT_TRUE(s3);
  core::DestinationConfig want;
  want.ID = "dst-1700000123";
  want.Name = "Archive";
  want.DestType = "S3";
  want.AccessKeyID = "AK";
  want.SecretAccessKey = "SK";
  want.Region = "us-east-1";
  want.BucketName = "archive";
  want.Prefix = "daily/";
  want.StorageClass = "GLACIER_IR";
  EXPECT_EQ(*s3, want);
  EXPECT_EQ(DestinationConnectionText(*s3), "s3://archive/daily/ (us-east-1)");

  DestinationFormValues pgf = base;
  pgf.kind = "PostgreSQL";
  auto pg = BuildDestinationRecord(pgf, kNow);
  ASSERT_TRUE(pg);
  // A PostgreSQL destination reads "5433" from the port entry and drops the S3 bucket. The
  // unreadable "none" then falls back to 5432.
  EXPECT_EQ(pg->Port, 5433);
  EXPECT_EQ(pg->Password, "pw");
  EXPECT_EQ(pg->SSLMode, "");
  EXPECT_EQ(pg->BucketName, "");
  pgf.port = "none";
  EXPECT_EQ(BuildDestinationRecord(pgf, kNow)->Port, 5432);

  DestinationFormValues cf = base;
  cf.kind = "CloudDB";
  auto cloud = BuildDestinationRecord(cf, kNow);
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->APIEndpoint, "https://api.example.com/v1");
  EXPECT_EQ(cloud->APIKey, "KEY");
  EXPECT_EQ(cloud->SecretAccessKey, "");
  // The CloudDB connection text is the endpoint alone.
  EXPECT_EQ(DestinationConnectionText(*cloud), "https://api.example.com/v1");
}

TEST(RecordFormsTest, CardSignsAndConnectionTexts) {
  core::DataSourceConfig s;
  s.SourceType = "MySQL";
  s.Username = "app";
  s.Host = "db";
  s.Port = 3307;
  s.Database = "shop";
  s.Password = "s3cret";
  EXPECT_EQ(SourceSign(s.SourceType), "🐬");
  EXPECT_EQ(SourceConnectionText(s), "app@db:3307/shop");
  s.SourceType = "PostgreSQL";
  EXPECT_EQ(SourceSign(s.SourceType), "🐘");
  EXPECT_EQ(SourceConnectionText(s), "app@db:3307/shop");
  s.SourceType = "S3";
  s.BucketName = "b";
  EXPECT_EQ(SourceConnectionText(s), "s3://b/");
  EXPECT_EQ(SourceSign("S3"), "☁️");
  s.SourceType = "FileSystem";
  s.Path = "/data";
  EXPECT_EQ(SourceConnectionText(s), "/data");
  EXPECT_EQ(SourceSign("FileSystem"), "📂");
  EXPECT_EQ(SourceSign("DuckDB"), "🦆");
  s.SourceType = "Oracle";
  EXPECT_EQ(SourceSign(s.SourceType), "📁");
  EXPECT_EQ(SourceConnectionText(s), "");
  s.ConnectionString = "/srv/files";
  EXPECT_EQ(SourceConnectionText(s), "/srv/files");

  EXPECT_EQ(DestinationSign("S3"), "🪣");
  EXPECT_EQ(DestinationSign("CloudDB"), "☁️");
  EXPECT_EQ(DestinationSign("Other"), "☁️");
  core::DestinationConfig d;
  d.DestType = "Other";
  EXPECT_EQ(DestinationConnectionText(d), "");
  d.DestType = "MySQL";
  d.ConnectionString = "u:pw@tcp(h:3306)/db";
  // In a destination connection string, the text between ':' and '@' is masked.
  EXPECT_EQ(DestinationConnectionText(d), "u:********@tcp(h:3306)/db");
}

// A five-field entry is trimmed and given a leading "0 " seconds field. Six-field entries and
// descriptors are stored exactly as typed, blanks included. Every error is the parser's message
// after "invalid cron expression: ", including a well-formed date that can never occur, such as 30
// February.
TEST(RecordFormsTest, CronEntriesAreCheckedWithTheSchedulersParser) {
  struct Case {
    const char* entry;
    const char* want;  // the stored expression, or the error
  } cases[] = {
      {"0 0 * * *", "0 0 0 * * *"},
      {"  0 6 * * 0 ", "0 0 6 * * 0"},
      {"30 0 0 * * *", "30 0 0 * * *"},
      {" 30 0 0 * * * ", " 30 0 0 * * * "},  // six fields are kept as typed
      {"@hourly", "@hourly"},
      {"@every 1h30m", "@every 1h30m"},
      {"0 0 * *", "invalid cron expression: expected 5 or 6 fields ([seconds] minutes hours day-of-month month "
                  "day-of-week), found 4"},
      {"@often", "invalid cron expression: unrecognized descriptor \"@often\""},
      {"61 * * * *", "invalid cron expression: minutes field: value 61 out of range 0-59"},
      {"0 0 30 2 *", "invalid cron expression: the expression never matches a date"},
      {"   ", "invalid cron expression: empty cron expression"},
  };
  for (const auto& c : cases) {
    auto got = ScheduleCronExpression(c.entry, kNow);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << '"' << c.entry << '"';
  }
  // Every preset with an expression must pass the check. The preset with an empty expression has
  // nothing to check and is skipped.
  for (const auto& preset : kCronPresets) {
    if (preset.expression.empty()) continue;
    EXPECT_TRUE(ScheduleCronExpression(preset.expression, kNow)) << preset.label;
  }
}

// The two lists a schedule chooses from.
struct Lists {
  std::vector<core::DataSourceConfig> sources;
  std::vector<core::DestinationConfig> destinations;
};

// Two sources share the name "Same" and both destinations share "Bucket", so a lookup by name
// shows which duplicate is chosen.
Lists TwoOfEach() {
  Lists l;
  for (auto [id, name] : {std::pair{"src-1", "Same"}, {"src-2", "Same"}, {"src-3", "Other"}}) {
    l.sources.emplace_back();
    l.sources.back().ID = id;
    l.sources.back().Name = name;
  }
  for (auto id : {"dst-1", "dst-2"}) {
    l.destinations.emplace_back();
    l.destinations.back().ID = id;
    l.destinations.back().Name = "Bucket";
  }
  return l;
}

// The checks run in this order: name, cron present, cron valid, source, destination. Each row also
// breaks a later entry, to prove that the earlier check is the one reported.
TEST(RecordFormsTest, ScheduleChecksInOrderAndFirstNameWins) {
  const Lists l = TwoOfEach();
  const ScheduleFormValues ok{"Nightly", "Same", "Bucket", "0 0 * * *", "incremental"};
  struct Case {
    void (*edit)(ScheduleFormValues&);
    const char* want;
  } cases[] = {
      {[](ScheduleFormValues& f) { f.name.clear(), f.cron.clear(), f.source_name.clear(); },
       "schedule name is required"},
      {[](ScheduleFormValues& f) { f.cron.clear(), f.source_name.clear(); }, "cron expression is required"},
      {[](ScheduleFormValues& f) { f.cron = "bad", f.source_name.clear(); },
       "invalid cron expression: expected 5 or 6 fields ([seconds] minutes hours day-of-month month day-of-week), "
       "found 1"},
      {[](ScheduleFormValues& f) { f.source_name.clear(), f.destination_name.clear(); }, "please select a source"},
      {[](ScheduleFormValues& f) { f.destination_name.clear(); }, "please select a destination"},
  };
  for (const auto& c : cases) {
    ScheduleFormValues f = ok;
    c.edit(f);
    EXPECT_EQ(ErrorOf(BuildScheduleRecord(f, l.sources, l.destinations, kNow)), c.want);
  }

  // Names resolve to the first record that bears them ("Same" becomes src-1 and "Bucket" becomes
  // dst-1). A new schedule is enabled and its cron is stored in six-field form.
  auto rec = BuildScheduleRecord(ok, l.sources, l.destinations, kNow);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (core::ScheduleConfig{.ID = "sch-1700000123",
                                        .Name = "Nightly",
                                        .SourceID = "src-1",
                                        .DestinationID = "dst-1",
                                        .CronExpression = "0 0 0 * * *",
                                        .Enabled = true,
                                        .Mode = "incremental"}));
  // The route names the source and destination, and the timing joins the stored expression and the
  // mode.
  EXPECT_EQ(ScheduleRouteText(*rec, l.sources, l.destinations), "Same → Bucket");
  EXPECT_EQ(ScheduleTimingText(*rec), "⏰ 0 0 0 * * *  |  incremental");
}

// A failed edit leaves the record as it was. A successful edit keeps ID and Enabled, replaces
// name, cron (normalised) and mode, and stores an empty ID for any choice that is empty or matches
// no record.
TEST(RecordFormsTest, ScheduleEditKeepsIdentityAndClearsMissingChoices) {
  const Lists l = TwoOfEach();
  core::ScheduleConfig s{.ID = "sch-9", .Name = "Old", .SourceID = "src-3", .DestinationID = "dst-2",
                         .CronExpression = "@daily", .Enabled = false, .Mode = "initial"};
  const core::ScheduleConfig before = s;

  // Edits report a missing name or cron with one shared message, unlike BuildScheduleRecord.
  EXPECT_EQ(ErrorOf(ApplyScheduleEdit(s, {"", "Same", "Bucket", "@daily", "initial"}, l.sources, l.destinations, kNow)),
            "name and cron are required");
  EXPECT_EQ(ErrorOf(ApplyScheduleEdit(s, {"New", "Same", "Bucket", "", "initial"}, l.sources, l.destinations, kNow)),
            "name and cron are required");
  EXPECT_EQ(ErrorOf(ApplyScheduleEdit(s, {"New", "Same", "Bucket", "* *", "initial"}, l.sources, l.destinations, kNow))
                .starts_with("invalid cron expression: "),
            true);
  // After three rejected edits the record still equals the copy taken before them.
  EXPECT_EQ(s, before);

  // Unlike a new schedule, an edit accepts an empty source and an unknown destination name such as
  // "Gone"; both clear their IDs.
  ASSERT_TRUE(ApplyScheduleEdit(s, {"New", "", "Gone", "0 6 * * *", ""}, l.sources, l.destinations, kNow));
  EXPECT_EQ(s, (core::ScheduleConfig{.ID = "sch-9", .Name = "New", .SourceID = "", .DestinationID = "",
                                     .CronExpression = "0 0 6 * * *", .Enabled = false, .Mode = ""}));
  // Empty IDs are shown as "Unknown", and an empty mode leaves the timing ending in the separator.
  EXPECT_EQ(ScheduleRouteText(s, l.sources, l.destinations), "Unknown → Unknown");
  EXPECT_EQ(ScheduleTimingText(s), "⏰ 0 0 6 * * *  |  ");
}

// Enabled and paused schedules get different symbols.
TEST(RecordFormsTest, ScheduleStatusSymbols) {
  EXPECT_EQ(ScheduleStatusSymbol(true), "\u25B6\uFE0F");
  EXPECT_EQ(ScheduleStatusSymbol(false), "\u23F8\uFE0F");
}

}  // namespace
}  // namespace orvane::gui

// The config commands through the real binary, on a throw-away HOME whose key
// lives in the key file (the tests never reach a keyring).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cmd/orvane-sync/cmd_config.h"
#include "pkg/base/base64.h"
#include "pkg/base/text.h"
#include "pkg/config/encryption.h"
#include "pkg/platform/cron/schedule.h"
#include "testing/support/cli_test_support.h"

namespace orvane::cli::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The scheduler parser's reason for refusing spec, as findings quote it.
std::string CronRefusal(const std::string& spec) {
  auto parsed = platform::cron::Parse(spec);
  return parsed ? std::string("(accepted)") : parsed.error().message();
}

class ConfigCmdTest : public CliTest {
 protected:
  std::filesystem::path ConfigDir() const { return Home() / ".config/orvane-sync"; }
  std::string ConfigPath() const { return (ConfigDir() / "config.json").string(); }
  void WriteConfig(const std::string& text) { orvane::testing::WriteFile(ConfigPath(), text); }
  std::string ReadConfig() const { return orvane::testing::ReadFile(ConfigPath()); }

  // A key file, so that an encrypted document can be made here.
  std::string WriteKeyFile() {
    std::string key(32, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 3);
    auto p = ConfigDir() / "encryption.key";
    orvane::testing::WriteFile(p, base::Base64Encode(key));
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return key;
  }
};

// A plain document with one record of each kind and every credential set.
const char* kPlainDoc = R"({
  "sources": [
    {"ID": "src-1", "Name": "Orders DB", "SourceType": "PostgreSQL", "Host": "db.local", "Port": 5432,
     "Database": "orders", "Username": "u", "Password": "pg-pass", "SecretAccessKey": "src-secret",
     "ConnectionString": "postgres://u:pg-pass@db.local/orders"},
    {"ID": "src-2", "Name": "Share", "SourceType": "FileSystem", "Path": "/srv/share", "Password": ""}
  ],
  "destinations": [
    {"ID": "dst-1", "Name": "Bucket", "DestType": "S3", "BucketName": "b1", "Prefix": "in", "Region": "eu-west-1",
     "SecretAccessKey": "s3-secret", "APIKey": "api-key", "Password": "dst-pass", "ConnectionString": "cs",
     "Host": "h", "Port": 9, "Database": "d"}
  ],
  "schedules": [
    {"ID": "sch-1", "Name": "Nightly", "SourceID": "src-1", "DestinationID": "dst-1",
     "CronExpression": "0 0 2 * * *", "Enabled": true, "Mode": "incremental"},
    {"ID": "sch-2", "Name": "Paused", "SourceID": "src-2", "DestinationID": "dst-1",
     "CronExpression": "@daily", "Enabled": false, "Mode": ""}
  ],
  "version": 1,
  "encrypted": false
})";

TEST_F(ConfigCmdTest, NoFileShowsEmptyListsAndValidates) {
  auto show = Run({"config", "show"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out, "Configuration file: " + ConfigPath() + "\n\nSources (0):\n  (none)\n\nDestinations (0):\n  (none)\n"
                      "\nSchedules (0):\n  (none)\n");
  // Nothing to validate is no valid configuration.
  auto v = Run({"config", "validate"});
  EXPECT_EQ(v.code, 1);
  const std::string missing =
      "configuration file does not exist at " + ConfigPath() + ". Run 'orvane-sync config init' first";
  EXPECT_EQ(v.out, "✗ Configuration invalid: " + missing + "\n");
  EXPECT_THAT(v.err, EndsWith("\nError: " + missing + "\n"));
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
}

TEST_F(ConfigCmdTest, ShowTextForm) {
  WriteConfig(kPlainDoc);
  auto r = Run({"config", "show"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Configuration file: " + ConfigPath() + "\n\n"
            "Sources (2):\n"
            "  • Orders DB [src-1] - PostgreSQL\n"
            "    Host: db.local:5432, Database: orders\n"
            "  • Share [src-2] - FileSystem\n"
            "    Path: /srv/share\n"
            "\nDestinations (1):\n"
            "  • Bucket [dst-1] - S3\n"
            "    Bucket: b1/in (Region: eu-west-1)\n"
            "    Host: h:9, Database: d\n"
            "\nSchedules (2):\n"
            "  • Nightly [sch-1] - 0 0 2 * * * (enabled)\n"
            "    Source: src-1 → Destination: dst-1, Mode: incremental\n"
            "  • Paused [sch-2] - @daily (disabled)\n"
            "    Source: src-2 → Destination: dst-1, Mode: \n");
  // Only exactly "json" selects JSON.
  EXPECT_EQ(Run({"config", "show", "-o", "JSON"}).out, r.out);
}

TEST_F(ConfigCmdTest, ShowJsonMasksCredentials) {
  WriteConfig(kPlainDoc);
  auto r = Run({"config", "show", "--output", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("{\n  \"sources\": [\n    {\n      \"ID\": \"src-1\",\n"));
  EXPECT_THAT(r.out, EndsWith("\n}\n"));
  for (const char* secret : {"pg-pass", "src-secret", "s3-secret", "api-key", "dst-pass", "postgres://"})
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(secret))) << secret;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["sources"][0]["Password"], "********");
  EXPECT_EQ(j["sources"][0]["SecretAccessKey"], "********");
  EXPECT_EQ(j["sources"][0]["ConnectionString"], "********");
  EXPECT_EQ(j["sources"][0]["Username"], "u");
  EXPECT_EQ(j["sources"][1]["Password"], "");  // empty stays empty
  EXPECT_EQ(j["destinations"][0]["Password"], "********");
  EXPECT_EQ(j["destinations"][0]["SecretAccessKey"], "********");
  EXPECT_EQ(j["destinations"][0]["APIKey"], "********");
  EXPECT_EQ(j["destinations"][0]["ConnectionString"], "********");
  EXPECT_EQ(j["encrypted"], false);

  auto s = Run({"config", "show", "-o", "json", "--show-secrets"});
  auto js = nlohmann::json::parse(s.out);
  EXPECT_EQ(js["sources"][0]["Password"], "pg-pass");
  EXPECT_EQ(js["destinations"][0]["APIKey"], "api-key");
  // The text form prints no credential at all.
  auto t = Run({"config", "show", "--show-secrets"});
  EXPECT_THAT(t.out, ::testing::Not(HasSubstr("pass")));
}

TEST_F(ConfigCmdTest, ShowSecretsDecrypts) {
  std::string key = WriteKeyFile();
  config::EncryptionManager em(key);
  auto stored = em.Encrypt("s3cret!");
  ASSERT_TRUE(stored);
  WriteConfig(R"({"sources": [{"ID": "a", "Name": "A", "SourceType": "MySQL", "Password": ")" + *stored +
              R"("}], "destinations": null, "schedules": null, "version": 1, "encrypted": true})");
  auto r = Run({"config", "show", "-o", "json", "--show-secrets"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["sources"][0]["Password"], "s3cret!");
  EXPECT_EQ(j["encrypted"], true);
  auto m = Run({"config", "show", "-o", "json"});
  EXPECT_EQ(nlohmann::json::parse(m.out)["sources"][0]["Password"], "********");
  EXPECT_THAT(m.out, ::testing::Not(HasSubstr(*stored)));
  // Without the key the document cannot be read, and nothing is made.
  std::filesystem::remove(ConfigDir() / "encryption.key");
  auto f = Run({"config", "show"});
  EXPECT_EQ(f.code, 1);
  EXPECT_THAT(f.err, StartsWith("Error: failed to load config: failed to get encryption key: "));
  EXPECT_FALSE(std::filesystem::exists(ConfigDir() / "encryption.key"));
}

TEST_F(ConfigCmdTest, InitCreatesAndRefusesToOverwrite) {
  auto r = Run({"config", "init"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Configuration initialized at " + ConfigPath() + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ConfigDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto j = nlohmann::json::parse(ReadConfig());
  EXPECT_EQ(j["sources"], nlohmann::json::array());
  EXPECT_EQ(j["destinations"], nlohmann::json::array());
  EXPECT_EQ(j["schedules"], nlohmann::json::array());
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["encrypted"], true);
  // With no keyring reachable the key went to the key file.
  EXPECT_TRUE(std::filesystem::exists(ConfigDir() / "encryption.key"));

  WriteConfig(kPlainDoc);
  auto again = Run({"config", "init"});
  EXPECT_EQ(again.code, 1);
  const std::string msg = "configuration file already exists at " + ConfigPath() + "\nUse --force to overwrite";
  EXPECT_THAT(again.err, StartsWith("Error: " + msg + "\nUsage:\n  orvane-sync config init [flags]\n"));
  EXPECT_THAT(again.err, EndsWith("\nError: " + msg + "\n"));
  EXPECT_EQ(ReadConfig(), kPlainDoc);

  auto forced = Run({"config", "init", "--force"});
  EXPECT_EQ(forced.code, 0);
  EXPECT_EQ(nlohmann::json::parse(ReadConfig())["sources"], nlohmann::json::array());
  EXPECT_THAT(Run({"config", "show"}).out, HasSubstr("Sources (0):\n  (none)\n"));
}

TEST_F(ConfigCmdTest, ResetAsksFirst) {
  struct Case {
    std::string input;
    bool resets;
  };
  const std::string prompt = "This will delete all configuration. Are you sure? [y/N]: ";
  for (const Case& c : std::vector<Case>{{"yes\n", true},
                                         {"YES\n", true},
                                         {"Yes please\n", true},
                                         {"ye\n", false},
                                         {"yess\n", false},
                                         {"\n", false},
                                         {"", false},
                                         {"n\n", false},
                                         {"yy\n", false},
                                         {"Y\n", true},
                                         {"y\n", true},
                                         {"  y  and more\n", true},
                                         {"y", true}}) {
    WriteConfig(kPlainDoc);
    auto r = Run({"config", "reset"}, c.input);
    EXPECT_EQ(r.code, 0) << c.input << r.err;
    if (c.resets) {
      EXPECT_EQ(r.out, prompt + "✓ Configuration reset to defaults\n") << c.input;
      EXPECT_EQ(nlohmann::json::parse(ReadConfig())["sources"], nlohmann::json::array()) << c.input;
    } else {
      EXPECT_EQ(r.out, prompt + "Aborted.\n") << c.input;
      EXPECT_EQ(ReadConfig(), kPlainDoc) << c.input;
    }
  }
  // --force asks nothing; a missing file is reset all the same.
  std::filesystem::remove(ConfigPath());
  auto f = Run({"config", "reset", "-f"});
  EXPECT_EQ(f.out, "✓ Configuration reset to defaults\n");
  EXPECT_TRUE(std::filesystem::exists(ConfigPath()));
}

TEST_F(ConfigCmdTest, ValidateReportsEveryFinding) {
  // Folders and buckets that can be used: only the findings below are wrong.
  const std::string a = Home().string();
  WriteConfig(R"({
    "sources": [{"ID": "", "Name": "NoId1", "SourceType": "FileSystem", "Path": ")" + a + R"("},
                {"ID": "", "Name": "NoId2", "SourceType": "FileSystem", "Path": ")" + a + R"("},
                {"ID": "s1", "Name": "", "SourceType": "FileSystem", "Path": ")" + a + R"("},
                {"ID": "s1", "Name": "Dup", "SourceType": "FileSystem", "Path": ")" + a + R"("}],
    "destinations": [{"ID": "d1", "Name": "D", "DestType": "S3", "BucketName": "bucket-b"},
                     {"ID": "", "Name": "", "DestType": "S3", "BucketName": "bucket-b"}],
    "schedules": [{"ID": "", "Name": "A", "SourceID": "", "DestinationID": "nope", "CronExpression": ""},
                  {"ID": "x", "Name": "", "SourceID": "ghost", "DestinationID": "d1", "CronExpression": "@hourly"},
                  {"ID": "x", "Name": "B", "SourceID": "s1", "DestinationID": "", "CronExpression": "* * *"}],
    "version": 1, "encrypted": false})");
  auto r = Run({"config", "validate"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "✗ Configuration has errors:\n"
            "  • source 'NoId1' has no ID\n"
            "  • source 'NoId2' has no ID\n"
            "  • duplicate source ID: \n"
            "  • source 's1' has no name\n"
            "  • duplicate source ID: s1\n"
            "  • destination '' has no ID\n"
            "  • destination '' has no name\n"
            "  • schedule 'A' has no ID\n"
            "  • schedule 'A' has no source ID\n"
            "  • schedule 'A' references unknown destination: nope\n"
            "  • schedule 'A' has no cron expression\n"
            "  • schedule 'x' has no name\n"
            "  • schedule '' references unknown source: ghost\n"
            "  • schedule 'B' has no destination ID\n"
            // What would not run comes after the consistency findings.
            "  • duplicate schedule ID: x\n"
            "  • schedule 'B' has a cron expression the scheduler refuses: * * *: " + CronRefusal("* * *") + "\n"
            "  • schedule 'B' references source ID s1, which 2 sources share\n");
  EXPECT_THAT(r.err, EndsWith("\nError: configuration validation failed with 17 errors\n"));

  WriteConfig(R"({"sources": [{"ID": "a", "Name": "A", "SourceType": "FileSystem", "Path": ")" + a + R"("},
                              {"ID": "a", "Name": "B", "SourceType": "FileSystem", "Path": ")" + a + R"("}], "version": 1})");
  auto one = Run({"config", "validate"});
  EXPECT_EQ(one.out, "✗ Configuration has errors:\n  • duplicate source ID: a\n");
  EXPECT_THAT(one.err, EndsWith("\nError: configuration validation failed with 1 error\n"));
  // With both streams in one file, the findings come before the report.
  auto combined = RunCombined({"config", "validate"});
  EXPECT_THAT(combined.out, StartsWith("✗ Configuration has errors:\n  • duplicate source ID: a\nError: "));

  // The plain document with a folder that exists, a bucket S3 allows and
  // both keys, in a file only its owner can read.
  WriteConfig(base::ReplaceAll(base::ReplaceAll(base::ReplaceAll(kPlainDoc, "/srv/share", a), "\"b1\"", "\"bucket-1\""),
                               "\"SecretAccessKey\": \"s3-secret\"",
                               "\"AccessKeyID\": \"AKIA1\", \"SecretAccessKey\": \"s3-secret\""));
  std::filesystem::permissions(ConfigPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto ok = Run({"config", "validate"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "✓ Configuration valid (" + ConfigPath() + ")\n  Sources: 2, Destinations: 1, Schedules: 2\n");
}

TEST_F(ConfigCmdTest, UnreadableDocument) {
  WriteConfig("{ not json");
  auto v = Run({"config", "validate"});
  EXPECT_EQ(v.code, 1);
  EXPECT_THAT(v.out, StartsWith("✗ Configuration invalid: failed to parse config file: "));
  EXPECT_THAT(v.err, StartsWith("Error: failed to parse config file: "));
  auto s = Run({"config", "show"});
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.out, "");
  EXPECT_THAT(s.err, StartsWith("Error: failed to load config: failed to parse config file: "));
}

// Nested far deeper than any real file (and than a parse that built it
// could take): refused as a parse error, never a crash.
TEST_F(ConfigCmdTest, ADocumentNestedTooDeepIsAParseError) {
  WriteConfig("{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"version\":1}");
  const std::string why = "failed to parse config file: JSON nested deeper than 128 levels (at byte 134)";
  auto v = Run({"config", "validate"});
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.out, "✗ Configuration invalid: " + why + "\n");
  EXPECT_THAT(v.err, StartsWith("Error: " + why + "\nUsage:\n"));
  for (const char* format : {"human", "json"}) {
    auto s = Run({"config", "show", "-o", format});
    EXPECT_EQ(s.code, 1) << format;
    EXPECT_EQ(s.out, "") << format;
    EXPECT_THAT(s.err, StartsWith("Error: failed to load config: " + why + "\nUsage:\n")) << format;
  }
}

TEST_F(ConfigCmdTest, PathOnlyPrintsThePath) {
  auto r = Run({"config", "path"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, ConfigPath() + "\n");
  EXPECT_FALSE(std::filesystem::exists(ConfigDir()));
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
}

// A recording editor: writes its argument count and each argument, one per
// line, to the file named by EDITOR_LOG.
class ConfigEditTest : public ConfigCmdTest {
 protected:
  void SetUp() override {
    // A home whose path would break a command pasted together as text.
    home_ = Temp("my home 'with' \"quotes\" $(touch pwned) `x`");
    std::filesystem::create_directories(home_);
    SetEnv("HOME", home_.string());
    SetEnv("EDITOR_LOG", Temp("editor.log").string());
    editor_ = Temp("bin") / "record-editor";
    orvane::testing::WriteFile(editor_,
                               "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$EDITOR_LOG\"\n"
                               "exit \"${EDITOR_EXIT:-0}\"\n");
    std::filesystem::permissions(editor_, std::filesystem::perms::owner_all);
  }
  std::string Path() const { return (home_ / ".config/orvane-sync/config.json").string(); }
  void Init() { ASSERT_EQ(Run({"config", "init"}).code, 0); }
  std::string Log() { return orvane::testing::ReadFile(Temp("editor.log")); }

  std::filesystem::path home_, editor_;
};

TEST_F(ConfigEditTest, EditorGetsThePathAsOneArgument) {
  Init();
  SetEnv("EDITOR", editor_.string());
  auto r = Run({"config", "edit"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Log(), "1\n" + Path() + "\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(ConfigEditTest, EditorOptionsAndFallbacks) {
  Init();
  // Options written into the variable are kept.
  SetEnv("EDITOR", editor_.string() + " --wait -n");
  Run({"config", "edit"});
  EXPECT_EQ(Log(), "3\n--wait\n-n\n" + Path() + "\n");
  // An empty EDITOR gives way to VISUAL.
  SetEnv("EDITOR", "");
  SetEnv("VISUAL", editor_.string());
  Run({"config", "edit"});
  EXPECT_EQ(Log(), "1\n" + Path() + "\n");
  // Neither: the system's opener, found on PATH.
  SetEnv("VISUAL", "");
  auto bin = editor_.parent_path();
  std::filesystem::copy_file(editor_, bin / "xdg-open");
  SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  auto r = Run({"config", "edit"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Log(), "1\n" + Path() + "\n");
}

TEST_F(ConfigEditTest, Failures) {
  SetEnv("EDITOR", editor_.string());
  auto missing = Run({"config", "edit"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err,
              StartsWith("Error: configuration file does not exist. Run 'orvane-sync config init' first\nUsage:\n"));
  EXPECT_FALSE(std::filesystem::exists(Temp("editor.log")));

  Init();
  SetEnv("EDITOR_EXIT", "3");
  auto failed = Run({"config", "edit"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, EndsWith("\nError: failed to open editor: exit status 3\n"));
}

TEST(ValidateConfigTest, EmptyIdsAndSchedules) {
  config::ConfigData doc;
  doc.Sources.resize(2);  // two sources with no ID and no name
  doc.Schedules.push_back(core::ScheduleConfig{.ID = "s", .Name = "S", .SourceID = "", .DestinationID = "",
                                               .CronExpression = "@daily", .Enabled = true, .Mode = ""});
  EXPECT_EQ(validateConfig(doc), (std::vector<std::string>{"source '' has no ID", "source '' has no name",
                                                           "source '' has no ID", "source '' has no name",
                                                           "duplicate source ID: ", "schedule 'S' has no source ID",
                                                           "schedule 'S' has no destination ID",
                                                           "source '' has unknown kind '' (one of MySQL, PostgreSQL, "
                                                           "DuckDB, FileSystem)",
                                                           "source '' has unknown kind '' (one of MySQL, PostgreSQL, "
                                                           "DuckDB, FileSystem)"}));
  EXPECT_TRUE(validateConfig(config::ConfigData{}).empty());
}

// Each record that the executor or the scheduler would refuse gets a finding
// naming it; records that can run get none.
// A folder and an SQLite file that a source can read.
struct RunnableFiles {
  orvane::testing::TempDir dir;
  std::string folder = (dir / "share").string();
  std::string sqlite = (dir / "orders.db").string();
  std::string empty = (dir / "empty.db").string();
  RunnableFiles() {
    std::filesystem::create_directories(folder);
    orvane::testing::WriteFile(sqlite, std::string("SQLite format 3\0", 16) + std::string(84, '\0'));
    orvane::testing::WriteFile(empty, "");
  }
};

TEST(ValidateConfigTest, WhatCannotRun) {
  RunnableFiles files;
  auto source = [&](std::string kind, std::string format = "") {
    core::DataSourceConfig s;
    s.ID = "src-1";
    s.Name = "Orders";
    s.SourceType = std::move(kind);
    s.ExportFormat = std::move(format);
    s.Path = files.folder;
    s.FilePath = files.sqlite;
    return s;
  };
  auto dest = [](std::string kind, std::string bucket = "bucket-b") {
    core::DestinationConfig d;
    d.ID = "dst-1";
    d.Name = "Bucket";
    d.DestType = std::move(kind);
    d.BucketName = std::move(bucket);
    return d;
  };
  auto schedule = [](std::string cron, std::string mode = "") {
    core::ScheduleConfig s;
    s.ID = "sch-1";
    s.Name = "Nightly";
    s.SourceID = "src-1";
    s.DestinationID = "dst-1";
    s.CronExpression = std::move(cron);
    s.Mode = std::move(mode);
    return s;
  };
  struct Case {
    std::string what;
    config::ConfigData doc;
    std::vector<std::string> findings;
  };
  auto doc = [&](core::DataSourceConfig s, core::DestinationConfig d, std::vector<core::ScheduleConfig> sch) {
    config::ConfigData c;
    c.Sources = {std::move(s)};
    c.Destinations = {std::move(d)};
    c.Schedules = std::move(sch);
    return c;
  };
  auto fs_without_path = source("FileSystem");
  fs_without_path.Path = "";
  auto fs_by_connection = fs_without_path;
  fs_by_connection.ConnectionString = files.folder;
  auto file_without_path = source("DuckDB");
  file_without_path.FilePath = "";
  auto unnamed = source("Oracle");
  unnamed.Name = "";
  auto shared = doc(source("MySQL"), dest("S3"), {schedule("@daily")});
  shared.Sources.push_back(source("PostgreSQL"));
  shared.Destinations.push_back(dest("S3"));

  std::vector<Case> cases = {
      {"every kind that runs", doc(source("MySQL", "parquet"), dest("S3"), {schedule("0 0 2 * * *", "incremental")}), {}},
      {"csv, json and the empty format", doc(source("PostgreSQL", "json"), dest("S3"), {schedule("@every 1h30m", "initial")}), {}},
      {"a FileSystem source by its connection string", doc(fs_by_connection, dest("S3"), {}), {}},
      {"SQLite", doc(source("SQLite"), dest("S3"), {}),
       {"source 'Orders' has unknown kind 'SQLite' (one of MySQL, PostgreSQL, DuckDB, FileSystem; an SQLite file is the "
        "kind DuckDB)"}},
      {"no name: the ID", doc(unnamed, dest("S3"), {}),
       {"source 'src-1' has no name",
        "source 'src-1' has unknown kind 'Oracle' (one of MySQL, PostgreSQL, DuckDB, FileSystem)"}},
      {"an S3 source", doc(source("S3"), dest("S3"), {}),
       {"source 'Orders' has kind S3, which cannot be run (sources are MySQL, PostgreSQL, DuckDB and FileSystem)"}},
      {"format in capitals", doc(source("DuckDB", "JSON"), dest("S3"), {}),
       {"source 'Orders' has export format 'JSON' (one of csv, json, parquet)"}},
      {"format xlsx", doc(source("MySQL", "xlsx"), dest("S3"), {}),
       {"source 'Orders' has export format 'xlsx' (one of csv, json, parquet)"}},
      {"a directory tree has no format", doc(source("FileSystem", "xlsx"), dest("S3"), {}), {}},
      {"no path", doc(fs_without_path, dest("S3"), {}), {"source 'Orders' has no path"}},
      {"no file", doc(file_without_path, dest("S3"), {}), {"source 'Orders' has no file path"}},
      {"no bucket", doc(source("MySQL"), dest("S3", ""), {}), {"destination 'Bucket' has no bucket name"}},
      {"a database destination", doc(source("MySQL"), dest("PostgreSQL"), {}),
       {"destination 'Bucket' has kind PostgreSQL, which cannot be run (destinations are S3)"}},
      {"an unknown destination", doc(source("MySQL"), dest("s3"), {}),
       {"destination 'Bucket' has unknown kind 's3' (destinations are S3)"}},
      {"five fields", doc(source("MySQL"), dest("S3"), {schedule("0 2 * * *")}),
       {"schedule 'Nightly' has a cron expression the scheduler refuses: 0 2 * * *: " + CronRefusal("0 2 * * *")}},
      {"nonsense", doc(source("MySQL"), dest("S3"), {schedule("every night")}),
       {"schedule 'Nightly' has a cron expression the scheduler refuses: every night: " + CronRefusal("every night")}},
      {"a part of a second", doc(source("MySQL"), dest("S3"), {schedule("@every 2500ms")}),
       {"schedule 'Nightly' has a cron expression the scheduler refuses: @every 2500ms: @every needs a whole number "
        "of seconds, got 2500ms (schedules run to the second)"}},
      {"never fires", doc(source("MySQL"), dest("S3"), {schedule("0 0 0 30 2 *")}),
       {"schedule 'Nightly' has a cron expression the scheduler refuses: 0 0 0 30 2 *: the expression never matches a "
        "date"}},
      {"mode", doc(source("MySQL"), dest("S3"), {schedule("@daily", "full")}),
       {"schedule 'Nightly' has invalid mode 'full' (must be 'initial' or 'incremental')"}},
      {"shared identifiers", shared,
       {"duplicate source ID: src-1", "duplicate destination ID: dst-1",
        "schedule 'Nightly' references source ID src-1, which 2 sources share",
        "schedule 'Nightly' references destination ID dst-1, which 2 destinations share"}},
  };
  for (const Case& c : cases) EXPECT_EQ(validateConfig(c.doc), c.findings) << c.what;
}

// Fields the daemon and the executor would trip over at the first run, each
// found by its record.
TEST(ValidateConfigTest, FieldsThatCannotRun) {
  RunnableFiles files;
  orvane::testing::WriteFile(files.dir / "notes.txt", "not a database at all, just some words");
  struct Case {
    std::string what;
    std::function<void(core::DataSourceConfig&, core::DestinationConfig&)> change;
    std::string finding;  // empty: none
  };
  const std::string folder = files.folder;
  std::vector<Case> cases = {
      {"a folder that can run", [](auto&, auto&) {}, ""},
      {"missing folder", [](auto& s, auto&) { s.Path = "/nonexistent/share"; },
       "source 'Share' has path '/nonexistent/share', which does not exist: the path must be an absolute, readable "
       "folder"},
      {"a file", [&](auto& s, auto&) { s.Path = files.sqlite; },
       "source 'Share' has path '" + files.sqlite + "', which is not a folder: the path must be an absolute, readable "
       "folder"},
      {"relative", [](auto& s, auto&) { s.Path = "srv/share"; },
       "source 'Share' has path 'srv/share', which is not absolute: the path must be an absolute, readable folder"},
      {"tilde", [](auto& s, auto&) { s.Path = "~/share"; },
       "source 'Share' has path '~/share', which is not absolute (\"~\" is not expanded: write the full path): the "
       "path must be an absolute, readable folder"},
      {"NUL", [&](auto& s, auto&) { s.Path = folder + std::string("\0x", 2); },
       "source 'Share' has path '" + folder + std::string("\0x", 2) +
           "', which holds a NUL character: the path must be an absolute, readable folder"},
      {"by connection string, not shown", [](auto& s, auto&) { s.Path = "", s.ConnectionString = "/nonexistent/cs"; },
       "source 'Share' has a connection string path, which does not exist: the path must be an absolute, readable "
       "folder"},
      {"SQLite file missing",
       [](auto& s, auto&) { s.SourceType = "DuckDB", s.FilePath = "/nonexistent/app.db"; },
       "source 'Share' has file path '/nonexistent/app.db', which does not exist"},
      {"no SQLite file", [&](auto& s, auto&) { s.SourceType = "DuckDB", s.FilePath = (files.dir / "notes.txt").string(); },
       "source 'Share' has file path '" + (files.dir / "notes.txt").string() +
           "', which is not an SQLite database (it does not begin with the SQLite header)"},
      {"a folder as SQLite file", [&](auto& s, auto&) { s.SourceType = "DuckDB", s.FilePath = folder; },
       "source 'Share' has file path '" + folder + "', which is a folder"},
      {"SQLite file", [&](auto& s, auto&) { s.SourceType = "DuckDB", s.FilePath = files.sqlite; }, ""},
      {"an empty SQLite file", [&](auto& s, auto&) { s.SourceType = "DuckDB", s.FilePath = files.empty; },
       "source 'Share' has file path '" + files.empty +
           "', which is not an SQLite database (it does not begin with the SQLite header)"},
      {"tables with quoted parts",
       [&](auto& s, auto&) {
         s.SourceType = "DuckDB", s.FilePath = files.sqlite, s.IncludeTables = std::vector<std::string>{"\"my.schema\".t", "a.b.c", "\"x.y\""};
       },
       ""},
      {"an unclosed quote in a table",
       [&](auto& s, auto&) { s.SourceType = "DuckDB", s.FilePath = files.sqlite, s.IncludeTables = std::vector<std::string>{"ok", "\"my.schema.t"}; },
       "source 'Share' has an IncludeTables entry that names no table: invalid table name \"my.schema.t: a double "
       "quote is not closed"},
      {"bucket with capitals and signs", [](auto&, auto& d) { d.BucketName = "My_Bucket!"; },
       "destination 'Archive' has bucket name 'My_Bucket!', which S3 does not allow: a bucket name has only lower-case "
       "letters, digits, dots and hyphens"},
      {"short bucket", [](auto&, auto& d) { d.BucketName = "ab"; },
       "destination 'Archive' has bucket name 'ab', which S3 does not allow: a bucket name has 3 to 63 characters"},
      {"long bucket", [](auto&, auto& d) { d.BucketName = std::string(64, 'a'); },
       "destination 'Archive' has bucket name '" + std::string(64, 'a') +
           "', which S3 does not allow: a bucket name has 3 to 63 characters"},
      {"bucket ending in a hyphen", [](auto&, auto& d) { d.BucketName = "archive-"; },
       "destination 'Archive' has bucket name 'archive-', which S3 does not allow: a bucket name begins and ends with a "
       "letter or a digit"},
      {"two dots", [](auto&, auto& d) { d.BucketName = "a..b"; },
       "destination 'Archive' has bucket name 'a..b', which S3 does not allow: a bucket name has no two dots in a row"},
      {"an address", [](auto&, auto& d) { d.BucketName = "192.168.5.4"; },
       "destination 'Archive' has bucket name '192.168.5.4', which S3 does not allow: a bucket name is not an IP "
       "address"},
      {"reserved start", [](auto&, auto& d) { d.BucketName = "xn--archive"; },
       "destination 'Archive' has bucket name 'xn--archive', which S3 does not allow: a bucket name does not begin "
       "with \"xn--\""},
      {"dotted bucket", [](auto&, auto& d) { d.BucketName = "acme.archive-1"; }, ""},
      {"storage class", [](auto&, auto& d) { d.StorageClass = "SUPERFAST"; },
       "destination 'Archive' has storage class 'SUPERFAST' (one of STANDARD, REDUCED_REDUNDANCY, STANDARD_IA, "
       "ONEZONE_IA, INTELLIGENT_TIERING, GLACIER, DEEP_ARCHIVE, OUTPOSTS, GLACIER_IR, SNOW, EXPRESS_ONEZONE)"},
      {"storage class in lower case", [](auto&, auto& d) { d.StorageClass = "glacier"; },
       "destination 'Archive' has storage class 'glacier' (one of STANDARD, REDUCED_REDUNDANCY, STANDARD_IA, "
       "ONEZONE_IA, INTELLIGENT_TIERING, GLACIER, DEEP_ARCHIVE, OUTPOSTS, GLACIER_IR, SNOW, EXPRESS_ONEZONE)"},
      {"GLACIER_IR", [](auto&, auto& d) { d.StorageClass = "GLACIER_IR"; }, ""},
      {"prefix above the bucket", [](auto&, auto& d) { d.Prefix = "../escape"; },
       "destination 'Archive': prefix \"../escape\" climbs above the bucket"},
      {"prefix ..", [](auto&, auto& d) { d.Prefix = ".."; },
       "destination 'Archive': prefix \"..\" climbs above the bucket"},
      {"prefix that comes back", [](auto&, auto& d) { d.Prefix = "a/../b/"; }, ""},
      {"prefix with leading slashes", [](auto&, auto& d) { d.Prefix = "//backups"; }, ""},
      {"prefix of slashes only", [](auto&, auto& d) { d.Prefix = "//"; }, ""},
      {"rooted prefix above the bucket", [](auto&, auto& d) { d.Prefix = "/../escape"; },
       "destination 'Archive': prefix \"/../escape\" climbs above the bucket"},
      {"file endpoint", [](auto&, auto& d) { d.EndpointURL = "file:///etc/passwd"; },
       "destination 'Archive' has endpoint URL 'file:///etc/passwd', which is not an http or https address"},
      {"endpoint with a password", [](auto&, auto& d) { d.EndpointURL = "http://key:hunter2@127.0.0.1:9000"; },
       "destination 'Archive' has endpoint URL 'http://127.0.0.1:9000', which holds a user name or password (keys "
       "belong in AccessKeyID and SecretAccessKey, or the profile)"},
      {"endpoint without a host", [](auto&, auto& d) { d.EndpointURL = "http://"; },
       "destination 'Archive' has endpoint URL 'http://', which names no host"},
      {"https endpoint", [](auto&, auto& d) { d.EndpointURL = "https://s3.eu-west-1.amazonaws.com"; }, ""},
  };
  for (std::int64_t port : std::vector<std::int64_t>{-1, -5, 70000, 99999, 111539, INT64_MAX}) {
    cases.push_back({"port " + std::to_string(port),
                     [port](auto& s, auto&) { s.SourceType = "MySQL", s.Port = port; },
                     "source 'Share' has port " + std::to_string(port) + " (0 for the default, or 1 to 65535)"});
  }
  for (std::int64_t port : std::vector<std::int64_t>{0, 1, 5432, 65535})
    cases.push_back({"port " + std::to_string(port), [port](auto& s, auto&) { s.SourceType = "PostgreSQL", s.Port = port; }, ""});
  cases.push_back({"port beside a connection string",
                   [](auto& s, auto&) { s.SourceType = "PostgreSQL", s.Port = -1, s.ConnectionString = "postgres://h/d"; },
                   ""});

  for (const Case& c : cases) {
    config::ConfigData doc;
    core::DataSourceConfig s;
    s.ID = "src-1";
    s.Name = "Share";
    s.SourceType = "FileSystem";
    s.Path = folder;
    core::DestinationConfig d;
    d.ID = "dst-1";
    d.Name = "Archive";
    d.DestType = "S3";
    d.BucketName = "acme-archive";
    c.change(s, d);
    doc.Sources = {s};
    doc.Destinations = {d};
    auto findings = validateConfig(doc);
    if (c.finding.empty()) {
      EXPECT_TRUE(findings.empty()) << c.what << ": " << ::testing::PrintToString(findings);
    } else {
      EXPECT_EQ(findings, std::vector<std::string>{c.finding}) << c.what;
    }
  }
}

// The records a user might type, through the command: none of them passes,
// and each finding names its record.
TEST_F(ConfigCmdTest, ValidateRefusesRecordsThatCannotRun) {
  WriteConfig(R"({
    "sources": [{"ID": "src-rel", "Name": "Relative", "SourceType": "FileSystem", "Path": "share"},
                {"ID": "src-nul", "Name": "Nul", "SourceType": "FileSystem", "Path": "/tmp\u0000x"},
                {"ID": "src-db", "Name": "Shop", "SourceType": "MySQL", "Host": "127.0.0.1", "Port": 111539},
                {"ID": "src-file", "Name": "Field", "SourceType": "DuckDB", "FilePath": "/nonexistent/app.db"}],
    "destinations": [{"ID": "dst-1", "Name": "Bad", "DestType": "S3", "BucketName": "My_Bucket!",
                      "StorageClass": "SUPERFAST", "Prefix": "../escape", "EndpointURL": "file:///etc/passwd"}],
    "schedules": [{"ID": "sch-1", "Name": "One", "SourceID": "src-rel", "DestinationID": "dst-1",
                   "CronExpression": "@daily", "Enabled": true},
                  {"ID": "sch-1", "Name": "Two", "SourceID": "src-db", "DestinationID": "dst-1",
                   "CronExpression": "@daily", "Enabled": true}],
    "version": 1, "encrypted": false})");
  auto r = Run({"config", "validate"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, StartsWith("✗ Configuration has errors:\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("✓")));
  for (const char* finding :
       {"source 'Relative' has path 'share', which is not absolute",
        "source 'Nul' has path '/tmp\\x00x', which holds a NUL character", "source 'Shop' has port 111539",
        "source 'Field' has file path '/nonexistent/app.db', which does not exist",
        "destination 'Bad' has bucket name 'My_Bucket!'", "destination 'Bad' has storage class 'SUPERFAST'",
        "destination 'Bad': prefix \"../escape\" climbs above the bucket",
        "destination 'Bad' has endpoint URL 'file:///etc/passwd'", "duplicate schedule ID: sch-1"})
    EXPECT_THAT(r.out, HasSubstr("  • " + std::string(finding))) << r.out;
  EXPECT_THAT(r.err, EndsWith("\nError: configuration validation failed with 9 errors\n"));
}

// A password typed into the file that `config init` marked encrypted: every
// reader names the record, the field and the way out.
TEST_F(ConfigCmdTest, HandTypedSecretNamesTheRecordAndTheFix) {
  ASSERT_EQ(Run({"config", "init"}).code, 0);
  auto doc = nlohmann::ordered_json::parse(ReadConfig());
  doc["sources"] = nlohmann::json::array(
      {{{"ID", "src-mysql"}, {"Name", "Shop"}, {"SourceType", "MySQL"}, {"Password", "mysql-password"}}});
  WriteConfig(doc.dump(2));
  const std::string cause =
      "failed to decrypt credentials: failed to decrypt source password: failed to decode base64: illegal base64 data "
      "at input byte 5 (source \"src-mysql\", field Password): the value is not encrypted; if you typed it by hand, "
      "set \"encrypted\": false (the window encrypts it at its next save)";
  auto v = Run({"config", "validate"});
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.out, "✗ Configuration invalid: " + cause + "\n");
  auto show = Run({"config", "show"});
  EXPECT_EQ(show.code, 1);
  EXPECT_THAT(show.err, StartsWith("Error: failed to load config: " + cause + "\n"));
  EXPECT_THAT(show.err, ::testing::Not(HasSubstr("mysql-password")));

  // The fix it names works.
  doc["encrypted"] = false;
  WriteConfig(doc.dump(2));
  EXPECT_EQ(Run({"config", "show", "-o", "json", "--show-secrets"}).code, 0);
}

// The key replaced, emptied or cut: validate names the key and where it
// lies, and never advises marking the file plain for a value that has the
// encrypted form.
TEST_F(ConfigCmdTest, AReplacedOrDamagedKeyIsNamed) {
  const std::string key = WriteKeyFile();
  const std::string sealed = *config::EncryptionManager(key).Encrypt("hunter2");
  WriteConfig(R"({"sources": [{"ID": "src-1", "Name": "Shop", "SourceType": "MySQL", "Password": ")" + sealed +
              R"("}], "version": 1, "encrypted": true})");
  ASSERT_EQ(Run({"config", "validate"}).code, 0);
  const std::string keyFile = (ConfigDir() / "encryption.key").string();
  struct Case {
    const char* name;
    std::string key_file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another key", base::Base64Encode(std::string(32, 'x')),
       "failed to decrypt credentials: failed to decrypt source password: failed to decrypt: message authentication "
       "failed (source \"src-1\", field Password): the value is encrypted under another key than the key in the key "
       "file " + keyFile + "; put back the key it was encrypted with (the values cannot be read without it)"},
      {"emptied", "", "failed to get encryption key: the key file " + keyFile +
                          " is empty: it holds no key; put back the key it held"},
      {"cut", base::Base64Encode(key.substr(0, 20)),
       "failed to get encryption key: the key file " + keyFile +
           " holds 20 bytes, which is no key (a key has 16, 24 or 32 bytes); put back the key it held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::WriteFile(keyFile, c.key_file);
    auto v = Run({"config", "validate"});
    EXPECT_EQ(v.code, 1);
    EXPECT_EQ(v.out, "✗ Configuration invalid: " + c.error + "\n");
    EXPECT_THAT(v.out, ::testing::Not(HasSubstr("\"encrypted\": false")));
  }

  // Marked plain after all (as the old advice had it): the values are not
  // taken for passwords without a word.
  WriteConfig(R"({"sources": [{"ID": "src-1", "Name": "Shop", "SourceType": "MySQL", "Password": ")" + sealed +
              R"("}], "version": 1, "encrypted": false})");
  std::filesystem::permissions(ConfigPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto v = Run({"config", "validate"});
  EXPECT_THAT(v.out, StartsWith("Warning: the file is marked \"encrypted\": false, but source \"src-1\" Password looks "
                                "encrypted: set \"encrypted\": true again and put back the key they were encrypted "
                                "with"));
}

// What the run would refuse, or fail on at its first step, validate
// refuses first, in the same words.
TEST_F(ConfigCmdTest, ValidateRefusesWhatTheRunRefuses) {
  orvane::testing::WriteFile(Home() / ".aws/credentials",
                             "[work]\naws_access_key_id = AKIAWORK\naws_secret_access_key = work-secret\n");
  WriteConfig(R"({
    "sources": [{"ID": "src-1", "Name": "App", "SourceType": "DuckDB", "FilePath": "data/app.db"},
                {"ID": "src-2", "Name": "Shop", "SourceType": "MySQL",
                 "ConnectionString": "mysql://shop:hunter2@127.0.0.1:3306/shop"},
                {"ID": "src-3", "Name": "Shop text", "SourceType": "MySQL",
                 "ConnectionString": "shop:hunter2@tcp(127.0.0.1:3306)/shop?timeout=5s"}],
    "destinations": [{"ID": "dst-1", "Name": "Spaced", "DestType": "S3", "BucketName": "bucket-1", "Region": "eu west 1"},
                     {"ID": "dst-2", "Name": "Half", "DestType": "S3", "BucketName": "bucket-1", "AccessKeyID": "AKIA1"},
                     {"ID": "dst-3", "Name": "Other half", "DestType": "S3", "BucketName": "bucket-1",
                      "SecretAccessKey": "s"},
                     {"ID": "dst-4", "Name": "No profile", "DestType": "S3", "BucketName": "bucket-1",
                      "AWSProfile": "nosuch"},
                     {"ID": "dst-5", "Name": "Profile", "DestType": "S3", "BucketName": "bucket-1",
                      "AWSProfile": "work", "Region": "eu-west-1"}],
    "schedules": [], "version": 1, "encrypted": false})");
  auto v = Run({"config", "validate"});
  EXPECT_EQ(v.code, 1);
  const std::vector<std::string> findings = {
      "source 'App' has file path 'data/app.db', which is not absolute: the path must be an absolute path to the "
      "database file",
      "source 'Shop' has a connection string the MySQL client cannot read: ",
      "(the form is user:password@tcp(host:port)/database, not a mysql:// address)",
      "destination 'Spaced' has region 'eu west 1', which is no region name (letters, digits and hyphens, as in "
      "eu-west-1)",
      "destination 'Half' has an access key ID but no secret access key: set both, or neither to use the profile or "
      "the environment",
      "destination 'Other half' has a secret access key but no access key ID: set both, or neither to use the "
      "profile or the environment",
      "destination 'No profile': failed to load AWS config: ",
  };
  for (const auto& f : findings) EXPECT_THAT(v.out, HasSubstr(f)) << v.out;
  EXPECT_THAT(v.out, ::testing::Not(HasSubstr("Shop text")));
  EXPECT_THAT(v.out, ::testing::Not(HasSubstr("'Profile'")));
  EXPECT_THAT(v.out, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(v.err, EndsWith("\nError: configuration validation failed with 6 errors\n"));
}

// Readable, not refused: a plain password in a file others may read.
TEST_F(ConfigCmdTest, ValidateWarnsOfPlainPasswordsOthersCanRead) {
  WriteConfig(R"({"sources": [{"ID": "src-1", "Name": "Shop", "SourceType": "MySQL", "Password": "hunter2"}],
                  "destinations": [], "schedules": [], "version": 1, "encrypted": false})");
  std::filesystem::permissions(ConfigPath(), static_cast<std::filesystem::perms>(0644));
  auto v = Run({"config", "validate"});
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_EQ(v.out, "Warning: " + ConfigPath() +
                       " holds passwords in plain text and can be read by others (mode 0644): chmod 600 it, or let "
                       "the window encrypt it\n✓ Configuration valid (" + ConfigPath() +
                       ")\n  Sources: 1, Destinations: 0, Schedules: 0\n");
  std::filesystem::permissions(ConfigPath(), static_cast<std::filesystem::perms>(0600));
  EXPECT_THAT(Run({"config", "validate"}).out, StartsWith("✓ Configuration valid"));
}

TEST_F(ConfigCmdTest, ShowRefusesOtherFormatsAndWords) {
  WriteConfig(kPlainDoc);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"config", "show", "-o", "yaml"}, "invalid output format \"yaml\" (accepted: human, json)"},
           {{"config", "show", "-o="}, "invalid output format \"\" (accepted: human, json)"},
           {{"config", "show", "--output="}, "invalid output format \"\" (accepted: human, json)"},
           {{"config", "show", "extra"}, "accepts 0 arg(s), received 1"},
       }) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\nUsage:\n  orvane-sync config show [flags]\n"));
  }
  EXPECT_EQ(Run({"config", "show", "-o", "human"}).code, 0);
}

// Names and paths from the file reach the terminal with their control
// characters escaped: no record can move the cursor or retitle the window.
TEST_F(ConfigCmdTest, ShowEscapesControlCharacters) {
  WriteConfig(R"({"sources": [{"ID": "s\u0007", "Name": "Evil\u001b]0;pwned\u0007\r\nFake line\u0000",
                               "SourceType": "FileSystem", "Path": "/tmp/\u001b[2J\u009b"}],
                  "destinations": [], "schedules": [], "version": 1, "encrypted": false})");
  auto r = Run({"config", "show"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  • Evil\\x1b]0;pwned\\x07\\r\\nFake line\\x00 [s\\x07] - FileSystem\n"
                               "    Path: /tmp/\\x1b[2J\\xc2\\x9b\n"));
  for (char c : r.out) {
    EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) << static_cast<int>(c);
  }
  // Text outside ASCII stays as it is.
  WriteConfig(R"({"sources": [{"ID": "s", "Name": "Zürich → Genève", "SourceType": "FileSystem"}], "version": 1})");
  EXPECT_THAT(Run({"config", "show"}).out, HasSubstr("  • Zürich → Genève [s] - FileSystem\n"));
}

TEST_F(ConfigEditTest, NoEditorSaysHowToSetOne) {
  Init();
  // No EDITOR, no VISUAL, and no system opener on PATH.
  SetEnv("PATH", Temp("empty-bin").string());
  std::filesystem::create_directories(Temp("empty-bin"));
  auto r = Run({"config", "edit"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, EndsWith("\nError: no editor is set: set EDITOR or VISUAL to one (for example: export "
                              "EDITOR=nano), then run 'orvane-sync config edit' again\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("127")));
}

}  // namespace
}  // namespace orvane::cli::testing

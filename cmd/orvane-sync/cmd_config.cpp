#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "cmd/orvane-sync/cmd_config.h"
#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/prompt.h"
#include "pkg/base/clock.h"
#include "pkg/config/config.h"
#include "pkg/core/records.h"
#include "pkg/platform/cron/schedule.h"
#include "pkg/platform/process/process.h"

namespace orvane::cli {

namespace {

constexpr const char* kMasked = "********";

void Mask(std::string& s) {
  if (!s.empty()) s = kMasked;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// What init and reset write: three empty lists, version 1, no sign-in.
config::ConfigData NewDocument() { return config::ConfigData{}; }

std::string DefaultEditor() {
#ifdef __APPLE__
  return "open -t";
#else
  return "xdg-open";
#endif
}

// A record as findings name it: its name, else its ID.
std::string Label(const std::string& name, const std::string& id) { return name.empty() ? id : name; }

template <class T>
int CountID(const std::vector<T>& records, const std::string& id) {
  int n = 0;
  for (const auto& r : records) n += r.ID == id ? 1 : 0;
  return n;
}

// What the executor and the scheduler would refuse when a job runs or a
// schedule is added, found before that: a configuration is "valid" only when
// each record can run.
void RunnableFindings(const config::ConfigData& doc, std::vector<std::string>& findings) {
  for (const auto& s : doc.Sources) {
    const std::string name = Label(s.Name, s.ID);
    const std::string& kind = s.SourceType;
    const bool database = kind == core::kDataSourceMySQL || kind == core::kDataSourcePostgreSQL ||
                          kind == core::kDataSourceDuckDB;
    if (kind == core::kDataSourceS3) {
      findings.push_back(fmt::format("source '{}' has kind S3, which cannot be run (sources are MySQL, PostgreSQL, "
                                     "DuckDB and FileSystem)",
                                     name));
    } else if (!database && kind != core::kDataSourceFileSystem) {
      std::string hint = kind == "SQLite" ? "; an SQLite file is the kind DuckDB" : "";
      findings.push_back(fmt::format("source '{}' has unknown kind '{}' (one of MySQL, PostgreSQL, DuckDB, FileSystem{})",
                                     name, kind, hint));
    }
    // The export source compares the format exactly; empty means csv.
    if (database && !s.ExportFormat.empty() && s.ExportFormat != "csv" && s.ExportFormat != "json" &&
        s.ExportFormat != "parquet")
      findings.push_back(
          fmt::format("source '{}' has export format '{}' (one of csv, json, parquet)", name, s.ExportFormat));
    if (kind == core::kDataSourceFileSystem && s.Path.empty() && s.ConnectionString.empty())
      findings.push_back(fmt::format("source '{}' has no path", name));
    if (kind == core::kDataSourceDuckDB && s.FilePath.empty() && s.ConnectionString.empty())
      findings.push_back(fmt::format("source '{}' has no file path", name));
  }
  for (const auto& d : doc.Destinations) {
    const std::string name = Label(d.Name, d.ID);
    const std::string& kind = d.DestType;
    if (kind == core::kDestinationMySQL || kind == core::kDestinationPostgreSQL || kind == core::kDestinationDuckDB ||
        kind == core::kDestinationCloudDB) {
      findings.push_back(
          fmt::format("destination '{}' has kind {}, which cannot be run (destinations are S3)", name, kind));
    } else if (kind != core::kDestinationS3) {
      findings.push_back(fmt::format("destination '{}' has unknown kind '{}' (destinations are S3)", name, kind));
    } else if (d.BucketName.empty()) {
      findings.push_back(fmt::format("destination '{}' has no bucket name", name));
    }
  }
  for (const auto& s : doc.Schedules) {
    const std::string name = Label(s.Name, s.ID);
    if (!s.CronExpression.empty()) {
      // The scheduler's own parser, and its refusal of an expression that
      // never fires.
      auto parsed = platform::cron::Parse(s.CronExpression);
      if (!parsed) {
        findings.push_back(fmt::format("schedule '{}' has a cron expression the scheduler refuses: {}: {}", name,
                                       s.CronExpression, parsed.error().message()));
      } else if (!(*parsed)->Next(base::SystemClock().Now())) {
        findings.push_back(fmt::format("schedule '{}' has a cron expression the scheduler refuses: {}: the expression "
                                       "never matches a date",
                                       name, s.CronExpression));
      }
    }
    if (!s.Mode.empty() && s.Mode != "initial" && s.Mode != "incremental")
      findings.push_back(fmt::format("schedule '{}' has invalid mode '{}' (must be 'initial' or 'incremental')", name,
                                     s.Mode));
    // The daemon takes the first record of an ID: a shared one is ambiguous.
    if (!s.SourceID.empty() && CountID(doc.Sources, s.SourceID) > 1)
      findings.push_back(fmt::format("schedule '{}' references source ID {}, which {} sources share", name, s.SourceID,
                                     CountID(doc.Sources, s.SourceID)));
    if (!s.DestinationID.empty() && CountID(doc.Destinations, s.DestinationID) > 1)
      findings.push_back(fmt::format("schedule '{}' references destination ID {}, which {} destinations share", name,
                                     s.DestinationID, CountID(doc.Destinations, s.DestinationID)));
  }
}

}  // namespace

void maskSecrets(config::ConfigData& doc) {
  for (auto& s : doc.Sources) {
    Mask(s.Password);
    Mask(s.SecretAccessKey);
    Mask(s.ConnectionString);
  }
  for (auto& d : doc.Destinations) {
    Mask(d.Password);
    Mask(d.SecretAccessKey);
    Mask(d.APIKey);
    Mask(d.ConnectionString);
  }
}

std::vector<std::string> validateConfig(const config::ConfigData& doc) {
  std::vector<std::string> findings;
  std::set<std::string> source_ids;
  for (const auto& s : doc.Sources) {
    if (s.ID.empty()) findings.push_back(fmt::format("source '{}' has no ID", s.Name));
    if (s.Name.empty()) findings.push_back(fmt::format("source '{}' has no name", s.ID));
    if (source_ids.contains(s.ID)) findings.push_back(fmt::format("duplicate source ID: {}", s.ID));
    source_ids.insert(s.ID);
  }
  std::set<std::string> dest_ids;
  for (const auto& d : doc.Destinations) {
    if (d.ID.empty()) findings.push_back(fmt::format("destination '{}' has no ID", d.Name));
    if (d.Name.empty()) findings.push_back(fmt::format("destination '{}' has no name", d.ID));
    if (dest_ids.contains(d.ID)) findings.push_back(fmt::format("duplicate destination ID: {}", d.ID));
    dest_ids.insert(d.ID);
  }
  for (const auto& s : doc.Schedules) {
    if (s.ID.empty()) findings.push_back(fmt::format("schedule '{}' has no ID", s.Name));
    if (s.Name.empty()) findings.push_back(fmt::format("schedule '{}' has no name", s.ID));
    if (s.SourceID.empty()) {
      findings.push_back(fmt::format("schedule '{}' has no source ID", s.Name));
    } else if (!source_ids.contains(s.SourceID)) {
      findings.push_back(fmt::format("schedule '{}' references unknown source: {}", s.Name, s.SourceID));
    }
    if (s.DestinationID.empty()) {
      findings.push_back(fmt::format("schedule '{}' has no destination ID", s.Name));
    } else if (!dest_ids.contains(s.DestinationID)) {
      findings.push_back(fmt::format("schedule '{}' references unknown destination: {}", s.Name, s.DestinationID));
    }
    if (s.CronExpression.empty()) findings.push_back(fmt::format("schedule '{}' has no cron expression", s.Name));
  }
  RunnableFindings(doc, findings);
  return findings;
}

base::Status runConfigInit(bool force) {
  auto path = config::GetConfigPath();
  if (!path) return base::Err(base::Wrapf(path.error(), "failed to get config path"));
  if (FileExists(*path) && !force)
    return base::Err(base::Errorf("configuration file already exists at {}\nUse --force to overwrite", *path));
  auto doc = NewDocument();
  if (auto st = config::SaveConfig(doc); !st) return base::Err(base::Wrapf(st.error(), "failed to save config"));
  fmt::print("✓ Configuration initialized at {}\n", *path);
  return {};
}

base::Status runConfigShow(const std::string& output, bool show_secrets) {
  auto doc = config::LoadConfig();
  if (!doc) return base::Err(base::Wrapf(doc.error(), "failed to load config"));
  if (output == "json") {
    if (!show_secrets) maskSecrets(*doc);
    fmt::print("{}\n", config::EncodeConfig(*doc));
    return {};
  }

  auto path = config::GetConfigPath();
  fmt::print("Configuration file: {}\n\n", path ? *path : std::string());
  fmt::print("Sources ({}):\n", doc->Sources.size());
  if (doc->Sources.empty()) fmt::print("  (none)\n");
  for (const auto& s : doc->Sources) {
    fmt::print("  • {} [{}] - {}\n", s.Name, s.ID, s.SourceType);
    if (!s.Host.empty()) fmt::print("    Host: {}:{}, Database: {}\n", s.Host, s.Port, s.Database);
    if (!s.Path.empty()) fmt::print("    Path: {}\n", s.Path);
  }
  fmt::print("\nDestinations ({}):\n", doc->Destinations.size());
  if (doc->Destinations.empty()) fmt::print("  (none)\n");
  for (const auto& d : doc->Destinations) {
    fmt::print("  • {} [{}] - {}\n", d.Name, d.ID, d.DestType);
    if (!d.BucketName.empty()) fmt::print("    Bucket: {}/{} (Region: {})\n", d.BucketName, d.Prefix, d.Region);
    if (!d.Host.empty()) fmt::print("    Host: {}:{}, Database: {}\n", d.Host, d.Port, d.Database);
  }
  fmt::print("\nSchedules ({}):\n", doc->Schedules.size());
  if (doc->Schedules.empty()) fmt::print("  (none)\n");
  for (const auto& s : doc->Schedules) {
    fmt::print("  • {} [{}] - {} ({})\n", s.Name, s.ID, s.CronExpression, s.Enabled ? "enabled" : "disabled");
    fmt::print("    Source: {} → Destination: {}, Mode: {}\n", s.SourceID, s.DestinationID, s.Mode);
  }
  return {};
}

base::Status runConfigValidate() {
  auto doc = config::LoadConfig();
  if (!doc) {
    fmt::print("✗ Configuration invalid: {}\n", doc.error().message());
    return base::Err(doc.error());
  }
  auto findings = validateConfig(*doc);
  if (!findings.empty()) {
    fmt::print("✗ Configuration has errors:\n");
    for (const auto& f : findings) fmt::print("  • {}\n", f);
    return base::Err(base::Errorf("configuration validation failed with {} {}", findings.size(),
                                  findings.size() == 1 ? "error" : "errors"));
  }
  auto path = config::GetConfigPath();
  fmt::print("✓ Configuration valid ({})\n", path ? *path : std::string());
  fmt::print("  Sources: {}, Destinations: {}, Schedules: {}\n", doc->Sources.size(), doc->Destinations.size(),
             doc->Schedules.size());
  return {};
}

base::Status runConfigPath() {
  auto path = config::GetConfigPath();
  if (!path) return base::Err(base::Wrapf(path.error(), "failed to get config path"));
  fmt::print("{}\n", *path);
  return {};
}

base::Status runConfigEdit() {
  auto path = config::GetConfigPath();
  if (!path) return base::Err(base::Wrapf(path.error(), "failed to get config path"));
  if (!FileExists(*path)) return base::Err("configuration file does not exist. Run 'orvane-sync config init' first");
  std::string editor = Env("EDITOR");
  if (editor.empty()) editor = Env("VISUAL");
  if (editor.empty()) editor = DefaultEditor();

  // The shell keeps options written into the variable ("code --wait"); the
  // path travels as the shell's first parameter, never as command text.
  platform::process::Spec sh;
  sh.path = "/bin/sh";
  sh.args = {"-c", editor + " \"$1\"", "orvane-sync-editor", *path};
  sh.stdin_mode = platform::process::Input::kInherit;
  sh.stdout_mode = platform::process::Output::kInherit;
  sh.stderr_mode = platform::process::Output::kInherit;
  auto r = platform::process::Run(base::Context::Background(), sh);
  if (!r.status) return base::Err(base::Wrapf(r.status.error(), "failed to open editor"));
  return {};
}

base::Status runConfigReset(bool force) {
  if (!force) {
    std::string answer = Ask("This will delete all configuration. Are you sure? [y/N]: ");
    if (answer != "y" && answer != "Y") {
      fmt::print("Aborted.\n");
      return {};
    }
  }
  auto doc = NewDocument();
  if (auto st = config::SaveConfig(doc); !st) return base::Err(base::Wrapf(st.error(), "failed to reset config"));
  fmt::print("✓ Configuration reset to defaults\n");
  return {};
}

Command configCmd() {
  Command init = Leaf("init", "Initialize default configuration file",
                      [](const Invocation& inv) { return runConfigInit(inv.Bool("force")); });
  init.flags = {BoolFlag("force", 'f', "Overwrite existing configuration")};
  Command show = Leaf("show", "Show current configuration", [](const Invocation& inv) {
    return runConfigShow(inv.String("output"), inv.Bool("show-secrets"));
  });
  show.flags = {StringFlag("output", 'o', "human", "Output format (human, json)"),
                BoolFlag("show-secrets", 0, "Show secret values (passwords, keys)")};
  Command reset = Leaf("reset", "Reset configuration to defaults (removes all sources, destinations, schedules)",
                       [](const Invocation& inv) { return runConfigReset(inv.Bool("force")); });
  reset.flags = {BoolFlag("force", 'f', "Skip confirmation prompt")};

  Command c;
  c.use = "config";
  c.short_text = "Configuration management";
  c.subcommands = {std::move(init),
                   std::move(show),
                   Leaf("validate", "Validate configuration file", [](const Invocation&) { return runConfigValidate(); }),
                   Leaf("path", "Show configuration file path", [](const Invocation&) { return runConfigPath(); }),
                   Leaf("edit", "Open configuration file in editor", [](const Invocation&) { return runConfigEdit(); }),
                   std::move(reset)};
  return c;
}

}  // namespace orvane::cli

/*
 * Implements the `config` command group (init, show, validate, path, edit, reset), which configCmd
 * assembles into one command tree. Validation runs in two passes over one findings list:
 * validateConfig checks IDs, names, cross-references and that a cron expression is present, then
 * RunnableFindings adds what a run or the scheduler would refuse. `show` masks secrets in the
 * loaded copy before printing JSON unless asked not to. Init and reset both save an empty default
 * document; init refuses an existing file and reset asks for confirmation, unless forced. Edit
 * runs the editor through /bin/sh with the path passed as a positional parameter.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/orvane-sync/cmd_config.h"
#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/prompt.h"
#include "pkg/base/clock.h"
#include "pkg/base/secret.h"
#include "pkg/base/text.h"
#include "pkg/base/utf8.h"
#include "pkg/config/config.h"
#include "pkg/core/records.h"
#include "pkg/destinations/s3_destination.h"
#include "pkg/executor/factory.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/cron/schedule.h"
#include "pkg/platform/process/process.h"
#include "pkg/platform/s3/config.h"
#include "pkg/platform/sql/mysql_driver.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/platform/sql/sqlite_driver.h"

namespace orvane::cli {

namespace {

// Overwrites the string in place with its masked form; maskSecrets applies it to each secret
// field.
void Mask(std::string& s) { s = base::MaskedValue(s); }

using base::Printable;

// An unset variable and one set to the empty string look the same to callers: both give "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// stat follows symlinks, so a dangling link counts as absent, and so does any other stat failure,
// such as a denied folder on the way.
bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// What init and reset write: three empty lists, version 1, no sign-in.
config::ConfigData NewDocument() { return config::ConfigData{}; }

// Returned both when no editor or opener is found and when the fallback opener turns out missing
// (exit 127 from the shell).
constexpr const char* kNoEditor =
    "no editor is set: set EDITOR or VISUAL to one (for example: export EDITOR=nano), then run 'orvane-sync config "
    "edit' again";

// Whether a program of that name is found on PATH, as the shell would.
bool OnPath(const std::string& name) {
  // With no PATH at all, the search uses /usr/bin:/bin.
  std::string path = Env("PATH");
  if (path.empty()) path = "/usr/bin:/bin";
  for (const std::string& dir : base::Split(path, ":")) {
    // An empty PATH element means the current folder, as in the shell: "/usr/bin::/bin" checks
    // "./name" second.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    // Stops at the first entry the process may execute.
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The system's opener when no editor variable is set; empty when there is
// none to be had.
std::string DefaultEditor() {
#ifdef __APPLE__
  // Used without a lookup; the shell later appends the quoted path, giving `open -t "$1"`.
  return "open -t";
#else
  // Elsewhere only xdg-open is tried, and only if it is on PATH; otherwise the caller reports
  // kNoEditor.
  return OnPath("xdg-open") ? "xdg-open" : "";
#endif
}

// A record as findings name it: its name, else its ID.
std::string Label(const std::string& name, const std::string& id) { return name.empty() ? id : name; }

// Counts records whose ID equals id, so a schedule's finding can say how many records share the ID
// it names.
template <class T>
int CountID(const std::vector<T>& records, const std::string& id) {
  int n = 0;
  for (const auto& r : records) n += r.ID == id ? 1 : 0;
  return n;
}

// Why a source's folder, an absolute path, cannot be read as a directory
// tree, or empty.
std::string FolderProblem(const std::string& path) {
  // Checked first because c_str() would end the path at the NUL and stat a different, shorter
  // path.
  if (path.find('\0') != std::string::npos) return "holds a NUL character";
  struct stat st{};
  // errno is read straight after the failed stat; ENOENT gets fixed wording, any other error the
  // system's message.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "does not exist" : std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  // Both read and search permission are needed: listing the folder and entering it to read the
  // tree.
  if (::access(path.c_str(), R_OK | X_OK) != 0) return fmt::format("cannot be read: {}", std::strerror(errno));
  return "";
}

// Why S3 would refuse the name for a new bucket, or empty.
std::string BucketNameProblem(const std::string& name) {
  // Length is checked before characters, so "AB" reports the length rule, not the case rule.
  if (name.size() < 3 || name.size() > 63) return "a bucket name has 3 to 63 characters";
  for (char c : name) {
    // Upper-case letters and underscores fail here.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return "a bucket name has only lower-case letters, digits, dots and hyphens";
  }
  // After the character check only dots and hyphens are non-alphanumeric, so this tests just the
  // two ends.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return "a bucket name begins and ends with a letter or a digit";
  if (name.find("..") != std::string::npos) return "a bucket name has no two dots in a row";
  int dots = 0;
  bool digits_and_dots = true;
  for (char c : name) {
    dots += c == '.';
    digits_and_dots = digits_and_dots && ((c >= '0' && c <= '9') || c == '.');
  }
  if (digits_and_dots && dots == 3) return "a bucket name is not an IP address";
  // Reserved prefixes; the first match found is the one named in the finding.
  for (const char* p : {"xn--", "sthree-", "amzn-s3-demo-"})
    if (name.starts_with(p)) return fmt::format("a bucket name does not begin with \"{}\"", p);
  // Reserved suffixes, checked only after every prefix passed.
  for (const char* p : {"-s3alias", "--ol-s3", ".mrap", "--x-s3", "--table-s3"})
    if (name.ends_with(p)) return fmt::format("a bucket name does not end with \"{}\"", p);
  return "";
}

// StorageClass is compared against this list exactly, so case matters; the whole list is printed
// in the finding.
constexpr const char* kStorageClasses[] = {"STANDARD",    "REDUCED_REDUNDANCY", "STANDARD_IA", "ONEZONE_IA",
                                           "INTELLIGENT_TIERING", "GLACIER",    "DEEP_ARCHIVE", "OUTPOSTS",
                                           "GLACIER_IR",  "SNOW",               "EXPRESS_ONEZONE"};

// Why the uploads could not be sent to the endpoint, or empty.
std::string EndpointProblem(const std::string& url) {
  // The scheme is the text before "://"; with no "://" it is empty and refused just below.
  const std::size_t sep = url.find("://");
  const std::string scheme = base::ToLower(url.substr(0, sep == std::string::npos ? 0 : sep));
  if (scheme != "http" && scheme != "https") return "is not an http or https address";
  if (url.find_first_of("/?#", sep + 3) == sep + 3 || sep + 3 == url.size()) return "names no host";
  // Only then is the full parser asked; it can still refuse, or give an empty host.
  auto u = platform::http::ParseUrl(url);
  if (!u) return "is not an address";
  if (u->host.empty()) return "names no host";
  // Credentials in the URL are refused even when the URL otherwise parses.
  if (!u->userinfo.empty())
    return "holds a user name or password (keys belong in AccessKeyID and SecretAccessKey, or the profile)";
  return "";
}

// What the executor and the scheduler would refuse when a job runs or a
// schedule is added, found before that: a configuration is "valid" only when
// each record can run.
void RunnableFindings(const config::ConfigData& doc, std::vector<std::string>& findings) {
  // Sources first, then destinations, then schedules, so findings come out in that order.
  for (const auto& s : doc.Sources) {
    const std::string name = Label(s.Name, s.ID);
    const std::string& kind = s.SourceType;
    // These three kinds get the export-format, table-list checks further on; FileSystem does not.
    const bool database = kind == core::kDataSourceMySQL || kind == core::kDataSourcePostgreSQL ||
                          kind == core::kDataSourceDuckDB;
    // S3 is a known kind but only as a destination, so it gets its own wording rather than
    // "unknown kind".
    if (kind == core::kDataSourceS3) {
      findings.push_back(fmt::format("source '{}' has kind S3, which cannot be run (sources are MySQL, PostgreSQL, "
                                     "DuckDB and FileSystem)",
                                     name));
    } else if (!database && kind != core::kDataSourceFileSystem) {
      // An "SQLite" kind gets a hint pointing to DuckDB, which reads such files.
      std::string hint = kind == "SQLite" ? "; an SQLite file is the kind DuckDB" : "";
      findings.push_back(fmt::format("source '{}' has unknown kind '{}' (one of MySQL, PostgreSQL, DuckDB, FileSystem{})",
                                     name, kind, hint));
    }
    // The export source compares the format exactly; empty means csv.
    if (database && !s.ExportFormat.empty() && s.ExportFormat != "csv" && s.ExportFormat != "json" &&
        s.ExportFormat != "parquet")
      findings.push_back(
          fmt::format("source '{}' has export format '{}' (one of csv, json, parquet)", name, s.ExportFormat));
    // A FileSystem source is satisfied by either Path or ConnectionString.
    if (kind == core::kDataSourceFileSystem && s.Path.empty() && s.ConnectionString.empty())
      findings.push_back(fmt::format("source '{}' has no path", name));
    // Likewise a DuckDB source needs FilePath or ConnectionString.
    if (kind == core::kDataSourceDuckDB && s.FilePath.empty() && s.ConnectionString.empty())
      findings.push_back(fmt::format("source '{}' has no file path", name));
    // What the run itself refuses (relative paths), in its words.
    for (auto& refusal : executor::SourceRefusals(s)) findings.push_back(std::move(refusal));
    // A run fails to connect with the client's words for a text it cannot
    // read (which never repeat the password).
    if (kind == core::kDataSourceMySQL && !s.ConnectionString.empty()) {
      // The DSN is parsed only when set; the parser's message is shown, not the string, which may
      // hold a password.
      if (auto parsed = platform::sql::ParseMySQLDSN(s.ConnectionString); !parsed)
        findings.push_back(fmt::format("source '{}' has a connection string the MySQL client cannot read: {} (the "
                                       "form is user:password@tcp(host:port)/database, not a mysql:// address)",
                                       name, parsed.error().message()));
    }
    if (kind == core::kDataSourceFileSystem) {
      // The tree is read from Path, else from the connection string (a
      // secret: named, not shown).
      const bool by_path = !s.Path.empty();
      // Path wins when both are set, matching the order the tree is read in.
      const std::string& folder = by_path ? s.Path : s.ConnectionString;
      // The disk is checked only for a non-empty absolute folder; a relative one is already
      // reported through SourceRefusals, an empty one above.
      if (std::string why = folder.empty() || !executor::NotAbsolute(folder).empty() ? "" : FolderProblem(folder);
          !why.empty()) {
        // The connection string is a secret, so only Path is quoted in the message.
        std::string what = by_path ? fmt::format("path '{}'", s.Path) : std::string("a connection string path");
        findings.push_back(fmt::format("source '{}' has {}, which {}: the path must be an absolute, readable folder",
                                       name, what, why));
      }
    }
    // The file is checked only when FilePath alone is used and is either a "file:" URI or
    // absolute; relative paths are left to SourceRefusals.
    if (kind == core::kDataSourceDuckDB && s.ConnectionString.empty() && !s.FilePath.empty() &&
        (s.FilePath.starts_with("file:") || executor::NotAbsolute(s.FilePath).empty())) {
      if (std::string why = platform::sql::SQLiteFileProblem(s.FilePath); !why.empty())
        findings.push_back(fmt::format("source '{}' has file path '{}', which {}", name, s.FilePath, why));
    }
    // The export sources read each configured table with the same parser.
    if (database && s.IncludeTables) {
      // IncludeTables is optional; when present, each entry must parse as a table name, and each
      // failure is its own finding.
      for (const auto& table : *s.IncludeTables) {
        if (auto parsed = platform::sql::ParseTableName(table); !parsed)
          findings.push_back(fmt::format("source '{}' has an IncludeTables entry that names no table: {}", name,
                                         parsed.error().message()));
      }
    }
    // The port is used when the connection is built from the fields.
    if ((kind == core::kDataSourceMySQL || kind == core::kDataSourcePostgreSQL) && s.ConnectionString.empty() &&
        (s.Port < 0 || s.Port > 65535))
      findings.push_back(
          fmt::format("source '{}' has port {} (0 for the default, or 1 to 65535)", name, s.Port));
  }
  // Only S3 destinations go on to the field checks; every other kind ends in one finding.
  for (const auto& d : doc.Destinations) {
    const std::string name = Label(d.Name, d.ID);
    const std::string& kind = d.DestType;
    // Database kinds are known but cannot be run as destinations, so they are named differently
    // from unknown kinds.
    if (kind == core::kDestinationMySQL || kind == core::kDestinationPostgreSQL || kind == core::kDestinationDuckDB ||
        kind == core::kDestinationCloudDB) {
      findings.push_back(
          fmt::format("destination '{}' has kind {}, which cannot be run (destinations are S3)", name, kind));
    } else if (kind != core::kDestinationS3) {
      findings.push_back(fmt::format("destination '{}' has unknown kind '{}' (destinations are S3)", name, kind));
    } else {
      // An empty bucket gets one finding, so the name rules are applied only to a non-empty name.
      if (d.BucketName.empty()) {
        findings.push_back(fmt::format("destination '{}' has no bucket name", name));
      } else if (std::string why = BucketNameProblem(d.BucketName); !why.empty()) {
        findings.push_back(fmt::format("destination '{}' has bucket name '{}', which S3 does not allow: {}", name,
                                       d.BucketName, why));
      }
      // An empty storage class is allowed and skips the list.
      if (!d.StorageClass.empty() &&
          std::find(std::begin(kStorageClasses), std::end(kStorageClasses), d.StorageClass) == std::end(kStorageClasses))
        findings.push_back(fmt::format("destination '{}' has storage class '{}' (one of {})", name, d.StorageClass,
                                       fmt::join(kStorageClasses, ", ")));
      // The same check that refuses the destination when a job builds it.
      if (auto prefix = destinations::CleanS3Prefix(d.Prefix); !prefix)
        findings.push_back(fmt::format("destination '{}': {}", name, prefix.error().message()));
      // The URL is redacted before it is printed, so credentials in it never reach the output.
      if (std::string why = d.EndpointURL.empty() ? "" : EndpointProblem(d.EndpointURL); !why.empty())
        findings.push_back(fmt::format("destination '{}' has endpoint URL '{}', which {}", name,
                                       platform::http::RedactUrl(d.EndpointURL), why));
      // Appended after this file's own checks, so the executor's refusals come last for each
      // destination.
      for (auto& refusal : executor::DestinationRefusals(d)) findings.push_back(std::move(refusal));
      // A named profile is read as the run reads it when it connects (no
      // request is made, no credential program run).
      if (!d.AWSProfile.empty() && d.AccessKeyID.empty() && d.SecretAccessKey.empty()) {
        // The profile is loaded only when it is the sole credential source: with either key set it
        // is not consulted.
        platform::s3::LoadOptions lo;
        lo.profile = d.AWSProfile;
        if (auto loaded = platform::s3::LoadDefaultConfig(lo); !loaded)
          findings.push_back(
              fmt::format("destination '{}': failed to load AWS config: {}", name, loaded.error().message()));
      }
    }
  }
  // The window and a hand-edited file can both repeat one; anything that
  // looks a schedule up by ID would take the first.
  std::set<std::string> schedule_ids;
  // The first occurrence enters the set and each repeat adds a finding: three schedules with ID
  // "a" give two findings.
  for (const auto& s : doc.Schedules) {
    if (schedule_ids.contains(s.ID)) findings.push_back(fmt::format("duplicate schedule ID: {}", s.ID));
    schedule_ids.insert(s.ID);
  }
  // Second pass over schedules, for their contents; the first pass only looked for repeated IDs.
  for (const auto& s : doc.Schedules) {
    const std::string name = Label(s.Name, s.ID);
    // An empty expression is skipped here; validateConfig already reports it.
    if (!s.CronExpression.empty()) {
      // The scheduler's own parser, and its refusal of an expression that
      // never fires.
      auto parsed = platform::cron::Parse(s.CronExpression);
      // A parse error and a never-firing expression get the same prefix, with the expression
      // repeated after it.
      if (!parsed) {
        findings.push_back(fmt::format("schedule '{}' has a cron expression the scheduler refuses: {}: {}", name,
                                       s.CronExpression, parsed.error().message()));
      } else if (!(*parsed)->Next(base::SystemClock().Now())) {
        findings.push_back(fmt::format("schedule '{}' has a cron expression the scheduler refuses: {}: the expression "
                                       "never matches a date",
                                       name, s.CronExpression));
      }
    }
    // An empty mode is accepted; any other value must be exactly "initial" or "incremental".
    if (!s.Mode.empty() && s.Mode != "initial" && s.Mode != "incremental")
      findings.push_back(fmt::format("schedule '{}' has invalid mode '{}' (must be 'initial' or 'incremental')", name,
                                     s.Mode));
    // The daemon takes the first record of an ID: a shared one is ambiguous.
    if (!s.SourceID.empty() && CountID(doc.Sources, s.SourceID) > 1)
      findings.push_back(fmt::format("schedule '{}' references source ID {}, which {} sources share", name, s.SourceID,
                                     CountID(doc.Sources, s.SourceID)));
    // Unknown IDs are reported in validateConfig; this only catches IDs that more than one record
    // carries.
    if (!s.DestinationID.empty() && CountID(doc.Destinations, s.DestinationID) > 1)
      findings.push_back(fmt::format("schedule '{}' references destination ID {}, which {} destinations share", name,
                                     s.DestinationID, CountID(doc.Destinations, s.DestinationID)));
  }
}

}  // namespace

// Changes doc in place; runConfigShow calls it only on the copy it loaded to print, never on one
// that is saved.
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

// Structural checks run first, then RunnableFindings appends to the same list; an empty result
// means the file is valid.
std::vector<std::string> validateConfig(const config::ConfigData& doc) {
  std::vector<std::string> findings;
  std::set<std::string> source_ids;
  for (const auto& s : doc.Sources) {
    // A record missing both ID and name yields two findings, naming it as '' each time.
    if (s.ID.empty()) findings.push_back(fmt::format("source '{}' has no ID", s.Name));
    if (s.Name.empty()) findings.push_back(fmt::format("source '{}' has no name", s.ID));
    // Repeated IDs, including repeated empty ones, each add one finding after the first.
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
    // The ID sets are complete before schedules are checked, so order in the file does not matter;
    // an ID shared by two sources passes here and is caught in RunnableFindings.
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
    // Only absence is checked here; parsing happens in RunnableFindings.
    if (s.CronExpression.empty()) findings.push_back(fmt::format("schedule '{}' has no cron expression", s.Name));
  }
  // The runnable checks always run, even when structural findings already exist.
  RunnableFindings(doc, findings);
  return findings;
}

// Saves a fresh empty document; without force an existing file stops it before anything is
// written.
base::Status runConfigInit(bool force) {
  auto path = config::GetConfigPath();
  // Every failure is wrapped with the step that failed, keeping the cause in the message.
  if (!path) return base::Err(base::Wrapf(path.error(), "failed to get config path"));
  // The refusal spans two lines, marked with a detail so it is printed as several lines.
  if (FileExists(*path) && !force)
    return base::Err(base::Errorf("configuration file already exists at {}\nUse --force to overwrite", base::Printable(*path))
                         .WithDetail(base::SeveralLines{}));
  // The same empty document that reset writes.
  auto doc = NewDocument();
  if (auto st = config::SaveConfig(doc); !st) return base::Err(base::Wrapf(st.error(), "failed to save config"));
  fmt::print("✓ Configuration initialized at {}\n", Printable(*path));
  return {};
}

// The accepted values of `config show --output`. Other spellings of these
// two ("JSON") print the text form; anything else is a mistake.
static base::Status CheckOutputFormat(const std::string& output) {
  // Accepts any case, while runConfigShow tests for "json" exactly: "JSON" passes here and prints
  // the human form.
  if (base::EqualFold(output, "human") || base::EqualFold(output, "json")) return {};
  return base::Err(base::Errorf("invalid output format {:?} (accepted: human, json)", output));
}

base::Status runConfigShow(const std::string& output, bool show_secrets) {
  if (auto st = CheckOutputFormat(output); !st) return st;
  // The file is loaded only after the format is accepted, so a bad format never touches the file.
  auto doc = config::LoadConfig();
  if (!doc) return base::Err(base::Wrapf(doc.error(), "failed to load config"));
  // Only the exact lower-case "json" takes this branch.
  if (output == "json") {
    // Secrets are masked unless --show-secrets was given; the human form below prints no secret
    // field.
    if (!show_secrets) maskSecrets(*doc);
    fmt::print("{}\n", config::EncodeConfig(*doc));
    return {};
  }

  // Every user-supplied text goes through Printable before printing.
  auto P = [](const std::string& v) { return Printable(v); };
  // A failed lookup still prints the heading, with an empty path.
  auto path = config::LocateConfigPath();
  fmt::print("Configuration file: {}\n\n", path ? P(*path) : std::string());
  fmt::print("Sources ({}):\n", doc->Sources.size());
  if (doc->Sources.empty()) fmt::print("  (none)\n");
  for (const auto& s : doc->Sources) {
    fmt::print("  • {} [{}] - {}\n", P(s.Name), P(s.ID), P(s.SourceType));
    // The host line includes the port even when it is 0.
    if (!s.Host.empty()) fmt::print("    Host: {}:{}, Database: {}\n", P(s.Host), s.Port, P(s.Database));
    if (!s.Path.empty()) fmt::print("    Path: {}\n", P(s.Path));
  }
  fmt::print("\nDestinations ({}):\n", doc->Destinations.size());
  if (doc->Destinations.empty()) fmt::print("  (none)\n");
  for (const auto& d : doc->Destinations) {
    fmt::print("  • {} [{}] - {}\n", P(d.Name), P(d.ID), P(d.DestType));
    // The bucket line joins bucket and prefix with "/", even when the prefix is empty.
    if (!d.BucketName.empty())
      fmt::print("    Bucket: {}/{} (Region: {})\n", P(d.BucketName), P(d.Prefix), P(d.Region));
    if (!d.Host.empty()) fmt::print("    Host: {}:{}, Database: {}\n", P(d.Host), d.Port, P(d.Database));
  }
  fmt::print("\nSchedules ({}):\n", doc->Schedules.size());
  if (doc->Schedules.empty()) fmt::print("  (none)\n");
  for (const auto& s : doc->Schedules) {
    // Each schedule always prints both lines, even when its fields are empty.
    fmt::print("  • {} [{}] - {} ({})\n", P(s.Name), P(s.ID), P(s.CronExpression), s.Enabled ? "enabled" : "disabled");
    fmt::print("    Source: {} → Destination: {}, Mode: {}\n", P(s.SourceID), P(s.DestinationID), P(s.Mode));
  }
  return {};
}

// Prints its verdict on standard output and also returns an error, so callers get a failing
// status.
base::Status runConfigValidate() {
  // Nothing to validate is no valid configuration: serve would run nothing.
  auto where = config::LocateConfigPath();
  struct stat st{};
  // lstat tests the name itself: a dangling symlink counts as present and falls through to
  // LoadConfig, as do other lstat errors and a failed lookup.
  if (where && ::lstat(where->c_str(), &st) != 0 && errno == ENOENT) {
    auto missing = base::Errorf("configuration file does not exist at {}. Run 'orvane-sync config init' first",
                                Printable(*where));
    // The same message is printed and returned.
    fmt::print("✗ Configuration invalid: {}\n", missing.message());
    return base::Err(missing);
  }
  // A file that exists but cannot be loaded is reported with the loader's message.
  auto doc = config::LoadConfig();
  if (!doc) {
    fmt::print("✗ Configuration invalid: {}\n", Printable(doc.error().message()));
    return base::Err(doc.error());
  }
  // Not refusals: the file loads and runs, but a reader should know.
  for (const auto& w : config::LoadWarnings(*doc)) fmt::print("Warning: {}\n", Printable(w));
  // Warnings never make the file invalid; only findings do.
  auto findings = validateConfig(*doc);
  if (!findings.empty()) {
    fmt::print("✗ Configuration has errors:\n");
    for (const auto& f : findings) fmt::print("  • {}\n", Printable(f));
    // The count picks the word: one finding gives "1 error", three give "3 errors".
    return base::Err(base::Errorf("configuration validation failed with {} {}", findings.size(),
                                  findings.size() == 1 ? "error" : "errors"));
  }
  // A failed lookup here prints an empty path in the parentheses.
  fmt::print("✓ Configuration valid ({})\n", where ? Printable(*where) : std::string());
  fmt::print("  Sources: {}, Destinations: {}, Schedules: {}\n", doc->Sources.size(), doc->Destinations.size(),
             doc->Schedules.size());
  return {};
}

// Uses the locating call, which per the comment above creates no folder.
base::Status runConfigPath() {
  // Only where it is: asking makes no folder.
  auto path = config::LocateConfigPath();
  if (!path) return base::Err(base::Wrapf(path.error(), "failed to get config path"));
  fmt::print("{}\n", Printable(*path));
  return {};
}

// Needs an existing file; the editor is only launched after that and after an editor is found.
base::Status runConfigEdit() {
  auto path = config::GetConfigPath();
  if (!path) return base::Err(base::Wrapf(path.error(), "failed to get config path"));
  if (!FileExists(*path)) return base::Err("configuration file does not exist. Run 'orvane-sync config init' first");
  // EDITOR wins over VISUAL; VISUAL is read only when EDITOR is empty.
  std::string editor = Env("EDITOR");
  if (editor.empty()) editor = Env("VISUAL");
  const bool fallback = editor.empty();
  // The system opener is used only when both variables are empty.
  if (fallback) editor = DefaultEditor();
  if (editor.empty()) return base::Err(kNoEditor);

  // The shell keeps options written into the variable ("code --wait"); the
  // path travels as the shell's first parameter, never as command text.
  platform::process::Spec sh;
  sh.path = "/bin/sh";
  // The editor text is run as shell code, so EDITOR="code --wait" becomes `code --wait "$1"`;
  // "orvane-sync-editor" is $0, which the shell uses in its error messages.
  sh.args = {"-c", editor + " \"$1\"", "orvane-sync-editor", *path};
  // All three streams are inherited so a terminal editor can use the terminal.
  sh.stdin_mode = platform::process::Input::kInherit;
  sh.stdout_mode = platform::process::Output::kInherit;
  sh.stderr_mode = platform::process::Output::kInherit;
  auto r = platform::process::Run(base::Context::Background(), sh);
  // The system's opener missing after all: the shell's "not found".
  if (!r.status && fallback && r.exit_code == 127) return base::Err(kNoEditor);
  if (!r.status) return base::Err(base::Wrapf(r.status.error(), "failed to open editor"));
  return {};
}

// "y" and "yes" in any case.
static bool Agreed(const std::string& answer) { return base::EqualFold(answer, "y") || base::EqualFold(answer, "yes"); }

// Overwrites the file with an empty document, asking first unless force is set.
base::Status runConfigReset(bool force) {
  if (!force) {
    // Anything but y or yes in any case, including an empty answer, aborts and returns success.
    std::string answer = Ask("This will delete all configuration. Are you sure? [y/N]: ");
    if (!Agreed(answer)) {
      fmt::print("Aborted.\n");
      return {};
    }
  }
  // The same document init writes, saved over the current file.
  auto doc = NewDocument();
  if (auto st = config::SaveConfig(doc); !st) return base::Err(base::Wrapf(st.error(), "failed to reset config"));
  fmt::print("✓ Configuration reset to defaults\n");
  return {};
}

// Builds the command tree; flags are attached to each leaf after it is created.
Command configCmd() {
  Command init = Leaf("init", "Initialize default configuration file",
                      [](const Invocation& inv) { return runConfigInit(inv.Bool("force")); });
  init.flags = {BoolFlag("force", 'f', "Overwrite existing configuration")};
  // `show` takes no positional arguments.
  Command show = Leaf(
      "show", "Show current configuration",
      [](const Invocation& inv) { return runConfigShow(inv.String("output"), inv.Bool("show-secrets")); },
      ArgRule::kNone);
  // The flag lists its accepted values, and runConfigShow checks the value again itself.
  show.flags = {StringFlag("output", 'o', "human", "Output format (human, json)").Values({"human", "json"}),
                BoolFlag("show-secrets", 0, "Show secret values (passwords, keys)")};
  Command reset = Leaf("reset", "Reset configuration to defaults (removes all sources, destinations, schedules)",
                       [](const Invocation& inv) { return runConfigReset(inv.Bool("force")); });
  reset.flags = {BoolFlag("force", 'f', "Skip confirmation prompt")};

  Command c;
  c.use = "config";
  c.short_text = "Configuration management";
  // The order listed here is the order of the subcommands.
  c.subcommands = {std::move(init),
                   std::move(show),
                   Leaf("validate", "Validate configuration file", [](const Invocation&) { return runConfigValidate(); }),
                   Leaf("path", "Show configuration file path", [](const Invocation&) { return runConfigPath(); }),
                   Leaf("edit", "Open configuration file in editor", [](const Invocation&) { return runConfigEdit(); }),
                   std::move(reset)};
  return c;
}

}  // namespace orvane::cli

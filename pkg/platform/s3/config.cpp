/*
 * Builds an S3 client's settings (credentials, region, endpoint, CA bundle and proxy) from
 * environment variables and the shared credentials and config INI files. LoadDefaultConfig first
 * reads both files with ReadSharedFiles and ParseIni. It then looks for credentials in order: the
 * profile named in the options, then environment keys, then the profile from AWS_PROFILE or
 * "default". A profile gives either fixed keys (StaticProvider) or a command whose JSON output
 * ProcessProvider runs through RunCommand, parses and caches. Every environment read goes through
 * Lookup, so an injected LoadOptions::env replaces the process environment, and an empty value
 * counts as unset.
 */
#include "pkg/platform/s3/config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pkg/base/json_reader.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/platform/paths/paths.h"

extern char** environ;

namespace orvane::platform::s3 {

namespace {

// Returns the same credentials on every Retrieve and ignores the context; Source reports the
// source stored inside them.
class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : creds_(std::move(c)) {}
  base::Result<Credentials> Retrieve(const base::Context&) override { return creds_; }
  std::string Source() const override { return creds_.Source; }

 private:
  Credentials creds_;
};

// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5+02:00"; to the second.
std::optional<std::chrono::system_clock::time_point> ParseExpiration(std::string_view s) {
  // Only whole unix seconds are kept, so a time of 12:00:00.5 becomes 12:00:00.
  auto parsed = base::ParseRFC3339(s);
  if (!parsed) return std::nullopt;
  std::time_t t = parsed->unix_seconds;
  // The clock's nanosecond count ends in 2262: later is never.
  if (t > std::time_t{7'000'000'000}) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::from_time_t(t);
}

// Runs the command and returns what it printed on standard output.
base::Result<std::string> RunCommand(const base::Context& ctx, const std::string& command,
                                     std::chrono::seconds timeout) {
  // O_CLOEXEC keeps the read end out of the child; the write end still reaches it because dup2
  // onto stdout gives the new descriptor no close-on-exec flag.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Err(base::Errorf("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // With stdin on /dev/null, a command that tries to prompt reads end-of-file instead of waiting
  // on the terminal; stderr is not redirected and goes wherever ours goes.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Its own process group, so that a command that is given up on goes away
  // with everything it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group id 0 makes the child's pid its group id, which is what lets kill(-pid) below reach the
  // child and everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  // Running through "sh -c" lets the command use shell syntax; the child inherits this process's
  // environment.
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // The parent's write end is already closed at this point; had it stayed open, read would never
  // return 0, because the pipe would keep a writer after the command exits.
  if (rc != 0) {
    ::close(fds[0]);
    return base::Err(base::Errorf("start /bin/sh: {}", std::strerror(rc)));
  }
  std::string out;
  std::optional<base::Error> failure;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each pass checks cancellation and the deadline before waiting at most 100 ms, so the command
  // is given up on within about 100 ms of either.
  for (;;) {
    if (auto e = ctx.Err()) {
      failure = *e;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = base::Errorf("timed out after {}s", timeout.count());
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout, or any poll error besides EINTR, just loops back to the cancellation and
    // deadline checks.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 means every holder of the write end has closed it, which is the normal end of
    // output.
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    // The check follows the append, so output can reach 1,048,576 + 4,096 bytes before the loop
    // stops.
    if (out.size() > (1u << 20)) {
      failure = base::Error("output longer than 1 MiB");
      break;
    }
  }
  ::close(fds[0]);
  // A negative pid signals the whole process group set up at spawn.
  if (failure) ::kill(-pid, SIGKILL);
  int status = 0;
  // The child is always reaped, including after a kill, and the wait is retried when a signal
  // interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout, cancellation or size failure is reported ahead of whatever exit status the killed
  // child had.
  if (failure) return base::Err(*failure);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return base::Err(base::Errorf("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return base::Err(base::Errorf("killed by signal {}", WTERMSIG(status)));
  return out;
}

class ProcessProvider final : public CredentialsProvider {
 public:
  ProcessProvider(std::string command, std::string source, std::chrono::seconds timeout)
      : command_(std::move(command)), source_(std::move(source)), timeout_(timeout) {}

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    // Concurrent callers are serialized, so only one of them runs the command when the cache needs
    // refreshing.
    std::lock_guard lk(mu_);
    auto now = std::chrono::system_clock::now();
    // Example: if the credentials expire at 12:10 and it is now 12:06, then 12:06 + 5 min = 12:11
    // is not before 12:10, so the command runs again. Credentials with no expiration are reused
    // for the provider's whole life.
    if (cached_ && (!cached_->Expires || *cached_->Expires > now + std::chrono::minutes(5))) return *cached_;
    auto fresh = Fetch(ctx);
    // A failed fetch leaves the earlier cached credentials in place.
    if (!fresh) return base::Err(fresh.error());
    cached_ = *fresh;
    return *fresh;
  }
  std::string Source() const override { return source_; }

 private:
  base::Result<Credentials> Fetch(const base::Context& ctx) {
    // Never quote the output in an error: it holds the secret.
    auto fail = [&](const base::Error& cause) {
      return base::Err(base::Wrapf(cause, "credential_process of {} failed", source_));
    };
    auto out = RunCommand(ctx, command_, timeout_);
    if (!out) return fail(out.error());
    nlohmann::json doc = base::json::ParseOrDiscarded(*out);
    if (doc.is_discarded() || !doc.is_object()) return fail(base::Error("its output is not a JSON object"));
    auto text = [&](const char* key) -> std::string {
      auto it = doc.find(key);
      return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto version = doc.find("Version");
    // The version must be the JSON integer 1; the string "1" or the number 1.0 is rejected.
    if (version == doc.end() || !version->is_number_integer() || version->get<int>() != 1)
      return fail(base::Error("its output must have \"Version\": 1"));
    Credentials c;
    // text gives an empty string for a missing key and for a value that is not a string, so a
    // number here counts as missing.
    c.AccessKeyID = text("AccessKeyId");
    c.SecretAccessKey = text("SecretAccessKey");
    c.SessionToken = text("SessionToken");
    c.Source = source_;
    if (c.AccessKeyID.empty() || c.SecretAccessKey.empty())
      return fail(base::Error("its output lacks AccessKeyId or SecretAccessKey"));
    // Without an Expiration the credentials never expire in the cache.
    if (std::string exp = text("Expiration"); !exp.empty()) {
      auto t = ParseExpiration(exp);
      if (!t) return fail(base::Errorf("its Expiration {} is not an RFC 3339 time", exp));
      c.Expires = *t;
    }
    return c;
  }

  std::mutex mu_;
  std::string command_;
  std::string source_;
  std::chrono::seconds timeout_;
  std::optional<Credentials> cached_;
};

std::optional<std::string> Lookup(const LoadOptions& o, const std::string& name) {
  auto v = o.env ? o.env(name) : ProcessEnv(name);
  // An empty value is treated as unset whether it came from the injected function or from the
  // process.
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Names are tried in the order given, and the first one set to a non-empty value wins.
std::optional<std::string> FirstEnv(const LoadOptions& o, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = Lookup(o, n)) return v;
  }
  return std::nullopt;
}

// The paths are kept so that error messages can name the files that were searched.
struct SharedFiles {
  std::string credentials_path;
  std::string config_path;
  IniFile credentials;
  IniFile config;
};

base::Result<IniFile> ReadIni(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file, or a path through a non-directory, reads as an empty file rather than an
    // error.
    if (errno == ENOENT || errno == ENOTDIR) return IniFile{};
    return base::Err(base::Errorf("open {}: {}", path, base::ToLower(std::strerror(errno))));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseIni(ss.str());
}

base::Result<SharedFiles> ReadSharedFiles(const LoadOptions& o) {
  SharedFiles f;
  std::string home;
  // If neither HOME nor HomeDir gives a value, home stays empty and the defaults become
  // "/.aws/credentials" and "/.aws/config".
  if (auto h = Lookup(o, "HOME")) {
    home = *h;
  } else if (auto h2 = paths::HomeDir()) {
    home = *h2;
  }
  f.credentials_path = Lookup(o, "AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
  f.config_path = Lookup(o, "AWS_CONFIG_FILE").value_or(home + "/.aws/config");
  // Both files are read before any credentials are chosen, so an unreadable file fails the load
  // even when the environment holds keys.
  auto creds = ReadIni(f.credentials_path);
  if (!creds) return base::Err(base::Wrapf(creds.error(), "failed to read shared credentials file"));
  auto config = ReadIni(f.config_path);
  if (!config) return base::Err(base::Wrapf(config.error(), "failed to read shared config file"));
  f.credentials = std::move(*creds);
  f.config = std::move(*config);
  return f;
}

// One profile's settings, the credentials file's values over the config
// file's. Nothing when neither file has the profile.
std::optional<std::map<std::string, std::string>> ProfileSettings(const SharedFiles& f, const std::string& name) {
  // Sections are merged in order, and later writes replace earlier ones. For "default", config's
  // [default] is read first and config's [profile default] overrides it. The result stays empty
  // only when no section was found at all; an empty section still gives an empty map.
  std::optional<std::map<std::string, std::string>> out;
  auto take = [&](const IniFile& ini, const std::string& section) {
    auto it = ini.find(section);
    if (it == ini.end()) return;
    if (!out) out.emplace();
    for (const auto& [k, v] : it->second) (*out)[k] = v;
  };
  if (name == "default") take(f.config, "default");
  take(f.config, "profile " + name);
  take(f.credentials, name);
  return out;
}

std::string Get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The credentials a profile gives, nothing when it gives none.
base::Result<std::shared_ptr<CredentialsProvider>> FromProfile(const std::string& name,
                                                               const std::map<std::string, std::string>& p) {
  const std::string source = "profile " + name;
  std::string id = Get(p, "aws_access_key_id");
  std::string secret = Get(p, "aws_secret_access_key");
  if (!id.empty() || !secret.empty()) {
    if (id.empty() || secret.empty())
      return base::Err(base::Errorf("{} has only one of aws_access_key_id and aws_secret_access_key", source));
    return StaticCredentials(Credentials{id, secret, Get(p, "aws_session_token"), std::nullopt, source});
  }
  if (std::string cmd = Get(p, "credential_process"); !cmd.empty()) return ProcessCredentials(cmd, source);
  for (const char* key : {"role_arn", "sso_session", "sso_start_url", "web_identity_token_file", "credential_source"}) {
    if (!Get(p, key).empty())
      return base::Err(base::Errorf("{} uses {}, which this program does not support: give it keys or a "
                                    "credential_process",
                                    source, key));
  }
  // A null provider means the profile gives no credentials, and the caller moves on to its next
  // source.
  return std::shared_ptr<CredentialsProvider>();
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::shared_ptr<CredentialsProvider> StaticCredentials(Credentials creds) {
  return std::make_shared<StaticProvider>(std::move(creds));
}

std::shared_ptr<CredentialsProvider> ProcessCredentials(std::string command, std::string source,
                                                        std::chrono::seconds timeout) {
  return std::make_shared<ProcessProvider>(std::move(command), std::move(source), timeout);
}

// Reads the text line by line; keys are lowercased, values are trimmed but otherwise kept as
// written, and later duplicates overwrite earlier ones.
IniFile ParseIni(std::string_view text) {
  IniFile out;
  std::map<std::string, std::string>* section = nullptr;
  std::string parent;  // the key whose nested settings follow
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    std::string_view t = base::TrimSpace(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[') {
      auto close = t.find(']');
      // After a header with no closing bracket, every setting is dropped until the next valid
      // header.
      if (close == std::string_view::npos) {
        section = nullptr;
        continue;
      }
      // "[profile  dev]" names "profile dev".
      auto words = base::Split(base::TrimSpace(t.substr(1, close - 1)), " ");
      std::erase_if(words, [](const std::string& w) { return w.empty(); });
      // A header that appears twice adds to the same map.
      section = &out[base::Join(words, " ")];
      parent.clear();
      continue;
    }
    // Settings before the first header belong to no section and are ignored.
    if (section == nullptr) continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::ToLower(base::TrimSpace(t.substr(0, eq)));
    std::string value(base::TrimSpace(t.substr(eq + 1)));
    if (indented) {
      // Nested under "key =", or a continued value, which no setting we read uses.
      if (!parent.empty()) (*section)[parent + "." + key] = value;
      continue;
    }
    // A key with an empty value is never stored itself but becomes the parent of the indented
    // lines that follow. Example: "s3 =" followed by an indented "endpoint_url = x" stores
    // "s3.endpoint_url" = "x". Any key with a value ends the nesting.
    parent = value.empty() ? key : std::string();
    if (!value.empty()) (*section)[key] = value;
  }
  return out;
}

base::Result<Config> LoadDefaultConfig(const LoadOptions& opts) {
  auto files = ReadSharedFiles(opts);
  if (!files) return base::Err(files.error());
  Config cfg;
  // The AWS_PROFILE value, or "default", is used both as a credentials source and to pick region
  // and endpoint when no profile was given.
  const std::string env_profile = Lookup(opts, "AWS_PROFILE").value_or("default");
  cfg.profile = opts.profile.empty() ? env_profile : opts.profile;

  std::optional<std::map<std::string, std::string>> explicit_settings;
  if (!opts.profile.empty()) {
    explicit_settings = ProfileSettings(*files, opts.profile);
    // A named profile must exist, except "default", whose absence only skips this source.
    if (!explicit_settings && opts.profile != "default")
      return base::Err(base::Errorf("profile {} not found in {} or {}", opts.profile, files->credentials_path,
                                    files->config_path));
    if (explicit_settings) {
      auto p = FromProfile(opts.profile, *explicit_settings);
      if (!p) return base::Err(p.error());
      cfg.credentials = *p;
    }
  }
  if (!cfg.credentials) {
    auto id = FirstEnv(opts, {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"});
    auto secret = FirstEnv(opts, {"AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"});
    // Each environment key may come from either of its two names, and setting just one of the pair
    // is an error.
    if (id && secret) {
      cfg.credentials =
          StaticCredentials(Credentials{*id, *secret, Lookup(opts, "AWS_SESSION_TOKEN").value_or(""), std::nullopt,
                                        "environment"});
    } else if (id || secret) {
      return base::Err("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together");
    }
  }
  std::optional<std::map<std::string, std::string>> env_settings;
  // When no profile was given, env_profile differs from the empty name, so its settings are always
  // loaded. When the two names match, the explicit branch above has already handled that profile.
  if (opts.profile != env_profile) env_settings = ProfileSettings(*files, env_profile);
  if (!cfg.credentials && opts.profile != env_profile) {
    if (!env_settings && env_profile != "default")
      return base::Err(base::Errorf("profile {} (AWS_PROFILE) not found in {} or {}", env_profile,
                                    files->credentials_path, files->config_path));
    if (env_settings) {
      auto p = FromProfile(env_profile, *env_settings);
      if (!p) return base::Err(p.error());
      cfg.credentials = *p;
    }
  }
  if (!cfg.credentials)
    return base::Err(base::Errorf("no credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give "
                                  "profile {} keys or a credential_process in {} or {}",
                                  cfg.profile, files->credentials_path, files->config_path));

  // Region and endpoint come from the profile in use.
  const std::map<std::string, std::string> none;
  // Region and endpoint follow the profile given in the options, even when credentials came from
  // the environment; otherwise they follow the AWS_PROFILE profile.
  const auto& active = !opts.profile.empty() ? (explicit_settings ? *explicit_settings : none)
                                             : (env_settings ? *env_settings : none);
  // Precedence runs from the option, then AWS_REGION, then AWS_DEFAULT_REGION, then the profile's
  // region, then kDefaultRegion.
  if (!opts.region.empty()) {
    cfg.region = opts.region;
  } else if (auto r = FirstEnv(opts, {"AWS_REGION", "AWS_DEFAULT_REGION"})) {
    cfg.region = *r;
  } else if (std::string r = Get(active, "region"); !r.empty()) {
    cfg.region = r;
  } else {
    cfg.region = kDefaultRegion;
  }

  std::string services_endpoint;
  // A profile's "services" value names a "[services <name>]" section in the config file, whose
  // nested s3 block ParseIni stores as "s3.endpoint_url".
  if (std::string svc = Get(active, "services"); !svc.empty()) {
    auto it = files->config.find("services " + svc);
    if (it != files->config.end()) services_endpoint = Get(it->second, "s3.endpoint_url");
  }
  if (auto e = Lookup(opts, "AWS_ENDPOINT_URL_S3")) {
    cfg.endpoint_url = *e;
  } else if (auto e2 = Lookup(opts, "AWS_ENDPOINT_URL")) {
    cfg.endpoint_url = *e2;
  } else if (!services_endpoint.empty()) {
    cfg.endpoint_url = services_endpoint;
  } else {
    cfg.endpoint_url = Get(active, "endpoint_url");
  }
  cfg.ca_file = Lookup(opts, "AWS_CA_BUNDLE").value_or("");
  // The proxy variables are read through Lookup, so an injected environment applies to them too.
  cfg.proxy = http::ProxyFromEnvironment([&](const std::string& name) { return Lookup(opts, name); });
  return cfg;
}

}  // namespace orvane::platform::s3

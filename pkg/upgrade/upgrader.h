// Self-upgrade: asks the release server for its version document, falls back
// to the public release service's latest release, and on request replaces
// the running executable with the release's one. Every installed executable
// has its SHA-256 digest checked against the digest published with the
// release; a release that publishes none is not installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/version.h"
#include "pkg/observability/logger.h"
#include "pkg/platform/http/client.h"
#include "pkg/upgrade/release_feed.h"

namespace orvane::upgrade {

inline constexpr std::string_view kRepoOwner = "orvane";
inline constexpr std::string_view kRepoName = "sync";
// The release server's version document and the public release service.
inline constexpr std::string_view kDefaultReleaseURL = "https://releases.orvane.team/sync/latest/version.json";
inline constexpr std::string_view kDefaultAPIBaseURL = "https://api.github.com";
// Larger downloads are refused; the executable is far smaller.
inline constexpr std::int64_t kMaxDownloadBytes = 512ll << 20;

enum class UpdateSource { Orvane = 0, GitHub = 1 };

struct VersionInfo {
  std::string Version;          // without a leading "v"
  base::SystemTime ReleaseDate;  // the time of the check when the source gives none
  long ReleaseDateOffset = 0;    // seconds east of UTC, as published
  std::string DownloadURL;
  std::string Changelog;
  bool IsNewer = false;
  UpdateSource Source = UpdateSource::Orvane;
  // The published SHA-256 of the executable, 64 lower-case hex digits; empty
  // when the release publishes none (such a release cannot be installed).
  std::string SHA256;

  // "2006-01-02" in the offset the date was published with.
  std::string ReleaseDay() const;
};

// {"version","release_date","download_url","changelog","is_newer"}.
std::string ToJson(const VersionInfo& v);

using ProgressFunc = std::function<void(std::string_view message, double percent)>;

struct Settings {
  std::optional<observability::Logger> logger;  // none: nothing is logged
  std::string current_version{base::kVersion};  // the running version
  std::string repo_owner{kRepoOwner};
  std::string repo_name{kRepoName};
  std::string release_url{kDefaultReleaseURL};
  std::string api_base_url;  // empty: kDefaultAPIBaseURL
  // The HTTP layer's settings that callers may give: the limit per request
  // and the CA bundle that server certificates are verified against (empty:
  // the standard variables, else the system's). Verification is never off,
  // plain http is refused and redirects are followed over https only.
  std::chrono::milliseconds timeout{30'000};
  std::string ca_file;
  std::int64_t max_download_bytes = kMaxDownloadBytes;

  // Seams, so that tests never touch the running program.
  std::function<base::Result<std::string>()> executable_path;  // default: the running executable
  std::function<base::Status(const std::string& from, const std::string& to)> rename;  // default: rename(2)
  const base::Clock* clock = nullptr;  // default: the system clock
};

// The settings every caller builds: the command line and the window alike.
Settings DefaultSettings(std::optional<observability::Logger> logger);

class Upgrader {
 public:
  explicit Upgrader(Settings settings);

  base::Result<VersionInfo> CheckForUpdates(const base::Context& ctx) const;
  // skip_checksum is accepted for the command line's flag, but the digest is
  // always verified: asking to skip it only logs a warning.
  base::Status PerformUpgrade(const base::Context& ctx, const VersionInfo& info, const ProgressFunc& progress,
                              bool skip_checksum) const;

  // The release server's host, as log lines and the command name it.
  std::string ReleaseHost() const;

 private:
  base::Result<VersionInfo> fetchFromOrvane(const base::Context& ctx) const;
  base::Result<VersionInfo> fetchFromGitHub(const base::Context& ctx) const;
  base::Result<GitHubRelease> fetchLatestRelease(const base::Context& ctx) const;
  base::Status downloadBinary(const base::Context& ctx, const std::string& url, const std::string& path,
                              const ProgressFunc& progress) const;
  base::Result<std::string> getJSON(const base::Context& ctx, const std::string& url, std::string_view accept,
                                    const std::function<base::Error(int)>& on_status) const;
  void logVersionLines(const VersionInfo& v) const;
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... args) const {
    if (settings_.logger) settings_.logger->Info(fmt::format(f, std::forward<A>(args)...));
  }
  base::SystemTime now() const;
  void setReleaseDate(VersionInfo& v, std::string_view rfc3339) const;

  Settings settings_;
  std::unique_ptr<platform::http::Client> client_;
};

Upgrader NewUpgrader(Settings settings);

}  // namespace orvane::upgrade

/*
 * Checks for a newer version and replaces the running executable with a verified download.
 * CheckForUpdates tries the release server's version document first and the release service's
 * latest release only when that fails. Both paths fill a VersionInfo with version, release date,
 * download URL and the lower-cased published digest. getJSON is the single metadata fetch: it caps
 * answers at 4 MiB and turns a non-200 status into the caller's message. PerformUpgrade runs
 * strictly in order: resolve the executable, require a digest, download into a private temporary
 * folder, verify the hash, back up the current file, stage the new one beside it, verify again,
 * and rename it over the old one. If that rename fails, it restores the backup.
 */
#include "pkg/upgrade/upgrader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "pkg/base/io.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/paths/fd.h"
#include "pkg/platform/paths/paths.h"
#include "pkg/upgrade/install.h"
#include "pkg/upgrade/version.h"

namespace orvane::upgrade {

namespace http = platform::http;
namespace fs = std::filesystem;
using base::Err;
using base::Errorf;
using platform::paths::Fd;

namespace {

constexpr std::string_view kUserAgent = "orvane-sync-upgrade-client";
// Version documents and release answers are small; a larger answer is not one.
constexpr std::size_t kMaxMetadataBytes = 4u << 20;

}  // namespace

// The instant is shifted by the published offset and then formatted as UTC, giving the day in the
// publisher's zone. An instant at 23:30 UTC published at +3600 becomes 00:30 and falls on the next
// day.
std::string VersionInfo::ReleaseDay() const {
  auto c = base::ToUTC(ReleaseDate + std::chrono::seconds(ReleaseDateOffset));
  return base::Strftime(c, "%Y-%m-%d");
}

std::string ToJson(const VersionInfo& v) {
  // The same shift as ReleaseDay, then offset_seconds is set so the RFC 3339 text carries the
  // published offset (e.g. +02:00 for 7200) rather than UTC.
  auto c = base::ToUTC(v.ReleaseDate + std::chrono::seconds(v.ReleaseDateOffset));
  c.offset_seconds = v.ReleaseDateOffset;
  std::string out = "{\"version\":" + base::json::Quote(v.Version);
  out += ",\"release_date\":" + base::json::Quote(base::FormatRFC3339Nano(c));
  out += ",\"download_url\":" + base::json::Quote(v.DownloadURL);
  out += ",\"changelog\":" + base::json::Quote(v.Changelog);
  out += std::string(",\"is_newer\":") + (v.IsNewer ? "true" : "false") + "}";
  return out;
}

Settings DefaultSettings(std::optional<observability::Logger> logger) {
  Settings s;
  s.logger = std::move(logger);
  return s;
}

// Every request is https-only and follows redirects. The client's body limit is
// max_download_bytes; getJSON applies its tighter metadata cap itself.
Upgrader::Upgrader(Settings settings) : settings_(std::move(settings)) {
  http::ClientOptions opts;
  opts.timeout = settings_.timeout;
  opts.https_only = true;
  opts.follow_redirects = true;
  opts.ca_file = settings_.ca_file;
  opts.max_body = static_cast<std::size_t>(settings_.max_download_bytes);
  client_ = std::make_unique<http::Client>(opts);
  // Each unset seam gets the real behaviour, so a test can replace the executable path, rename or
  // clock alone.
  if (!settings_.executable_path) settings_.executable_path = [] { return platform::paths::ExecutablePath(); };
  if (!settings_.rename) settings_.rename = &DefaultRename;
  if (settings_.clock == nullptr) settings_.clock = &base::SystemClock();
}

Upgrader NewUpgrader(Settings settings) { return Upgrader(std::move(settings)); }

base::SystemTime Upgrader::now() const { return settings_.clock->Now(); }

// An unreadable or missing date is the time of the check.
void Upgrader::setReleaseDate(VersionInfo& v, std::string_view rfc3339) const {
  // The clock counts nanoseconds in 64 bits: a date it cannot hold (past
  // 2262) is as unreadable as one that does not exist.
  constexpr std::int64_t kClockLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  auto d = base::ParseRFC3339(rfc3339);
  // Both bounds are strict. The fallback takes the local zone's offset at the current time, so a
  // release without a usable date shows today's local day.
  if (d && d->unix_seconds < kClockLimit && d->unix_seconds > -kClockLimit) {
    // Whole seconds and the fraction are added separately to keep nanosecond precision; the offset
    // is kept as published, e.g. -18000 for -05:00.
    v.ReleaseDate = base::FromUnixSeconds(d->unix_seconds) + std::chrono::nanoseconds(d->nanos);
    v.ReleaseDateOffset = d->offset_seconds;
  } else {
    v.ReleaseDate = now();
    v.ReleaseDateOffset = base::ToLocal(v.ReleaseDate).offset_seconds;
  }
}

std::string Upgrader::ReleaseHost() const {
  auto u = http::ParseUrl(settings_.release_url);
  // When release_url does not parse, the whole string stands in as the host, so log lines and
  // errors still name the source.
  return u ? u->host : settings_.release_url;
}

base::Result<std::string> Upgrader::getJSON(const base::Context& ctx, const std::string& url,
                                            std::string_view accept,
                                            const std::function<base::Error(int)>& on_status) const {
  http::Request req = http::Request::Make("GET", url, {}, {{"Accept", std::string(accept)},
                                                            {"User-Agent", std::string(kUserAgent)}});
  std::string body;
  auto resp = client_->Stream(
      ctx, req,
      [&](std::string_view piece) -> base::Status {
        // The size check runs before each append, so the body never grows past kMaxMetadataBytes,
        // and the message shows the URL redacted.
        if (body.size() + piece.size() > kMaxMetadataBytes)
          return Err(Errorf("response from {} is larger than {} bytes", http::RedactUrl(url), kMaxMetadataBytes));
        body.append(piece);
        return {};
      },
      [&](const http::Response& r) -> base::Status {
        // Any status but 200 fails the request with the caller's own message, so each source words
        // its errors.
        if (r.status != 200) return Err(on_status(r.status));
        return {};
      });
  if (!resp) return Err(resp.error());
  return body;
}

void Upgrader::logVersionLines(const VersionInfo& v) const {
  if (v.IsNewer) {
    info("New version available: {} (current: {})", v.Version, settings_.current_version);
  } else {
    info("Already running latest version: {}", settings_.current_version);
  }
}

base::Result<VersionInfo> Upgrader::fetchFromOrvane(const base::Context& ctx) const {
  std::string host = ReleaseHost();
  auto body = getJSON(ctx, settings_.release_url, "application/json",
                      [&](int status) { return Errorf("{} returned status {}", host, status); });
  if (!body) return Err(body.error());
  auto doc = DecodeOrvaneRelease(*body);
  if (!doc) return Err(doc.error());
  VersionInfo v;
  setReleaseDate(v, doc->ReleaseDate);
  std::string key = PlatformKey();
  auto url = doc->DownloadURLs.find(key);
  // A missing download URL for this platform fails the check. A missing digest is allowed and
  // leaves SHA256 empty, so such a release is refused later by PerformUpgrade rather than here.
  if (url == doc->DownloadURLs.end()) return Err(Errorf("no binary found for platform {}", key));
  v.DownloadURL = url->second;
  // Lower-cased because IsSHA256Digest and the comparison with HashFile's lower-case output are
  // both case-sensitive.
  if (auto sum = doc->SHA256.find(key); sum != doc->SHA256.end()) v.SHA256 = base::ToLower(sum->second);
  v.Version = std::string(StripV(doc->Version));
  v.Changelog = doc->Changelog;
  v.IsNewer = IsNewerVersion(v.Version, settings_.current_version);
  logVersionLines(v);
  return v;
}

base::Result<GitHubRelease> Upgrader::fetchLatestRelease(const base::Context& ctx) const {
  std::string base_url = settings_.api_base_url.empty() ? std::string(kDefaultAPIBaseURL) : settings_.api_base_url;
  while (base_url.ends_with('/')) base_url.pop_back();
  std::string url = fmt::format("{}/repos/{}/{}/releases/latest", base_url, http::PathEncode(settings_.repo_owner),
                                http::PathEncode(settings_.repo_name));
  auto body = getJSON(ctx, url, "application/vnd.github.v3+json",
                      [](int status) { return Errorf("GitHub API returned status {}", status); });
  if (!body) return Err(body.error());
  return DecodeGitHubRelease(*body);
}

base::Result<VersionInfo> Upgrader::fetchFromGitHub(const base::Context& ctx) const {
  auto rel = fetchLatestRelease(ctx);
  if (!rel) return Err(base::Wrapf(rel.error(), "failed to fetch latest release"));
  VersionInfo v;
  v.Version = std::string(StripV(rel->TagName));
  setReleaseDate(v, rel->PublishedAt);
  v.Changelog = rel->Body;
  const GitHubAsset* asset = FindAssetForPlatform(*rel, PlatformKey());
  // A missing asset fails this source. A missing digest, or one not prefixed "sha256:", only
  // leaves SHA256 empty; substr(7) drops those seven prefix characters.
  if (asset == nullptr) return Err(Errorf("no binary found for platform {}/{}", OSWord(), ArchWord()));
  v.DownloadURL = asset->BrowserDownloadURL;
  // The service publishes each asset's digest as "sha256:<hex>".
  if (std::string d = base::ToLower(asset->Digest); d.starts_with("sha256:")) v.SHA256 = d.substr(7);
  v.IsNewer = IsNewerVersion(v.Version, settings_.current_version);
  v.Source = UpdateSource::GitHub;
  logVersionLines(v);
  return v;
}

base::Result<VersionInfo> Upgrader::CheckForUpdates(const base::Context& ctx) const {
  std::string host = ReleaseHost();
  info("Checking for updates...");
  info("Checking {} for updates...", host);
  // Any failure of the first source (network, status, parse or missing platform) triggers the
  // fallback. Only the fallback's error is returned, and the first error appears solely in the
  // log.
  auto v = fetchFromOrvane(ctx);
  if (v) {
    info("Successfully retrieved version info from {}", host);
    v->Source = UpdateSource::Orvane;
    return v;
  }
  info("{} check failed ({}), falling back to GitHub...", host, v.error().message());
  auto g = fetchFromGitHub(ctx);
  if (!g) return Err(base::Wrapf(g.error(), "failed to fetch updates from both {} and GitHub", host));
  info("Successfully retrieved version info from GitHub");
  g->Source = UpdateSource::GitHub;
  return g;
}

base::Status Upgrader::downloadBinary(const base::Context& ctx, const std::string& url, const std::string& path,
                                      const ProgressFunc& progress) const {
  // O_TRUNC empties any earlier file at the path, O_NOFOLLOW refuses a symbolic link there, and
  // mode 0600 keeps the download private until it is checked.
  Fd out(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Err(Errno("open", path));
  std::int64_t declared = 0;
  std::int64_t total = 0;
  auto resp = client_->Stream(
      ctx, http::Request::Make("GET", url),
      [&](std::string_view piece) -> base::Status {
        if (auto st = platform::paths::WriteAll(out.get(), piece, path); !st) return st;
        total += static_cast<std::int64_t>(piece.size());
        // Progress needs a positive Content-Length and maps the download onto 10–80% overall: half
        // downloaded reports 10 + 0.7 × 50 = 45.
        if (progress && declared > 0) {
          double p = static_cast<double>(total) / static_cast<double>(declared) * 100.0;
          progress(fmt::format("Downloading... {:.1f}%", p), 10 + 0.7 * p);
        }
        return {};
      },
      [&](const http::Response& r) -> base::Status {
        if (r.status != 200) return Err(Errorf("download failed with status {}", r.status));
        if (auto len = r.Header("Content-Length")) {
          char* end = nullptr;
          long long n = std::strtoll(len->c_str(), &end, 10);
          // Content-Length counts only when the whole header is a positive decimal. Otherwise
          // declared stays 0, which skips the up-front size check and the progress reports.
          if (end != len->c_str() && *end == '\0' && n > 0) declared = n;
        }
        // A declared size above the limit is refused before any body is written.
        if (declared > settings_.max_download_bytes)
          return Err(Errorf("download of {} bytes exceeds the limit of {} bytes", declared,
                            settings_.max_download_bytes));
        return {};
      });
  if (!resp) return Err(resp.error());
  if (out.Close() != 0) return Err(Errno("close", path));
  return {};
}

base::Status Upgrader::PerformUpgrade(const base::Context& ctx, const VersionInfo& v, const ProgressFunc& progress,
                                      bool skip_checksum) const {
  auto report = [&](std::string_view msg, double pct) {
    if (progress) progress(msg, pct);
  };
  info("Starting upgrade to version {}", v.Version);
  report("Preparing upgrade...", 0);
  if (skip_checksum && settings_.logger)
    settings_.logger->Warn("checksum verification cannot be turned off; verifying the download anyway");

  auto started = settings_.executable_path();
  if (!started) return Err(base::Wrapf(started.error(), "failed to get current executable path"));
  std::error_code ec;
  // canonical resolves symbolic links, so the backup, staging and rename act on the real file and
  // its real folder, not on a link to it.
  fs::path resolved = fs::canonical(*started, ec);
  if (ec) return Err(base::Wrapf(base::Error(ec.message()), "failed to resolve executable path"));
  const std::string exe = resolved.string();
  info("Current executable: {}", exe);

  // Fail closed before anything is fetched: no published digest, no install.
  if (!IsSHA256Digest(v.SHA256))
    return Err(Errorf("no SHA-256 digest published for version {} ({}); refusing to install an unverified "
                      "executable",
                      v.Version, PlatformKey()));

  // mkdtemp creates a folder only its owner can use. The scope guard removes it and everything in
  // it on every exit, success included.
  std::string tmpl = (fs::path(platform::paths::TempDir()) / "orvane-sync-upgrade-XXXXXX").string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr)
    return Err(base::Wrapf(base::Error(std::strerror(errno)), "failed to create temp directory"));
  const std::string tmpdir(name.data());
  base::ScopeExit remove_tmp([&] {
    std::error_code ignored;
    fs::remove_all(tmpdir, ignored);
  });

  report("Downloading new version...", 10);
  const std::string downloaded = (fs::path(tmpdir) / "orvane-sync-new").string();
  if (auto st = downloadBinary(ctx, v.DownloadURL, downloaded, progress); !st)
    return Err(base::Wrapf(st.error(), "failed to download new binary"));

  auto got = HashFile(downloaded);
  if (!got) return Err(base::Wrapf(got.error(), "failed to compute checksum of the download"));
  // Exact string equality suffices: both sides are lower-case hex, and the expected side has
  // already passed IsSHA256Digest.
  bool matched = *got == v.SHA256;
  if (settings_.logger) settings_.logger->LogUpgradeChecksumVerify(v.SHA256, matched);
  if (!matched)
    return Err(Errorf("checksum verification failed for the downloaded binary: expected sha256 {}, got {}", v.SHA256,
                      *got));

  if (::chmod(downloaded.c_str(), 0755) != 0)
    return Err(base::Wrapf(base::Error(std::strerror(errno)), "failed to make new binary executable"));

  report("Backing up current version...", 80);
  const std::string backup_dir = GetBackupDir();
  if (auto st = platform::paths::MakeDirs(backup_dir, 0755); !st)
    return Err(base::Wrapf(st.error(), "failed to create backup directory"));
  // The backup name ends in the local time as YYYYMMDDHHMMSS; if that name exists, CreateBackup
  // adds .1, .2 and so on.
  std::string stamp = base::Strftime(base::ToLocal(now()), "%Y%m%d%H%M%S");
  auto backup = CreateBackup(exe, (fs::path(backup_dir) / (resolved.filename().string() + ".backup." + stamp)).string());
  if (!backup) return Err(base::Wrapf(backup.error(), "failed to create backup"));
  info("Backup created: {}", *backup);

  report("Installing new version...", 90);
  // The new executable is put beside the old one and renamed over it, so the
  // path always holds one whole executable.
  auto staged = StageBeside(exe, downloaded, 0755);
  if (!staged) return Err(base::Wrapf(staged.error(), "failed to replace binary"));
  base::ScopeExit drop_staged([&] { ::unlink(staged->first.c_str()); });
  // StageBeside hashed the staged copy as it wrote it, so this second check covers the bytes about
  // to be renamed into place, not only the download.
  if (staged->second != v.SHA256)
    return Err(Errorf("checksum verification failed for the staged binary: expected sha256 {}, got {}", v.SHA256,
                      staged->second));
  // On rename failure, the backup goes back by the same stage-and-rename route. Either way, the
  // returned error keeps the rename failure as its cause.
  if (auto st = settings_.rename(staged->first, exe); !st) {
    if (settings_.logger)
      settings_.logger->Error(fmt::format("Failed to replace binary, restoring backup: {}", st.error().message()));
    base::Status restored = CopyFile(*backup, exe, settings_.rename);
    if (!restored)
      return Err(base::Error::WithCause(fmt::format("failed to replace binary and restore backup: {} (restore error: {})",
                                                    st.error().message(), restored.error().message()),
                                        st.error()));
    return Err(base::Wrapf(st.error(), "failed to replace binary (backup restored)"));
  }
  // Dismissed only after a successful rename, when the staged name no longer exists. The folder is
  // then synced so the new entry is on disk.
  drop_staged.Dismiss();
  SyncDir(resolved.parent_path().string());

  report("Upgrade complete!", 100);
  info("Successfully upgraded to version {}", v.Version);
  info("Backup of previous version available at: {}", *backup);
  return {};
}

}  // namespace orvane::upgrade

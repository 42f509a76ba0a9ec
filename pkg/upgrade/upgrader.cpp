#include "pkg/upgrade/upgrader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pkg/base/io.h"
#include "pkg/base/json_reader.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/paths/paths.h"

namespace orvane::upgrade {

namespace http = platform::http;
namespace fs = std::filesystem;
using base::Err;
using base::Errorf;

namespace {

constexpr std::string_view kUserAgent = "orvane-sync-upgrade-client";
// Version documents and release answers are small; a larger answer is not one.
constexpr std::size_t kMaxMetadataBytes = 4u << 20;
constexpr std::size_t kCopyPiece = 32 * 1024;

const RE2& SemVerPattern() {
  static const RE2 re(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return re;
}

const RE2& DigestPattern() {
  static const RE2 re("^[a-f0-9]{64}$");
  return re;
}

std::string_view StripV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

base::Error Errno(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// RFC 3339: 2006-01-02T15:04:05[.999999999](Z|+07:00).
std::optional<std::pair<base::SystemTime, long>> ParseRFC3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       se = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    std::string frac(s.substr(start, std::min<std::size_t>(pos - start, 9)));
    frac.resize(9, '0');
    nanos = std::stoll(frac);
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  std::time_t wall = timegm(&tm);
  return std::make_pair(base::FromUnixSeconds(wall - offset) + std::chrono::nanoseconds(nanos), offset);
}

// Lower-case hex SHA-256, fed piece by piece.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

base::Status WriteAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(Errno("write", path));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Copies the open file `in` into `out`, hashing what it copies.
base::Result<std::string> CopyFd(int in, const std::string& in_path, int out, const std::string& out_path) {
  Hasher h;
  std::vector<char> buf(kCopyPiece);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(Errno("read", in_path));
    }
    if (r == 0) break;
    h.Update(buf.data(), static_cast<std::size_t>(r));
    if (auto st = WriteAll(out, buf.data(), static_cast<std::size_t>(r), out_path); !st) return Err(st.error());
  }
  return h.Hex();
}

base::Result<std::string> HashFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Err(Errno("open", path));
  Hasher h;
  std::vector<char> buf(kCopyPiece);
  for (;;) {
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(Errno("read", path));
    }
    if (r == 0) break;
    h.Update(buf.data(), static_cast<std::size_t>(r));
  }
  return h.Hex();
}

void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// createBackup: a copy of the executable under a name not yet taken; links
// are never followed and an existing file is never replaced.
base::Result<std::string> CreateBackup(const std::string& src, const std::string& wanted) {
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Err(Errno("open", src));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Err(Errno("stat", src));
  std::string path = wanted;
  int raw = -1;
  for (int n = 1;; ++n) {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0) break;
    if (errno != EEXIST || n > 100) return Err(Errno("create", path));
    path = wanted + "." + std::to_string(n);
  }
  Fd out(raw);
  bool done = false;
  base::ScopeExit cleanup([&] {
    if (!done) ::unlink(path.c_str());
  });
  if (auto copied = CopyFd(in.get(), src, out.get(), path); !copied) return Err(copied.error());
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return Err(Errno("chmod", path));
  if (::fsync(out.get()) != 0) return Err(Errno("sync", path));
  if (out.Close() != 0) return Err(Errno("close", path));
  done = true;
  return path;
}

// Copies src into a new temporary file beside dest, synced and with `mode`;
// returns its path and the SHA-256 of what it holds.
base::Result<std::pair<std::string, std::string>> StageBeside(const std::string& dest, const std::string& src,
                                                                unsigned mode) {
  fs::path d(dest);
  std::string tmpl = (d.parent_path() / ("." + d.filename().string() + ".new-XXXXXX")).string();
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Err(Errno("open", src));
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd out(::mkostemp(name.data(), O_CLOEXEC));
  if (out.get() < 0) return Err(Errno("create temporary file beside", dest));
  std::string tmp(name.data());
  bool done = false;
  base::ScopeExit cleanup([&] {
    if (!done) ::unlink(tmp.c_str());
  });
  auto digest = CopyFd(in.get(), src, out.get(), tmp);
  if (!digest) return Err(digest.error());
  if (::fchmod(out.get(), mode) != 0) return Err(Errno("chmod", tmp));
  if (::fsync(out.get()) != 0) return Err(Errno("sync", tmp));
  if (out.Close() != 0) return Err(Errno("close", tmp));
  done = true;
  return std::make_pair(tmp, *digest);
}

base::Status DefaultRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Err(Errorf("rename {} {}: {}", from, to, std::strerror(errno)));
  return {};
}

// Assets that are never the executable itself.
bool IsSideFile(std::string_view lower) {
  constexpr std::string_view kSuffixes[] = {
      ".sha256", ".sha256sum", ".sha512", ".sha512sum", ".sha1", ".md5", ".sum", ".sig", ".asc", ".pem",
      ".crt",    ".sbom",      ".json",   ".txt",       ".zip",  ".tar", ".gz",  ".tgz", ".bz2", ".xz",
      ".zst",    ".7z",        ".dmg",    ".pkg",       ".deb",  ".rpm", ".msi", ".apk",
  };
  for (auto s : kSuffixes) {
    if (lower.ends_with(s)) return true;
  }
  return lower.find("checksum") != std::string_view::npos || lower.find("sha256sums") != std::string_view::npos;
}

template <class T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

base::Result<nlohmann::json> ParseObject(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j) return Err(j.error());
  if (!j->is_object()) return Err("json: cannot unmarshal a non-object value");
  return j;
}

}  // namespace

std::string VersionInfo::ReleaseDay() const {
  auto c = base::ToUTC(ReleaseDate + std::chrono::seconds(ReleaseDateOffset));
  return base::Strftime(c, "%Y-%m-%d");
}

std::string ToJson(const VersionInfo& v) {
  auto c = base::ToUTC(v.ReleaseDate + std::chrono::seconds(v.ReleaseDateOffset));
  c.offset_seconds = v.ReleaseDateOffset;
  std::string out = "{\"version\":" + base::json::Quote(v.Version);
  out += ",\"release_date\":" + base::json::Quote(base::FormatRFC3339Nano(c));
  out += ",\"download_url\":" + base::json::Quote(v.DownloadURL);
  out += ",\"changelog\":" + base::json::Quote(v.Changelog);
  out += std::string(",\"is_newer\":") + (v.IsNewer ? "true" : "false") + "}";
  return out;
}

base::Result<OrvaneRelease> DecodeOrvaneRelease(std::string_view json) {
  auto j = ParseObject(json);
  if (!j) return Err(j.error());
  try {
    OrvaneRelease r;
    Read(*j, "version", r.Version);
    Read(*j, "release_date", r.ReleaseDate);
    Read(*j, "download_urls", r.DownloadURLs);
    Read(*j, "changelog", r.Changelog);
    Read(*j, "required_version", r.MinVersion);
    Read(*j, "sha256", r.SHA256);
    return r;
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

base::Result<GitHubRelease> DecodeGitHubRelease(std::string_view json) {
  auto j = ParseObject(json);
  if (!j) return Err(j.error());
  try {
    GitHubRelease r;
    Read(*j, "tag_name", r.TagName);
    Read(*j, "name", r.Name);
    Read(*j, "body", r.Body);
    Read(*j, "published_at", r.PublishedAt);
    if (auto it = j->find("assets"); it != j->end() && it->is_array()) {
      for (const auto& a : *it) {
        GitHubAsset asset;
        Read(a, "name", asset.Name);
        Read(a, "browser_download_url", asset.BrowserDownloadURL);
        Read(a, "size", asset.Size);
        Read(a, "digest", asset.Digest);
        r.Assets.push_back(std::move(asset));
      }
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

std::string_view OSWord() { return base::kBuildOS; }

std::string_view ArchWord() { return base::kBuildArch; }

std::string PlatformKey() { return std::string(OSWord()) + "-" + std::string(ArchWord()); }

std::string_view PlatformDisplayName(std::string_view key) {
  constexpr std::pair<std::string_view, std::string_view> kPlatforms[] = {
      {"linux-amd64", "Linux (x64)"},     {"linux-arm64", "Linux (ARM64)"},
      {"darwin-amd64", "macOS (Intel)"},  {"darwin-arm64", "macOS (Apple Silicon)"},
      {"windows-amd64", "Windows (x64)"}, {"windows-arm64", "Windows (ARM64)"},
  };
  for (auto [k, name] : kPlatforms) {
    if (k == key) return name;
  }
  return "";
}

bool IsSemVer(std::string_view v) { return RE2::FullMatch(v, SemVerPattern()); }

bool IsSHA256Digest(std::string_view d) { return RE2::FullMatch(d, DigestPattern()); }

namespace {

struct SemVer {
  std::string major, minor, patch;
  std::vector<std::string> pre;
};

std::optional<SemVer> ParseSemVer(std::string_view v) {
  std::string ma, mi, pa, pre;
  if (!RE2::FullMatch(v, SemVerPattern(), &ma, &mi, &pa, &pre)) return std::nullopt;
  SemVer s{ma, mi, pa, {}};
  if (!pre.empty()) s.pre = base::Split(pre, ".");
  return s;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Numbers without leading zeros: the longer is larger, else by text.
int CompareNumeric(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int Compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}}) {
    if (int c = CompareNumeric(*x, *y); c != 0) return c;
  }
  // A pre-release is lower than its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = AllDigits(x), yn = AllDigits(y);
    int c = 0;
    if (xn && yn) {
      c = CompareNumeric(x, y);
    } else if (xn != yn) {
      c = xn ? -1 : 1;
    } else {
      c = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
    if (c != 0) return c;
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace

bool IsNewerVersion(std::string_view release, std::string_view current) {
  auto r = ParseSemVer(StripV(release));
  auto c = ParseSemVer(StripV(current));
  if (!r || !c) return false;
  return Compare(*r, *c) > 0;
}

std::string GetBackupDir() {
  std::string base;
  if (auto cache = platform::paths::UserCacheDir(); cache && !cache->empty()) {
    base = *cache;
  } else if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') {
    base = t;
  } else {
    base = "/tmp";
  }
  return (fs::path(base) / "orvane-sync" / "backups").string();
}

const GitHubAsset* FindAssetForPlatform(const GitHubRelease& release, std::string_view platform_key) {
  for (const auto& a : release.Assets) {
    std::string lower = base::ToLower(a.Name);
    if (lower.find(platform_key) != std::string::npos && !IsSideFile(lower)) return &a;
  }
  return nullptr;
}

Settings DefaultSettings(std::optional<observability::Logger> logger) {
  Settings s;
  s.logger = std::move(logger);
  return s;
}

Upgrader::Upgrader(Settings settings) : settings_(std::move(settings)) {
  http::ClientOptions opts;
  opts.timeout = settings_.timeout;
  opts.https_only = true;
  opts.follow_redirects = true;
  opts.ca_file = settings_.ca_file;
  opts.max_body = static_cast<std::size_t>(settings_.max_download_bytes);
  client_ = std::make_unique<http::Client>(opts);
  if (!settings_.executable_path) settings_.executable_path = [] { return platform::paths::ExecutablePath(); };
  if (!settings_.rename) settings_.rename = &DefaultRename;
  if (settings_.clock == nullptr) settings_.clock = &base::SystemClock();
}

Upgrader NewUpgrader(Settings settings) { return Upgrader(std::move(settings)); }

base::SystemTime Upgrader::now() const { return settings_.clock->Now(); }

// An unreadable or missing date is the time of the check.
void Upgrader::setReleaseDate(VersionInfo& v, std::string_view rfc3339) const {
  if (auto d = ParseRFC3339(rfc3339)) {
    v.ReleaseDate = d->first;
    v.ReleaseDateOffset = d->second;
  } else {
    v.ReleaseDate = now();
    v.ReleaseDateOffset = base::ToLocal(v.ReleaseDate).offset_seconds;
  }
}

std::string Upgrader::ReleaseHost() const {
  auto u = http::ParseUrl(settings_.release_url);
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
        if (body.size() + piece.size() > kMaxMetadataBytes)
          return Err(Errorf("response from {} is larger than {} bytes", http::RedactUrl(url), kMaxMetadataBytes));
        body.append(piece);
        return {};
      },
      [&](const http::Response& r) -> base::Status {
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
  if (url == doc->DownloadURLs.end()) return Err(Errorf("no binary found for platform {}", key));
  v.DownloadURL = url->second;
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
  Fd out(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Err(Errno("open", path));
  std::int64_t declared = 0;
  std::int64_t total = 0;
  auto resp = client_->Stream(
      ctx, http::Request::Make("GET", url),
      [&](std::string_view piece) -> base::Status {
        if (auto st = WriteAll(out.get(), piece.data(), piece.size(), path); !st) return st;
        total += static_cast<std::int64_t>(piece.size());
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
          if (end != len->c_str() && *end == '\0' && n > 0) declared = n;
        }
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
  fs::path resolved = fs::canonical(*started, ec);
  if (ec) return Err(base::Wrapf(base::Error(ec.message()), "failed to resolve executable path"));
  const std::string exe = resolved.string();
  info("Current executable: {}", exe);

  // Fail closed before anything is fetched: no published digest, no install.
  if (!IsSHA256Digest(v.SHA256))
    return Err(Errorf("no SHA-256 digest published for version {} ({}); refusing to install an unverified "
                      "executable",
                      v.Version, PlatformKey()));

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
  if (staged->second != v.SHA256)
    return Err(Errorf("checksum verification failed for the staged binary: expected sha256 {}, got {}", v.SHA256,
                      staged->second));
  if (auto st = settings_.rename(staged->first, exe); !st) {
    if (settings_.logger)
      settings_.logger->Error(fmt::format("Failed to replace binary, restoring backup: {}", st.error().message()));
    // copyFile: the backup goes back by the same temporary-file-and-rename
    // path, never by writing into the executable in place.
    base::Status restored = [&]() -> base::Status {
      struct stat bst {};
      if (::stat(backup->c_str(), &bst) != 0) return Err(Errno("stat", *backup));
      auto again = StageBeside(exe, *backup, bst.st_mode & 0777);
      if (!again) return Err(again.error());
      base::ScopeExit drop([&] { ::unlink(again->first.c_str()); });
      auto renamed = settings_.rename(again->first, exe);
      if (renamed) drop.Dismiss();
      return renamed;
    }();
    if (!restored)
      return Err(base::Error::WithCause(fmt::format("failed to replace binary and restore backup: {} (restore error: {})",
                                                    st.error().message(), restored.error().message()),
                                        st.error()));
    return Err(base::Wrapf(st.error(), "failed to replace binary (backup restored)"));
  }
  drop_staged.Dismiss();
  SyncDir(resolved.parent_path().string());

  report("Upgrade complete!", 100);
  info("Successfully upgraded to version {}", v.Version);
  info("Backup of previous version available at: {}", *backup);
  return {};
}

}  // namespace orvane::upgrade

// What the two release sources answer: the release server's version document
// and the public release service's latest release, and which of a release's
// assets is the executable for this platform.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace orvane::upgrade {

// The version document at /sync/latest/version.json.
struct OrvaneRelease {
  std::string Version;                             // "version"
  std::string ReleaseDate;                         // "release_date", RFC 3339
  std::map<std::string, std::string> DownloadURLs; // "download_urls", by platform key
  std::string Changelog;                           // "changelog"
  std::string MinVersion;                          // "required_version", optional
  std::map<std::string, std::string> SHA256;       // "sha256", by platform key
};

struct GitHubAsset {
  std::string Name;                // "name"
  std::string BrowserDownloadURL;  // "browser_download_url"
  std::int64_t Size = 0;           // "size"
  std::string Digest;              // "digest": "sha256:<hex>"
};

struct GitHubRelease {
  std::string TagName;      // "tag_name"
  std::string Name;         // "name"
  std::string Body;         // "body"
  std::string PublishedAt;  // "published_at", RFC 3339
  std::vector<GitHubAsset> Assets;
};

base::Result<OrvaneRelease> DecodeOrvaneRelease(std::string_view json);
base::Result<GitHubRelease> DecodeGitHubRelease(std::string_view json);

// "darwin-amd64" on the product's platform: the build's system and
// architecture words.
std::string_view OSWord();
std::string_view ArchWord();
std::string PlatformKey();
// The platform table: display names of the supported keys ("" for others).
std::string_view PlatformDisplayName(std::string_view key);
inline constexpr std::string_view kChannels[] = {"stable", "beta"};

// The first asset whose lower-case name holds the platform key and is not a
// checksum, signature or archive; nullptr when none.
const GitHubAsset* FindAssetForPlatform(const GitHubRelease& release, std::string_view platform_key);

}  // namespace orvane::upgrade

/*
 * Decodes the two release sources' JSON into plain structs and picks a release's executable asset
 * for this build. Each decoder first requires a top-level object. It then copies only fields that
 * are present and non-null, leaving defaults for the rest. A field of the wrong type throws a
 * library exception, which becomes an error result. FindAssetForPlatform works with PlatformKey:
 * it scans assets in order and returns the first whose lower-cased name holds the key and is not a
 * side file.
 */
#include "pkg/upgrade/release_feed.h"

#include <nlohmann/json.hpp>

#include "pkg/base/json_reader.h"
#include "pkg/base/text.h"
#include "pkg/base/version.h"

namespace orvane::upgrade {

using base::Err;

namespace {

// Assets that are never the executable itself.
bool IsSideFile(std::string_view lower) {
  // Matched against the end of the lower-cased name: tool-linux-amd64.tar.gz ends in .gz and is
  // skipped, while tool-linux-amd64 passes.
  constexpr std::string_view kSuffixes[] = {
      ".sha256", ".sha256sum", ".sha512", ".sha512sum", ".sha1", ".md5", ".sum", ".sig", ".asc", ".pem",
      ".crt",    ".sbom",      ".json",   ".txt",       ".zip",  ".tar", ".gz",  ".tgz", ".bz2", ".xz",
      ".zst",    ".7z",        ".dmg",    ".pkg",       ".deb",  ".rpm", ".msi", ".apk",
  };
  for (auto s : kSuffixes) {
    if (lower.ends_with(s)) return true;
  }
  // Checksum lists are side files wherever the word falls in the name, e.g.
  // tool-linux-amd64-checksums.
  return lower.find("checksum") != std::string_view::npos || lower.find("sha256sums") != std::string_view::npos;
}

template <class T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing key or JSON null leaves out unchanged; a value of another type makes get<T> throw,
  // which the decoders catch.
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

base::Result<nlohmann::json> ParseObject(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j) return Err(j.error());
  if (!j->is_object()) return Err("json: cannot unmarshal a non-object value");
  return j;
}

}  // namespace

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
    // An absent or non-array assets field leaves Assets empty rather than failing the decode.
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
  // Keys outside the table yield the empty string.
  return "";
}

const GitHubAsset* FindAssetForPlatform(const GitHubRelease& release, std::string_view platform_key) {
  for (const auto& a : release.Assets) {
    std::string lower = base::ToLower(a.Name);
    if (lower.find(platform_key) != std::string::npos && !IsSideFile(lower)) return &a;
  }
  return nullptr;
}

}  // namespace orvane::upgrade

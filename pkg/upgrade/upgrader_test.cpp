/*
 * Tests the upgrader end to end against loopback servers. A TLS server plays both the release
 * server and the GitHub releases API and serves downloads, while a plain-HTTP server exists only
 * to prove that plain links are refused. The fixture points the cache and temporary folders at
 * fresh directories, fixes the time zone and the clock, and installs an old executable that is
 * reached through a symbolic link. Each test builds an Upgrader from MakeSettings and adjusts the
 * fixture's response fields or settings. It then calls CheckForUpdates or PerformUpgrade and
 * inspects the result, the memory log, the files on disk and the download counter.
 */
#include "pkg/upgrade/upgrader.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "testing/support/digest.h"
#include "testing/support/http_server.h"
#include "testing/support/service_env.h"
#include "testing/support/tls_server.h"

namespace orvane::upgrade {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::Sha256Hex;
using testing::TempDir;
using testing::WriteFile;


// Handlers registered in SetUp read the fixture's fields at request time on server threads, so a
// test changes a response by assigning release_status_, release_doc_, github_status_ or
// github_doc_ before the call it makes.
class UpgraderTest : public ::testing::Test {
 protected:
  // The environment is set before any Upgrader is built, so the backups the tests look for under
  // cache_ and the temporary files they expect gone from tmp_ land in these folders.
  void SetUp() override {
    ASSERT_TRUE(server_.server().is_valid());
    setenv("XDG_CACHE_HOME", cache_.str().c_str(), 1);
    setenv("TMPDIR", tmp_.str().c_str(), 1);
    // A fixed UTC zone makes local-time stamps independent of the host; the backup name written by
    // hand in BackupsNeverReplaceOrFollowWhatIsThere matches the fake clock only under it.
    setenv("TZ", "UTC", 1);
    tzset();
    auto& s = server_.server();
    s.Get("/sync/latest/version.json", [this](const httplib::Request&, httplib::Response& res) {
      res.status = release_status_;
      res.set_content(release_doc_, "application/json");
    });
    // Records the Accept header so the fallback test can check which media type the client asked
    // for.
    s.Get("/api/repos/orvane/sync/releases/latest", [this](const httplib::Request& req, httplib::Response& res) {
      github_accept_ = req.get_header_value("Accept");
      res.status = github_status_;
      res.set_content(github_doc_, "application/json");
    });
    // Counts each request served here, so a test can tell whether a download happened at all.
    s.Get("/dl/orvane-sync", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content(new_binary_, "application/octet-stream");
    });
    // Without a declared length: the body comes in chunks.
    s.Get("/dl/chunked", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write(new_binary_.data(), new_binary_.size());
        sink.done();
        return true;
      });
    });
    // Redirects to the counted download route, so a test that uses it also exercises following a
    // redirect.
    s.Get("/dl/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.Url("/dl/orvane-sync"));
    });
    // Not counted in downloads_, so a failed fetch here leaves the counter at zero.
    s.Get("/dl/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Start();

    // Plain-HTTP twin of the download route that shares downloads_; a zero count in the
    // plain-redirect case shows the plain server was never fetched.
    plain_.server().Get("/dl/orvane-sync", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content(new_binary_, "application/octet-stream");
    });
    // Redirect from TLS to plain HTTP, for the case where only the redirect, and not the
    // configured URL, leads to an insecure host.
    server_.server().Get("/dl/to-plain", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain_.Url("/dl/orvane-sync"));
    });
    plain_.Start();

    // The "running executable": a file in its own folder, started through a link.
    fs::create_directories(app_ / "bin");
    WriteFile(app_ / "bin" / "orvane-sync", old_binary_);
    fs::permissions(app_ / "bin" / "orvane-sync", fs::perms(0755));
    // Settings report the link as the executable path; the tests expect the upgrade to replace the
    // file in bin and leave the link itself a link.
    fs::create_symlink(app_ / "bin" / "orvane-sync", app_ / "orvane-link");
  }
  // Restores the process environment; tzset runs again so later tests see the default zone rather
  // than UTC.
  void TearDown() override {
    unsetenv("XDG_CACHE_HOME");
    unsetenv("TMPDIR");
    unsetenv("TZ");
    tzset();
  }

  // Every Upgrader in these tests is built from these settings: it logs into log_, trusts the test
  // certificate through ca_file, reads time from the fake clock and sees the link as its
  // executable.
  Settings MakeSettings() {
    Settings s = DefaultSettings(observability::NewLoggerWithOutputs({}, {{log_, false}}, &clock_));
    s.release_url = server_.Url("/sync/latest/version.json");
    s.api_base_url = server_.Url("/api/");
    s.ca_file = cert_.cert_file();
    s.executable_path = [this]() -> base::Result<std::string> { return (app_ / "orvane-link").string(); };
    s.clock = &clock_;
    return s;
  }

  // An empty digest leaves the sha256 map out entirely, which is how the no-digest case is built;
  // the release date is fixed text so the date test can find and replace it.
  std::string ReleaseDoc(const std::string& version, const std::string& url, const std::string& digest) {
    std::string sums = digest.empty() ? "" : fmt::format(R"(, "sha256": {{"{}": "{}"}})", PlatformKey(), digest);
    return fmt::format(
        R"({{"version": "{}", "release_date": "2025-06-30T23:30:00-05:00", "download_urls": {{"{}": "{}"}},
             "changelog": "Faster uploads"{}}})",
        version, PlatformKey(), url, sums);
  }

  // Sorted names in the backup folder, or none when the folder was never created; back() is the
  // newest because a suffixed name sorts after the name it avoided.
  std::vector<std::string> BackupFiles() {
    std::vector<std::string> out;
    fs::path dir = cache_ / "orvane-sync" / "backups";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A release handed straight to PerformUpgrade, skipping the check, shaped like what a successful
  // check returns.
  VersionInfo Release(const std::string& url, const std::string& digest) {
    VersionInfo v;
    v.Version = "1.2.0";
    v.DownloadURL = url;
    v.SHA256 = digest;
    v.IsNewer = true;
    return v;
  }
  // Asserts a failed upgrade left no trace: the old bytes are in place, no staged or renamed file
  // sits beside them, and the temporary folder is empty.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(app_ / "bin" / "orvane-sync"), old_binary_);
    EXPECT_EQ(Files(app_ / "bin"), std::vector<std::string>{"orvane-sync"});
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the upgrade's temporary folder was left behind";
  }

  testing::TestCertificate cert_;
  testing::TlsLoopbackServer server_{cert_};
  testing::LoopbackServer plain_;
  TempDir cache_, tmp_, app_dir_;
  // Initialised from app_dir_, declared just above; members initialise in declaration order, so
  // moving this line above app_dir_ would read an unconstructed TempDir.
  fs::path app_ = app_dir_.path();
  std::shared_ptr<observability::MemorySink> log_ = std::make_shared<observability::MemorySink>();
  // 2025-07-01T12:34:56Z
  base::FakeClock clock_{base::FromUnixSeconds(1751373296)};
  // Read by the handlers at request time, so a change between two calls on the same Upgrader takes
  // effect.
  int release_status_ = 200;
  std::string release_doc_;
  int github_status_ = 200;
  std::string github_doc_;
  std::string github_accept_;
  // Atomic because handlers increment it on server threads while the test reads it.
  std::atomic<int> downloads_{0};
  std::string old_binary_ = "#!old executable\n";
  // 200,014 bytes, far above the 1000-byte cap that the size-limit case sets.
  std::string new_binary_ = std::string(200'000, 'n') + "new executable";
};

TEST_F(UpgraderTest, CheckAsksTheReleaseServerFirst) {
  release_doc_ = ReleaseDoc("v1.2.0", server_.Url("/dl/orvane-sync"), Sha256Hex(new_binary_));
  Upgrader up(MakeSettings());
  auto v = up.CheckForUpdates(base::Context::Background());
  ASSERT_TRUE(v) << v.error().message();
  // The v prefix in the document comes back stripped; Source records which of the two servers
  // answered.
  EXPECT_EQ(v->Version, "1.2.0");
  EXPECT_TRUE(v->IsNewer);
  EXPECT_EQ(v->Source, UpdateSource::Orvane);
  EXPECT_EQ(v->DownloadURL, server_.Url("/dl/orvane-sync"));
  EXPECT_EQ(v->SHA256, Sha256Hex(new_binary_));
  EXPECT_EQ(v->Changelog, "Faster uploads");
  // Printed in the offset it was published with.
  EXPECT_EQ(v->ReleaseDay(), "2025-06-30");
  // The serialised form leaves out Source and SHA256 and keeps the published date text with its
  // own offset instead of converting it.
  EXPECT_EQ(ToJson(*v),
            fmt::format(R"({{"version":"1.2.0","release_date":"2025-06-30T23:30:00-05:00","download_url":"{}",)"
                        R"("changelog":"Faster uploads","is_newer":true}})",
                        server_.Url("/dl/orvane-sync")));
  std::string log = log_->Text();
  for (const char* line : {"Checking for updates...", "Checking 127.0.0.1 for updates...",
                           "New version available: 1.2.0 (current: 1.0.15)",
                           "Successfully retrieved version info from 127.0.0.1"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The fallback must not have been tried when the release server answered.
  EXPECT_EQ(log.find("GitHub"), std::string::npos);
}

TEST_F(UpgraderTest, CheckFallsBackToGitHubWhenTheReleaseServerFails) {
  std::string key = PlatformKey();
  std::string upper = base::ToUpper(key);
  // Only one asset should be picked. The archive, the .sha256 file, the checksums file and the
  // name with a trailing suffix are decoys. The chosen name matches the platform key
  // case-insensitively, and its upper-case digest must come back lower-case without the sha256:
  // prefix.
  github_doc_ = fmt::format(R"({{"tag_name": "v2.0.0", "name": "Two", "body": "Notes",
      "published_at": "not a date", "assets": [
        {{"name": "orvane-sync-{0}.tar.gz", "browser_download_url": "https://x/archive", "size": 1}},
        {{"name": "orvane-sync-{1}.sha256", "browser_download_url": "https://x/sum", "size": 1}},
        {{"name": "checksums-{0}", "browser_download_url": "https://x/sums", "size": 1}},
        {{"name": "orvane-sync-{1}", "browser_download_url": "https://x/bin", "size": 9,
          "digest": "sha256:{2}"}},
        {{"name": "orvane-sync-{0}-again", "browser_download_url": "https://x/second"}}]}})",
                            key, upper, base::ToUpper(Sha256Hex("x")));
  struct Case {
    const char* what;
    int status;
    std::string doc;
    const char* reason;
  };
  // Each case breaks the release server in a different way; each must still yield the GitHub
  // release and log the reason before the fallback.
  const Case cases[] = {
      {"not found", 404, "", "127.0.0.1 returned status 404"},
      {"no entry for this platform", 200,
       R"({"version": "9.9.9", "download_urls": {"plan9-mips": "https://x/y"}, "sha256": {}})",
       "no binary found for platform"},
      {"not JSON", 200, "<html>", "parse error"},
      // Deep enough to exhaust the stack of a parse that built it.
      {"nested too deep", 200, "{\"version\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "JSON nested deeper than 128 levels (at byte 140)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release_status_ = c.status;
    release_doc_ = c.doc;
    log_->Clear();
    Upgrader up(MakeSettings());
    auto v = up.CheckForUpdates(base::Context::Background());
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Source, UpdateSource::GitHub);
    EXPECT_EQ(v->Version, "2.0.0");
    EXPECT_EQ(v->DownloadURL, "https://x/bin");
    EXPECT_EQ(v->SHA256, Sha256Hex("x"));
    EXPECT_EQ(v->Changelog, "Notes");
    // The unparseable published_at falls back to the fake clock's current time.
    EXPECT_EQ(v->ReleaseDate, clock_.Now());
    EXPECT_EQ(github_accept_, "application/vnd.github.v3+json");
    std::string log = log_->Text();
    EXPECT_NE(log.find("127.0.0.1 check failed ("), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_NE(log.find("), falling back to GitHub..."), std::string::npos) << log;
    EXPECT_NE(log.find("Successfully retrieved version info from GitHub"), std::string::npos) << log;
  }
}

TEST_F(UpgraderTest, CheckFailsWhenBothSourcesFail) {
  release_status_ = 503;
  github_status_ = 500;
  Upgrader up(MakeSettings());
  auto v = up.CheckForUpdates(base::Context::Background());
  // With both sources failing, one error names both and ends with the GitHub cause.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "failed to fetch updates from both 127.0.0.1 and GitHub: failed to fetch latest release: GitHub API "
            "returned status 500");

  // A release without an executable for this platform fails the same way.
  github_status_ = 200;
  github_doc_ = R"({"tag_name": "v2.0.0", "assets": [{"name": "orvane-sync-plan9-mips"}]})";
  // The same Upgrader is reused, and the release server still answers 503, so only the GitHub
  // document changes the outcome.
  auto w = up.CheckForUpdates(base::Context::Background());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), fmt::format("failed to fetch updates from both 127.0.0.1 and GitHub: no binary "
                                             "found for platform {}/{}",
                                             OSWord(), ArchWord()));

  // Nor can a latest-release answer nested past the limit.
  github_doc_ = "{\"assets\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto deep = up.CheckForUpdates(base::Context::Background());
  ASSERT_FALSE(deep);
  // Both offsets sit 128 bytes past the first bracket; this one is one less than the 140 in the
  // release-server case because the key before the brackets is one letter shorter.
  EXPECT_EQ(deep.error().message(), "failed to fetch updates from both 127.0.0.1 and GitHub: failed to fetch latest "
                                    "release: JSON nested deeper than 128 levels (at byte 139)");
}

TEST_F(UpgraderTest, AReleaseDateThatNamesNoInstantIsTheTimeOfTheCheck) {
  struct Case {
    std::string date;
    const char* want;  // as the check's JSON gives it; nullptr: the time of the check
  };
  // Valid dates keep their text in the JSON, apart from upper-casing the separators. An impossible
  // day, an out-of-range month, a year the clock type cannot hold and an empty string all fall
  // back to the clock.
  const Case cases[] = {
      {"2024-02-29T08:00:00.25+05:30", "2024-02-29T08:00:00.25+05:30"},
      {"2024-02-29t08:00:00z", "2024-02-29T08:00:00Z"},
      {"2024-02-31T08:00:00Z", nullptr},  // not 2 March
      {"2024-13-01T08:00:00Z", nullptr},
      {"9999-12-31T23:59:59Z", nullptr},  // past what the clock holds
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    release_doc_ = ReleaseDoc("1.2.0", server_.Url("/dl/orvane-sync"), Sha256Hex(new_binary_));
    // 25 is the length of the date text ReleaseDoc always writes, so the whole value is swapped,
    // including in the empty case.
    release_doc_.replace(release_doc_.find("2025-06-30T23:30:00-05:00"), 25, c.date);
    auto v = Upgrader(MakeSettings()).CheckForUpdates(base::Context::Background());
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->Source, UpdateSource::Orvane);
    if (c.want == nullptr) {
      EXPECT_EQ(v->ReleaseDate, clock_.Now());
    } else {
      EXPECT_NE(ToJson(*v).find(fmt::format(R"("release_date":"{}")", c.want)), std::string::npos) << ToJson(*v);
    }
  }
}

TEST_F(UpgraderTest, RefusesPlainHttpAndCertificatesItCannotVerify) {
  Settings plain = MakeSettings();
  plain.release_url = plain_.Url("/sync/latest/version.json");
  // Both sources point at the plain server, so neither can be used and the check fails.
  plain.api_base_url = plain_.Url("");
  auto v = Upgrader(std::move(plain)).CheckForUpdates(base::Context::Background());
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("refusing plain http"), std::string::npos) << v.error().message();
  EXPECT_NE(log_->Text().find("refusing plain http"), std::string::npos);

  // Our certificate is in no CA bundle but the one we were given.
  release_doc_ = ReleaseDoc("1.2.0", server_.Url("/dl/orvane-sync"), Sha256Hex(new_binary_));
  // The document set above is valid, so with an empty bundle only the certificate can fail, and
  // the handshake must surface as a TLS transport error rather than a status or parse error.
  Settings untrusted = MakeSettings();
  untrusted.ca_file = (cert_.dir() / "none.pem").string();
  WriteFile(untrusted.ca_file, "");
  auto w = Upgrader(std::move(untrusted)).CheckForUpdates(base::Context::Background());
  ASSERT_FALSE(w);
  const auto* te = w.error().As<platform::http::TransportError>();
  ASSERT_NE(te, nullptr) << w.error().message();
  EXPECT_EQ(te->kind, platform::http::TransportErrorKind::TLS) << w.error().message();
}

TEST_F(UpgraderTest, UpgradeReplacesTheLinkTargetAndKeepsABackup) {
  // The same fixture runs twice, once through a redirect and once with a chunked body, which also
  // produces two backups within one fake second.
  for (const char* path : {"/dl/moved", "/dl/chunked"}) {
    SCOPED_TRACE(path);
    WriteFile(app_ / "bin" / "orvane-sync", old_binary_);
    // 0700 on the old file: the backup must keep it, while the installed file gets 0755.
    fs::permissions(app_ / "bin" / "orvane-sync", fs::perms(0700));
    std::vector<std::pair<std::string, double>> reports;
    Upgrader up(MakeSettings());
    auto st = up.PerformUpgrade(base::Context::Background(), Release(server_.Url(path), Sha256Hex(new_binary_)),
                                [&](std::string_view m, double p) { reports.emplace_back(m, p); }, false);
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(ReadFile(app_ / "bin" / "orvane-sync"), new_binary_);
    EXPECT_EQ(fs::status(app_ / "bin" / "orvane-sync").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(fs::is_symlink(app_ / "orvane-link"));
    EXPECT_EQ(Files(app_ / "bin"), std::vector<std::string>{"orvane-sync"});
    EXPECT_TRUE(fs::is_empty(tmp_.path()));

    // Named after the link's target, stamped with the local time.
    std::string stamp = base::Strftime(base::ToLocal(clock_.Now()), "%Y%m%d%H%M%S");
    auto backups = BackupFiles();
    ASSERT_FALSE(backups.empty());
    std::string backup = backups.back();
    EXPECT_TRUE(backup.starts_with("orvane-sync.backup." + stamp)) << backup;
    fs::path bp = cache_ / "orvane-sync" / "backups" / backup;
    EXPECT_EQ(ReadFile(bp), old_binary_);
    EXPECT_EQ(fs::status(bp).permissions() & fs::perms::all, fs::perms(0700));

    // Five fixed steps bracket any per-piece download reports, so the fixed ones are checked from
    // both ends of the list.
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports.front(), (std::pair<std::string, double>{"Preparing upgrade...", 0}));
    EXPECT_EQ(reports[1], (std::pair<std::string, double>{"Downloading new version...", 10}));
    EXPECT_EQ(reports[reports.size() - 3], (std::pair<std::string, double>{"Backing up current version...", 80}));
    EXPECT_EQ(reports[reports.size() - 2], (std::pair<std::string, double>{"Installing new version...", 90}));
    EXPECT_EQ(reports.back(), (std::pair<std::string, double>{"Upgrade complete!", 100}));
    if (std::string(path) == "/dl/chunked") {
      EXPECT_EQ(reports.size(), 5u) << "no declared length, no per-piece progress";
    } else {
      ASSERT_GT(reports.size(), 5u);
      EXPECT_EQ(reports[reports.size() - 4], (std::pair<std::string, double>{"Downloading... 100.0%", 80}));
    }
    std::string log = log_->Text();
    EXPECT_NE(log.find("checksum verified"), std::string::npos);
    EXPECT_NE(log.find("Successfully upgraded to version 1.2.0"), std::string::npos);
    EXPECT_NE(log.find("Backup of previous version available at: " + bp.string()), std::string::npos);
    EXPECT_NE(log.find("Current executable: " + fs::canonical(app_ / "bin" / "orvane-sync").string()),
              std::string::npos);
  }
  // Both upgrades fell in the same second: the second backup took a new name.
  EXPECT_EQ(BackupFiles().size(), 2u);
}

TEST_F(UpgraderTest, UpgradeInstallsNothingThatFailsVerificationOrDownload) {
  struct Case {
    const char* what;
    std::string path;
    std::string digest;
    bool skip;
    const char* error;
    bool downloads;
  };
  std::string good = Sha256Hex(new_binary_);
  std::string bad = Sha256Hex("something else");
  // downloads says whether the counted route was hit: the no-digest case must refuse before
  // fetching, while a mismatch can only be found after fetching.
  const Case cases[] = {
      {"no digest published", "/dl/orvane-sync", "", false,
       "no SHA-256 digest published for version 1.2.0", false},
      {"digest mismatch", "/dl/orvane-sync", bad, false,
       "checksum verification failed for the downloaded binary: expected sha256 ", true},
      {"skipping is not possible", "/dl/orvane-sync", bad, true,
       "checksum verification failed for the downloaded binary", true},
      {"not found", "/dl/missing", good, false, "failed to download new binary: download failed with status 404",
       false},
      {"redirect to plain http", "/dl/to-plain", good, false, "failed to download new binary: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    downloads_ = 0;
    log_->Clear();
    Upgrader up(MakeSettings());
    // No progress callback is passed. A true skip asks to bypass the checksum, and the test
    // expects that request to be refused and logged.
    auto st = up.PerformUpgrade(base::Context::Background(), Release(server_.Url(c.path), c.digest), {}, c.skip);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    EXPECT_EQ(downloads_.load() > 0, c.downloads);
    ExpectUntouched();
    EXPECT_TRUE(BackupFiles().empty());
    if (c.skip) {
      EXPECT_NE(log_->Text().find("checksum verification cannot be turned off"), std::string::npos);
    }
    if (c.digest == bad) {
      EXPECT_NE(log_->Text().find("checksum verification failed"), std::string::npos);
    }
  }

  // The download size is capped.
  Settings small = MakeSettings();
  // The chunked route declares no length, so the rejection cannot come from a declared size alone.
  small.max_download_bytes = 1000;
  auto st = Upgrader(std::move(small))
                .PerformUpgrade(base::Context::Background(), Release(server_.Url("/dl/chunked"), good), {}, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("response body too large"), std::string::npos) << st.error().message();
  ExpectUntouched();
}

TEST_F(UpgraderTest, AFailedRenameLeavesTheExecutableWholeAndRestoresByRename) {
  struct Case {
    int failures;  // renames that fail before they succeed
    std::string error;
  };
  const Case cases[] = {
      {1, "failed to replace binary (backup restored): injected rename failure"},
      {2, "failed to replace binary and restore backup: injected rename failure (restore error: injected rename "
          "failure)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    int calls = 0;
    std::vector<std::string> targets;
    Settings s = MakeSettings();
    // Every rename goes through this hook; the first c.failures calls fail without touching the
    // disk, and later calls do the real rename.
    s.rename = [&](const std::string& from, const std::string& to) -> base::Status {
      targets.push_back(to);
      // The staged file must sit in the target's own folder, so installing is a single rename
      // within one directory.
      EXPECT_EQ(fs::path(from).parent_path(), fs::path(to).parent_path()) << "not renamed from beside the target";
      if (calls++ < c.failures) return base::Err("injected rename failure");
      if (::rename(from.c_str(), to.c_str()) != 0) return base::Err("rename failed");
      return {};
    };
    Upgrader up(std::move(s));
    auto st = up.PerformUpgrade(base::Context::Background(),
                                Release(server_.Url("/dl/orvane-sync"), Sha256Hex(new_binary_)), {}, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Two renames in both cases: the install attempt and the restore attempt, whether or not the
    // restore then succeeds.
    EXPECT_EQ(targets.size(), 2u);
    // Even with both renames failing the original is whole, because neither failed rename moved
    // it.
    ExpectUntouched();
    EXPECT_NE(log_->Text().find("Failed to replace binary, restoring backup: injected rename failure"),
              std::string::npos);
  }
}

TEST_F(UpgraderTest, BackupsNeverReplaceOrFollowWhatIsThere) {
  fs::path dir = cache_ / "orvane-sync" / "backups";
  fs::create_directories(dir);
  // Matches the stamp the upgrade computes from the fake clock under UTC, so the upgrade's first
  // choice of name is already taken.
  std::string name = "orvane-sync.backup.20250701123456";
  WriteFile(dir / name, "an older backup");
  TempDir elsewhere;
  WriteFile(elsewhere / "victim", "not to be written");
  // The next candidate name is a link to a file outside the folder; writing through it would
  // change that file.
  fs::create_symlink(elsewhere / "victim", dir / (name + ".1"));

  Upgrader up(MakeSettings());
  auto st = up.PerformUpgrade(base::Context::Background(),
                              Release(server_.Url("/dl/orvane-sync"), Sha256Hex(new_binary_)), {}, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(dir / name), "an older backup");
  EXPECT_EQ(ReadFile(elsewhere / "victim"), "not to be written");
  // The upgrade skips both taken names and writes the backup under the second suffix.
  EXPECT_EQ(ReadFile(dir / (name + ".2")), old_binary_);
}

}  // namespace
}  // namespace orvane::upgrade

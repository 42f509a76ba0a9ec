/*
 * Tests the upgrade command's progress formatting and its whole flow against a local TLS server.
 * The fixture serves a release document whose body and status each test can change. It answers
 * GitHub's latest-release endpoint with 500 so the fallback always fails, and it serves the new
 * binary while counting downloads. Run feeds the prompt answer through an in-memory FILE and
 * captures standard output, so the printed text can be compared exactly.
 */
#include "cmd/orvane-sync/cmd_upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "testing/support/digest.h"
#include "testing/support/service_env.h"
#include "testing/support/tls_server.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::Sha256Hex;


// These follow the {:3.0f} format: 10 pads to " 10", 0 to "  0", 45.63 rounds to " 46" whatever
// the message says, and only 100 adds the newline.
TEST(UpgradeCommandTest, ProgressLinesOverwriteEachOther) {
  EXPECT_EQ(UpgradeProgressLine("Downloading new version...", 10), "\r[ 10%] Downloading new version...");
  EXPECT_EQ(UpgradeProgressLine("Preparing upgrade...", 0), "\r[  0%] Preparing upgrade...");
  EXPECT_EQ(UpgradeProgressLine("Downloading... 50.9%", 45.63), "\r[ 46%] Downloading... 50.9%");
  EXPECT_EQ(UpgradeProgressLine("Upgrade complete!", 100), "\r[100%] Upgrade complete!\n");
}

class UpgradeFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CACHE_HOME", dir_.str().c_str(), 1);
    server_.server().Get("/sync/latest/version.json", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status_;
      res.set_content(doc_, "application/json");
    });
    server_.server().Get("/api/repos/orvane/sync/releases/latest",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server_.server().Get("/dl/orvane-sync", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content(new_binary_, "application/octet-stream");
    });
    server_.Start();
    // The fake installed executable starts as "old"; tests read it back to learn whether an
    // install happened.
    orvane::testing::WriteFile(dir_ / "bin" / "orvane-sync", "old");
  }
  void TearDown() override { unsetenv("XDG_CACHE_HOME"); }

  // Builds the release JSON for the current platform key, using doubled braces to escape fmt.
  // Without with_digest the sha256 map is left out entirely.
  void Publish(const std::string& version, bool with_digest = true) {
    std::string key = upgrade::PlatformKey();
    doc_ = fmt::format(R"({{"version": "{}", "release_date": "2025-06-30T10:00:00Z",
        "download_urls": {{"{}": "{}"}}, "changelog": "Faster uploads"{}}})",
                       version, key, server_.Url("/dl/orvane-sync"),
                       with_digest ? fmt::format(R"(, "sha256": {{"{}": "{}"}})", key, Sha256Hex(new_binary_)) : "");
  }

  struct Outcome {
    base::Status status;
    std::string out;
  };
  Outcome Run(bool check, const std::string& answer, bool skip = false) {
    // No logger is given, so runUpgradeWith skips its log lines; the release, API and CA settings
    // aim every request at the loopback server.
    upgrade::Settings s = upgrade::DefaultSettings(std::nullopt);
    s.release_url = server_.Url("/sync/latest/version.json");
    s.api_base_url = server_.Url("/api");
    s.ca_file = cert_.cert_file();
    s.executable_path = [this]() -> base::Result<std::string> { return (dir_ / "bin" / "orvane-sync").string(); };
    std::string input = answer;
    // input is a local copy that lives until the fclose below; size + 1 keeps the buffer size
    // above zero even for the empty answer.
    std::FILE* in = fmemopen(input.data(), input.size() + 1, "r");
    ::testing::internal::CaptureStdout();
    // The channel is always beta here, which is why kBanner names it.
    auto st = runUpgradeWith(std::move(s), check, "beta", skip, in);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::fclose(in);
    return {st, out};
  }

  orvane::testing::TempDir dir_;
  orvane::testing::TestCertificate cert_;
  orvane::testing::TlsLoopbackServer server_{cert_};
  int status_ = 200;
  std::string doc_;
  std::atomic<int> downloads_{0};
  std::string new_binary_ = "the new executable";
};

// The current version comes from DefaultSettings, so a published 1.0.15 counts as not newer.
constexpr const char* kBanner = "orvane Sync Upgrade\n==================\nCurrent version: 1.0.15\nChannel: beta\n\n";

TEST_F(UpgradeFlowTest, CheckOnlyPrintsTheUpdateAndInstallsNothing) {
  Publish("v1.2.0");
  auto r = Run(true, "");
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "✓ Update available: 1.2.0\n"
                       "  Release date: 2025-06-30\n"
                       "\nChangelog:\nFaster uploads\n"
                       "\nSource: 127.0.0.1\n"
                       "\nRun 'orvane-sync upgrade' without --check to install the update.\n");
  // Check mode must never reach the download endpoint.
  EXPECT_EQ(downloads_.load(), 0);
}

TEST_F(UpgradeFlowTest, OnlyYesUpgrades) {
  Publish("1.2.0");
  // An empty line, "yes", "n" and an immediately ended input each cancel, so only the later "Y
  // please" line installs.
  for (const char* answer : {"\n", "yes\n", "n\n", ""}) {
    SCOPED_TRACE(answer);
    auto r = Run(false, answer);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_TRUE(r.out.ends_with("\nDo you want to upgrade now? [y/N] Upgrade cancelled.\n")) << r.out;
  }
  EXPECT_EQ(downloads_.load(), 0);

  auto r = Run(false, "Y please\n");
  ASSERT_TRUE(r.status) << r.status.error().message();
  // After the prompt come the blank line and the first two progress updates, each starting with a
  // carriage return.
  EXPECT_NE(r.out.find("[y/N] \n\r[  0%] Preparing upgrade...\r[ 10%] Downloading new version..."), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\r[100%] Upgrade complete!\n\n✓ Successfully upgraded to version 1.2.0\n"
                              "Please restart orvane-sync to use the new version.\n"))
      << r.out;
  EXPECT_EQ(orvane::testing::ReadFile(dir_ / "bin" / "orvane-sync"), new_binary_);
}

TEST_F(UpgradeFlowTest, ReportsTheLatestVersionAndFailures) {
  Publish("1.0.15");
  auto latest = Run(false, "");
  ASSERT_TRUE(latest.status);
  EXPECT_EQ(latest.out, std::string(kBanner) + "✓ You are running the latest version (1.0.15)\n");

  // With the release server also failing, both sources fail. The message chains the stage prefix,
  // the combined failure and GitHub's status.
  status_ = 500;
  auto down = Run(false, "");
  ASSERT_FALSE(down.status);
  EXPECT_EQ(down.status.error().message(),
            "failed to check for updates: failed to fetch updates from both 127.0.0.1 and GitHub: failed to fetch "
            "latest release: GitHub API returned status 500");

  // A release without a digest is not installed, whatever the flag says.
  status_ = 200;
  Publish("1.2.0", false);
  auto unverified = Run(false, "y\n", true);
  ASSERT_FALSE(unverified.status);
  EXPECT_TRUE(unverified.status.error().message().starts_with("upgrade failed: no SHA-256 digest published"))
      << unverified.status.error().message();
  EXPECT_NE(unverified.out.find("Warning: --skip-checksum has no effect"), std::string::npos);
  // The fake executable still holds its old contents after the refused install.
  EXPECT_EQ(orvane::testing::ReadFile(dir_ / "bin" / "orvane-sync"), "old");
}

}  // namespace
}  // namespace orvane::cli

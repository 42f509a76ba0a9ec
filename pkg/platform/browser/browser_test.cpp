/*
 * Tests SystemBrowser by placing a shell script under the opener's name first on PATH; the script
 * records what it received in a file. Scripts write to a .tmp file and then rename it, so
 * WaitForFile never reads a half-written result. The tests check that the address arrives as one
 * argument, that Open returns while the opener is still running, that only the standard
 * descriptors are inherited, and the error texts for a missing opener and for an address starting
 * with a dash.
 */
#include "pkg/platform/browser/browser.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/support/event.h"
#include "testing/support/service_env.h"

namespace orvane::platform::browser {
namespace {

using namespace std::chrono_literals;

// Puts a stand-in opener first on PATH for the life of the fixture.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old PATH, or an empty one if it was unset, is kept so TearDown can restore it. The
    // temporary directory goes first, so its opener wins the lookup.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.str() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void InstallOpener(const std::string& script) {
    auto p = dir_ / OpenerProgram();
    testing::WriteFile(p, "#!/bin/sh\n" + script);
    ::chmod(p.c_str(), 0755);
  }

  std::string WaitForFile(const std::filesystem::path& p) {
    EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(p); })) << p;
    return testing::ReadFile(p);
  }

  testing::TempDir dir_;
  std::string old_path_;
};

TEST_F(BrowserTest, PassesTheAddressAsOneArgumentWithoutAShell) {
  auto out = dir_ / "args";
  InstallOpener("for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out.string() + ".tmp'; mv '" + out.string() +
                ".tmp' '" + out.string() + "'\n");
  // Characters a shell would act on reach the opener untouched.
  std::string url = "https://example.invalid/oauth2/authorize?a=1&b=$(touch x);c d";
  ASSERT_TRUE(SystemBrowser()->Open(url));
  EXPECT_EQ(WaitForFile(out), "[" + url + "]");
}

TEST_F(BrowserTest, DoesNotWaitForALongRunningOpener) {
  // The opener runs until the test lets it end (or a safety limit passes).
  auto out = dir_ / "started";
  auto release = dir_ / "release";
  auto finished = dir_ / "finished";
  // The loop stops after 1200 rounds of 0.1 s, about two minutes, so the script ends even if the
  // test fails before releasing it.
  InstallOpener("touch '" + out.string() + "'; i=0; while [ ! -e '" + release.string() +
                "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; touch '" + finished.string() + "'\n");
  ASSERT_TRUE(SystemBrowser()->Open("https://example.invalid/"));
  EXPECT_FALSE(std::filesystem::exists(finished)) << "opening waited for the opener to end";
  WaitForFile(out);
  EXPECT_TRUE(std::filesystem::exists(out));
  testing::WriteFile(release, "");
  WaitForFile(finished);
}

TEST_F(BrowserTest, TheOpenerInheritsNoDescriptorsOfOurs) {
  // This descriptor is open in the test process when Open forks; the listing shows whether the
  // opener still holds it.
  int fd = ::open(dir_.str().c_str(), O_RDONLY);  // without close-on-exec
  ASSERT_GE(fd, 0);
  auto out = dir_ / "fds";
  InstallOpener("ls /proc/self/fd > '" + out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  ASSERT_TRUE(SystemBrowser()->Open("https://example.invalid/"));
  std::string listing = WaitForFile(out);
  ::close(fd);
  // 0-2 on /dev/null, plus the one ls opens for its listing.
  EXPECT_LE(std::count(listing.begin(), listing.end(), '\n'), 4) << listing;
}

TEST_F(BrowserTest, MissingOpenerAndOptionLikeAddressesFail) {
  ::setenv("PATH", dir_.str().c_str(), 1);  // no opener anywhere
  auto r = SystemBrowser()->Open("https://example.invalid/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string("failed to open browser: ") + OpenerProgram() + " not found in PATH");

  InstallOpener("exit 0\n");
  // An opener is now installed and found, so the error comes from the leading dash alone.
  r = SystemBrowser()->Open("--help");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to open browser: invalid address");
}

}  // namespace
}  // namespace orvane::platform::browser

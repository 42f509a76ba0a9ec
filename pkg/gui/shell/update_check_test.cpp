/*
 * Checks the update texts against a fixed end time in a fixed zone. It covers the outcome of a
 * newer, an equal and a failed check, the card labels for empty and kept state, and the changelog
 * cut at its 500-byte edge.
 */
#include "pkg/gui/shell/update_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "pkg/base/timefmt.h"

namespace orvane::gui {
namespace {

class UpdateCheckTest : public ::testing::Test {
 protected:
  // TZ is set and tzset called before each test, so the local time FormatCheckTime writes is
  // Berlin's on any machine; TearDown clears TZ and calls tzset again.
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // 2025-07-01T12:34:56Z, 14:34:56 in Berlin.
  base::SystemTime ended_ = base::FromUnixSeconds(1751373296);
};

TEST_F(UpdateCheckTest, OutcomeTexts) {
  upgrade::VersionInfo newer;
  newer.Version = "1.2.0";
  newer.IsNewer = true;
  auto out = DescribeUpdateCheck(newer, "1.0.15", ended_);
  EXPECT_EQ(out.info, "New version available: 1.2.0 (current: 1.0.15)");
  EXPECT_EQ(out.lastCheck, "2025-07-01 14:34:56");
  ASSERT_TRUE(out.newer);
  EXPECT_EQ(out.newer->Version, "1.2.0");

  upgrade::VersionInfo same;
  same.Version = "1.0.15";
  out = DescribeUpdateCheck(same, "1.0.15", ended_);
  EXPECT_EQ(out.info, "You are running the latest version (1.0.15)");
  EXPECT_FALSE(out.newer);

  // A failed check still stamps lastCheck. Its info puts the user-worded summary on the first line
  // and the raw message after it.
  out = DescribeUpdateCheck(base::Result<upgrade::VersionInfo>(base::Err("failed to fetch updates: boom")), "1.0.15",
                            ended_);
  EXPECT_EQ(out.info,
            "The update servers did not say which version is the latest; try again later\n"
            "Error checking for updates: failed to fetch updates: boom");
  EXPECT_EQ(out.lastCheck, "2025-07-01 14:34:56");
  EXPECT_FALSE(out.newer);
}

TEST_F(UpdateCheckTest, CardLabels) {
  EXPECT_EQ(UpdateStatusText(""), "No updates checked yet");
  EXPECT_EQ(UpdateStatusText("You are running the latest version (1.0.15)"),
            "You are running the latest version (1.0.15)");
  EXPECT_EQ(LastCheckText(""), "Last checked: Never");
  EXPECT_EQ(LastCheckText("2025-07-01 14:34:56"), "Last checked: 2025-07-01 14:34:56");
}

TEST_F(UpdateCheckTest, ChangelogIsCutAfter500Bytes) {
  EXPECT_EQ(ChangelogExcerpt(""), "");
  // Exactly 500 bytes is shown whole; one byte more is cut back to 500 and gets the ellipsis.
  std::string exact(500, 'a');
  EXPECT_EQ(ChangelogExcerpt(exact), exact);
  EXPECT_EQ(ChangelogExcerpt(exact + "b"), exact + "...");
}

}  // namespace
}  // namespace orvane::gui

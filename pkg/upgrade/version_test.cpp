/*
 * Table test of IsNewerVersion covering the v prefix, numeric rather than textual field order,
 * pre-release and build rules, and strings that are not versions, plus checks that a SHA-256
 * digest must be 64 lower-case hex characters and that a platform key maps to a display name.
 */
#include "pkg/upgrade/version.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/upgrade/install.h"
#include "pkg/upgrade/release_feed.h"

namespace orvane::upgrade {
namespace {

TEST(VersionTest, ComparesSemanticVersions) {
  struct Case {
    const char* release;
    const char* current;
    bool newer;
  };
  // For example, 1.0.9 against 1.0.15 is not newer because 9 has fewer digits than 15, and 1.0
  // fails because a patch field is required.
  const Case cases[] = {
      {"1.0.16", "1.0.15", true},  {"v1.0.16", "1.0.15", true},  {"1.0.15", "1.0.15", false},
      {"v1.0.15", "1.0.15", false}, {"1.0.9", "1.0.15", false},  {"1.1.0", "1.0.15", true},
      {"2.0.0", "1.99.99", true},  {"1.0.16-beta.1", "1.0.15", true}, {"1.0.15-rc.1", "1.0.15", false},
      {"1.0.15+build.7", "1.0.15", false}, {"1.0.16-alpha.10", "1.0.16-alpha.9", true},
      {"1.0.16-alpha.beta", "1.0.16-alpha.1", true}, {"1.0.16-alpha", "1.0.16-alpha.1", false},
      {"10.0.0", "9.0.0", true},   {"vv1.0.16", "1.0.15", false}, {"1.0", "1.0.15", false},
      {"01.0.16", "1.0.15", false}, {"latest", "1.0.15", false}, {"", "1.0.15", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewerVersion(c.release, c.current), c.newer) << c.release;
  EXPECT_TRUE(IsSHA256Digest(std::string(64, 'a')));
  EXPECT_FALSE(IsSHA256Digest(std::string(64, 'A')));
  EXPECT_FALSE(IsSHA256Digest(std::string(63, 'a')));
  EXPECT_EQ(PlatformDisplayName("darwin-amd64"), "macOS (Intel)");
}

}  // namespace
}  // namespace orvane::upgrade

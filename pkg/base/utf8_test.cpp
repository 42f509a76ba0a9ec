#include "pkg/base/utf8.h"

#include <gtest/gtest.h>

namespace orvane::base::utf8 {
namespace {

TEST(Utf8Test, ValidityAndReplacement) {
  EXPECT_TRUE(Valid("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(Valid("\xc3"));              // cut short
  EXPECT_FALSE(Valid("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(Valid("\xc0\xaf"));          // overlong
  EXPECT_EQ(ReplaceInvalid("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  EXPECT_EQ(RuneCount("h\xc3\xa9"), 2u);
  EXPECT_EQ(TruncateRunes("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  std::string s;
  AppendRune(s, 0x1F600);
  EXPECT_EQ(s, "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace orvane::base::utf8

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

TEST(Utf8Test, Fields) {
  // Tab, no-break space, ideographic space, line separator; an invalid byte is a letter.
  std::string s = " a\tb\xc2\xa0\xc2\xa0" "c\xe3\x80\x80" "d\xe2\x80\xa8\xff \n";
  auto f = Fields(s);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[2], "c");
  EXPECT_EQ(f[4], "\xff");
  EXPECT_EQ(f[1].data() - s.data(), 3);  // views into the text keep their offsets
  EXPECT_TRUE(Fields(" \r\n\x0b\x0c").empty());
  EXPECT_FALSE(IsSpace(0x200B));  // zero-width space is not white space
  EXPECT_TRUE(IsSpace(0x85));
}

}  // namespace
}  // namespace orvane::base::utf8

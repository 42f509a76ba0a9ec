#include "pkg/base/text.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "pkg/base/uuid.h"

namespace orvane::base {
namespace {

TEST(TextTest, Helpers) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(EqualFold("SourceType", "sourcetype"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_EQ(ReplaceAll("a-b-c", "-", "--"), "a--b--c");
}

TEST(TextTest, XmlEscape) {
  EXPECT_EQ(XmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(XmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(XmlEscape("plain ünïcode"), "plain ünïcode");
}

TEST(TextTest, ShellQuoteGivesOneWordThatShReadsBack) {
  for (std::string s : {"", "plain", "it's", "a b\t$HOME `x` \\ \"q\"", "''"}) {
    std::string out;
    FILE* p = popen(("printf %s " + ShellQuote(s)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, s);
  }
}

TEST(UUIDTest, RandomVersion4) {
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(IsUUID(a));
  EXPECT_EQ(a, ToLower(a));
  EXPECT_FALSE(IsUUID("not-a-uuid"));
}

}  // namespace
}  // namespace orvane::base

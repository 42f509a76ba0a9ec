#include "pkg/base/text.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "pkg/base/utf8.h"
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

TEST(TextTest, PrintableEscapesWhatCouldDriveATerminalOrBreakALine) {
  struct Case {
    std::string in, one_line, lines;
  } cases[] = {
      {"plain ünïcode €", "plain ünïcode €", "plain ünïcode €"},
      {"a\nb\tc", "a\\nb\\tc", "a\nb\tc"},
      {"crlf\r\nlone\rcr", "crlf\\r\\nlone\\rcr", "crlf\r\nlone\\rcr"},
      {"\x1b[2J\x1b]0;TITLE\x07", "\\x1b[2J\\x1b]0;TITLE\\x07", "\\x1b[2J\\x1b]0;TITLE\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      // C1 controls (here CSI, U+009B) are two bytes in UTF-8; both shown.
      {"c1\xc2\x9b" "2J", "c1\\xc2\\x9b2J", "c1\\xc2\\x9b2J"},
      // Bytes that are not UTF-8, a cut rune and an encoded surrogate.
      {"latin1 \xe9t\xe9 \xff", "latin1 \\xe9t\\xe9 \\xff", "latin1 \\xe9t\\xe9 \\xff"},
      {"cut \xe2\x82", "cut \\xe2\\x82", "cut \\xe2\\x82"},
      {"sur \xed\xa0\x80", "sur \\xed\\xa0\\x80", "sur \\xed\\xa0\\x80"},
      // U+FFFD itself is text.
      {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printable(c.in), c.one_line) << c.in;
    EXPECT_EQ(PrintableLines(c.in), c.lines) << c.in;
    EXPECT_TRUE(utf8::Valid(Printable(c.in))) << c.in;
    EXPECT_EQ(Printable(c.in).find_first_of("\n\r\t\x1b"), std::string::npos) << c.in;
  }
}

// Log lines show outside text in two notations, the message as a terminal
// may hold it and the fields as JSON strings, under one rule of what is
// escaped. These are the texts on which the two once disagreed or which both
// let through.
TEST(TextTest, OneEscaperForTheLineAndForJSONStrings) {
  struct Case {
    std::string in, line, json;
  } cases[] = {
      // The line and paragraph separators end a line for many readers.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c", "a\\u2028b\\u2029c"},
      // NEL, U+0085, is a C1 control and a line break.
      {"next\xc2\x85line", "next\\xc2\\x85line", "next\\u0085line"},
      {"vt\x0b" "ff\x0c", "vt\\x0bff\\x0c", "vt\\u000bff\\u000c"},
      // Bytes that are not UTF-8: shown as bytes in a line; a JSON string
      // holds no bytes, so each becomes U+FFFD there.
      {"caf\xe9 \xff", "caf\\xe9 \\xff", "caf\\ufffd \\ufffd"},
      {"cut \xe2\x82", "cut \\xe2\\x82", "cut \\ufffd\\ufffd"},
      {"sur \xed\xa0\x80", "sur \\xed\\xa0\\x80", "sur \\ufffd\\ufffd\\ufffd"},
      // What only JSON escapes.
      {"q\"b\\", "q\"b\\", "q\\\"b\\\\"},
      {"crlf\r\n\x1b", "crlf\\r\\n\\x1b", "crlf\\r\\n\\u001b"},
      {"plain ünïcode € \xef\xbf\xbd", "plain ünïcode € \xef\xbf\xbd", "plain ünïcode € \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string json;
    AppendEscaped(json, c.in, EscapeForm::kJSONString);
    EXPECT_EQ(Printable(c.in), c.line);
    EXPECT_EQ(json, c.json);
    // No line break stays raw but those a text of several lines keeps.
    for (const std::string& out : {Printable(c.in), PrintableLines(c.in), json}) {
      EXPECT_TRUE(utf8::Valid(out)) << out;
      for (const char* line_break : {"\x0b", "\x0c", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
        EXPECT_EQ(out.find(line_break), std::string::npos) << out;
    }
    EXPECT_EQ(Printable(c.in).find_first_of("\n\r"), std::string::npos);
    EXPECT_EQ(json.find_first_of("\n\r"), std::string::npos);
    // The JSON form reads back as the text, where the text is UTF-8.
    auto parsed = nlohmann::json::parse("\"" + json + "\"", nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << json;
    if (utf8::Valid(c.in)) {
      EXPECT_EQ(parsed.get<std::string>(), c.in);
    }
  }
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

/*
 * Exercises the depth check that runs before nlohmann. It covers where a refusal points, that
 * brackets inside strings do not count, the first-value-only mode, and that syntax errors keep the
 * parser's own wording.
 */
#include "pkg/base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::base::json {
namespace {

// Builds depth copies of open, then inside, then as many copies of close; for example, Nested(2)
// gives "[[]]".
std::string Nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inside = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inside;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReaderTest, RefusesDocumentsNestedBeyondTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    // Worked offsets: the 129th bracket sits at offset 128 for bare arrays, and at 128*5 when each
    // level opens with the five characters {"k":. In the crash case it sits at 6+127, after the
    // six characters {"x": and the outer brace. The check reports the offset plus one, and zero
    // means the byte is not checked.
    std::size_t byte;  // where a refusal points
  } cases[] = {
      {"arrays at the limit", Nested(kMaxDepth), true, 0},
      {"arrays one past", Nested(kMaxDepth + 1), false, kMaxDepth + 1},
      {"objects one past", Nested(kMaxDepth + 1, "{\"k\":", "}", "1"), false, kMaxDepth * 5 + 1},
      {"mixed at the limit", "{\"x\": " + Nested(kMaxDepth - 1) + ", \"version\": 1}", true, 0},
      {"the crash report's file", "{\"x\": " + Nested(100000) + ", \"version\":1}", false, 7 + kMaxDepth - 1},
      {"brackets in strings", "[\"" + std::string(5000, '[') + "\", \"\\\"" + std::string(5000, '{') + "\"]", true, 0},
      {"an escaped backslash ends the string", "[\"\\\\\"," + Nested(kMaxDepth) + "]", false, 0},
  };
  // The last two cases test the string tracking. The bracket case's second string begins with an
  // escaped quote, which must not end it. An escaped backslash followed by a quote must end its
  // string, leaving the outer array plus 128 levels, 129 in all.
  for (const auto& c : cases) {
    auto j = Parse(c.text);
    ASSERT_EQ(static_cast<bool>(j), c.ok) << c.name << ": " << (j ? "" : j.error().message());
    if (c.ok) continue;
    const auto* f = j.error().As<ParseFailure>();
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_TRUE(f->too_deep) << c.name;
    if (c.byte != 0) {
      EXPECT_EQ(f->byte, c.byte) << c.name;
    }
    EXPECT_EQ(j.error().message(), "JSON nested deeper than 128 levels (at byte " + std::to_string(f->byte) + ")")
        << c.name;
    EXPECT_FALSE(ParseOrdered(c.text)) << c.name;
    EXPECT_TRUE(ParseOrDiscarded(c.text).is_discarded()) << c.name;
  }
}

TEST(JsonReaderTest, SyntaxErrorsReadAsTheParsersOwn) {
  auto j = Parse("{\"a\": tru}");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message().rfind("[json.exception.parse_error.101] parse error at line 1, column ", 0), 0u)
      << j.error().message();
  ASSERT_NE(j.error().As<ParseFailure>(), nullptr);
  EXPECT_FALSE(j.error().As<ParseFailure>()->too_deep);
  EXPECT_EQ(j.error().As<ParseFailure>()->byte, 10u);
  // A document cut short points past its end.
  auto cut = Parse("{\"a\": [1, 2");
  ASSERT_FALSE(cut);
  EXPECT_GT(cut.error().As<ParseFailure>()->byte, 11u);
  EXPECT_FALSE(Parse("{} {}"));
  EXPECT_TRUE(ParseOrDiscarded("{} {}").is_discarded());
  EXPECT_EQ(ParseOrDiscarded("{\"a\": [1]}")["a"][0], 1);
  EXPECT_FALSE(Parse(""));
}

TEST(JsonReaderTest, FirstValueOnlyLeavesWhatFollows) {
  ParseOptions first{.whole_text = false};
  // The scan ends at the first value's real closing brace, not at the brace inside its string, so
  // the 1000 levels that follow are never looked at.
  auto j = Parse("{\"a\": 1} trailing words", first);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)["a"], 1);
  // What follows the first value is not read, however it is nested.
  EXPECT_TRUE(Parse("{\"a\": \"}\"}" + Nested(1000), first));
  // A string at depth zero is a complete first value in itself, so the scan ends at its closing
  // quote.
  EXPECT_TRUE(Parse("\"s\"" + Nested(1000), first));
  EXPECT_FALSE(Parse(Nested(kMaxDepth + 1) + " trailing", first));
}

TEST(JsonReaderTest, OrderedKeepsKeysInDocumentOrder) {
  auto j = ParseOrdered(R"({"z": 1, "a": {"y": [true, null], "b": "ü"}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"z":1,"a":{"y":[true,null],"b":"ü"}})");
  // With max_depth 2, two levels pass and the third bracket is refused.
  ParseOptions shallow{.max_depth = 2};
  EXPECT_TRUE(Parse("[[1]]", shallow));
  EXPECT_FALSE(Parse("[[[1]]]", shallow));
}

}  // namespace
}  // namespace orvane::base::json

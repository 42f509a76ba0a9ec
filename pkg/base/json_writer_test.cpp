/*
 * Checks the JSON writer's exact output bytes: string escaping through Quote, number text through
 * AppendFloat, and a chained Writer whose compact result is then re-indented by Indent. Each table
 * is run case by case, and the input is printed with any mismatch.
 */
#include "pkg/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane::base::json {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
  EXPECT_EQ(Quote("<>", false), R"("<>")");
}

TEST(JsonWriterTest, Floats) {
  struct Case {
    double v;
    int bits;
    std::string out;
  } cases[] = {
      {0, 64, "0"},         {1.5, 64, "1.5"},     {100, 64, "100"},          {0.1, 64, "0.1"},
      {1e20, 64, "100000000000000000000"},         {1e21, 64, "1e+21"},      {1e-7, 64, "1e-7"},
      {0.000001, 64, "0.000001"},                  {-2.5e-8, 64, "-2.5e-8"}, {0.1, 32, "0.1"},
      {33.333333333333336, 64, "33.333333333333336"},
  };
  for (const auto& c : cases) {
    std::string out;
    // ASSERT ends the test at the first refused number, since its output would then be empty.
    ASSERT_TRUE(AppendFloat(out, c.v, c.bits));
    EXPECT_EQ(out, c.out) << c.v;
  }
  std::string out;
  // NaN must be refused and leave out untouched, as JSON has no form for it.
  EXPECT_FALSE(AppendFloat(out, std::nan("")));
  EXPECT_TRUE(out.empty());
}

TEST(JsonWriterTest, WriterAndIndent) {
  Writer w;
  // StringList({}, true) must write null. The empty array and object that follow check that Indent
  // keeps "[]" and "{}" whole.
  w.BeginObject()
      .Key("sources").BeginArray().BeginObject().Key("ID").String("a").Key("List").StringList({}, true).EndObject().EndArray()
      .Key("empty").BeginArray().EndArray()
      .Key("obj").BeginObject().EndObject()
      .Key("n").Int(-3)
      .Key("ok").Bool(true)
      .EndObject();
  // Compact form: no spaces, and commas only between elements of the same container.
  EXPECT_EQ(w.str(), R"({"sources":[{"ID":"a","List":null}],"empty":[],"obj":{},"n":-3,"ok":true})");
  EXPECT_EQ(Indent(w.str(), "", "  "),
            "{\n"
            "  \"sources\": [\n"
            "    {\n"
            "      \"ID\": \"a\",\n"
            "      \"List\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"n\": -3,\n"
            "  \"ok\": true\n"
            "}");
  // Separators inside strings are left alone.
  EXPECT_EQ(Indent(R"({"a":"x,{y}:"})", "", " "), "{\n \"a\": \"x,{y}:\"\n}");
}

}  // namespace
}  // namespace orvane::base::json

/*
 * Checks Writer output byte for byte: which single fields get quoted and how quotes are doubled,
 * then whole records mixing text and integer fields.
 */
#include "pkg/base/csv_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orvane::base::csv {
namespace {

TEST(CsvWriterTest, QuotingRules) {
  struct Case {
    std::string field, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\", ok", "\"say \"\"hi\"\", ok\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rx", "\"cr\rx\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"\xe3\x80\x80wide", "\"\xe3\x80\x80wide\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"\xff bad", "\xff bad"},
      {"\"", "\"\"\"\""},
  };
  // Each case uses a fresh Writer, so no comma precedes the field.
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    w.Field(c.field);
    EXPECT_EQ(out, c.out) << c.field;
  }
}

TEST(CsvWriterTest, Records) {
  std::string out;
  Writer w(out);
  w.Record(std::vector<std::string>{"id", "name", "note"});
  w.Field("1");
  w.Field("");
  w.Field("x,y");
  w.EndRecord();
  // A record of one empty field is written as an empty line, the same as EndRecord with no fields.
  w.Record(std::vector<std::string>{""});
  // Integers as fields, first, between and last, at their widest.
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Field("a");
  // Twenty digits plus the leading comma fill exactly the 21 bytes AppendDigits reserves.
  w.Uint(std::numeric_limits<std::uint64_t>::max());
  w.Int(0);
  w.EndRecord();
  w.Int(-7);
  w.EndRecord();
  EXPECT_EQ(out, "id,name,note\n1,,\"x,y\"\n\n-9223372036854775808,a,18446744073709551615,0\n-7\n");
}

}  // namespace
}  // namespace orvane::base::csv

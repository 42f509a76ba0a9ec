// Names and texts quoted for each dialect, and table names as users write them.
#include "pkg/platform/sql/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::platform::sql {
namespace {

TEST(QuoteTest, IdentifiersInEachDialect) {
  struct Case {
    const char* driver;
    const char* name;
    const char* out;
  } cases[] = {
      {"mysql", "users", "`users`"},
      {"mysql", "we`ird\"name", "`we``ird\"name`"},
      {"mysql", "shop.order items", "`shop`.`order items`"},
      {"postgres", "public.users", "\"public\".\"users\""},
      {"postgres", "a\"b.c.d", "\"a\"\"b\".\"c.d\""},
      {"sqlite3", "x'); DROP TABLE t; --", "\"x'); DROP TABLE t; --\""},
  };
  for (const auto& c : cases) {
    auto q = QuoteTableName(c.driver, c.name);
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, c.out);
  }
  EXPECT_FALSE(QuoteIdentifier("postgres", std::string_view("a\0b", 3)));
  // Parts kept apart are quoted whatever they hold.
  EXPECT_EQ(*QuoteTableName("postgres", TableName{"my.schema", "a.b"}), "\"my.schema\".\"a.b\"");
  EXPECT_EQ(*QuoteTableName("mysql", TableName{"my.db", "a`b"}), "`my.db`.`a``b`");
  EXPECT_EQ(*QuoteTableName("sqlite3", TableName{"", "a.b"}), "\"a.b\"");
  EXPECT_EQ(*QuoteTableName("postgres", "\"my.schema\".t"), "\"my.schema\".\"t\"");
}

TEST(TableNameTest, ReadsWhatUsersWrite) {
  struct Case {
    const char* text;
    TableName name;
  } cases[] = {
      {"users", {"", "users"}},
      {"public.users", {"public", "users"}},
      {"shop.orders.2024", {"shop", "orders.2024"}},  // split at the first "."
      {"sales.q\"1", {"sales", "q\"1"}},              // a quote inside an unquoted part is a character
      {"\"my.schema\".t", {"my.schema", "t"}},
      {"\"my.schema\".a.b", {"my.schema", "a.b"}},
      {"\"my.schema\".\"a.b\"", {"my.schema", "a.b"}},
      {"public.\"a.b\"", {"public", "a.b"}},
      {"\"a.b\"", {"", "a.b"}},
      {"\"we\"\"ird\".\"\"\"q\"", {"we\"ird", "\"q"}},
      {"My Schema.Mixed Case", {"My Schema", "Mixed Case"}},
      {".t", {"", "t"}},
      {"../../x", {"", "./../x"}},
  };
  for (const auto& c : cases) {
    auto got = ParseTableName(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->schema, c.name.schema) << c.text;
    EXPECT_EQ(got->table, c.name.table) << c.text;
  }
  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"", "the table is empty"},
      {"\"open.t", "a double quote is not closed"},
      {"\"a\"b", "a quoted part is followed by neither \".\" nor the end of the name"},
      {"s.\"t\"x", "a quoted part is followed by more than the end of the name"},
      {"s.", "the table is empty"},
      {"\"\".t", "the schema is empty"},
      {"s.\"\"", "the table is empty"},
  };
  for (const auto& b : bad) {
    auto got = ParseTableName(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().message(), std::string("invalid table name ") + b.text + ": " + b.why);
  }
}

TEST(TableNameTest, WrittenFormReadsBackAsTheSameName) {
  const TableName names[] = {
      {"", "users"},           {"public", "users"},     {"sales", "orders.2024"}, {"my.schema", "t"},
      {"my.schema", "a.b"},    {"", "a.b"},             {"", "\"q"},              {"\"s", "\"t\""},
      {"we\"ird", "x\"y"},     {"main", "a.b"},         {"a\"b.c", "d"},
  };
  for (const auto& n : names) {
    std::string text = FormatTableName(n);
    auto back = ParseTableName(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, n) << text;
  }
  // Names without dots in the schema or leading quotes are written as they are.
  EXPECT_EQ(FormatTableName({"", "users"}), "users");
  EXPECT_EQ(FormatTableName({"sales", "orders.2024"}), "sales.orders.2024");
  EXPECT_EQ(FormatTableName({"my.schema", "t"}), "\"my.schema\".t");
  EXPECT_EQ(FormatTableName({"", "a.b"}), "\"a.b\"");
}

}  // namespace
}  // namespace orvane::platform::sql

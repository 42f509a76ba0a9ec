// The "sqlite3" driver's connection texts.
#include "pkg/platform/sql/sqlite_dsn.h"

#include <gtest/gtest.h>

namespace orvane::platform::sql {
namespace {

TEST(SQLiteTest, ConnectionTextParameters) {
  // The "%3F" in the path stays encoded. Our three parameters are removed, and SQLite's cache and
  // mode stay in their order.
  auto cfg = ParseSQLiteDSN("file:/tmp/a%3Fb.db?cache=shared&_journal_mode=wal&_fk=1&_busy_timeout=250&mode=rwc");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->filename, "file:/tmp/a%3Fb.db?cache=shared&mode=rwc");
  EXPECT_EQ(cfg->journal_mode, "WAL");
  EXPECT_EQ(cfg->foreign_keys, true);
  EXPECT_EQ(cfg->busy_timeout, std::chrono::milliseconds(250));
  // A path without "file:" is taken whole, its "?x=1" included.
  EXPECT_EQ(ParseSQLiteDSN("/plain/path?x=1")->filename, "/plain/path?x=1");
  // An unlisted journal mode is rejected, and the message shows the text as given.
  EXPECT_EQ(ParseSQLiteDSN("file:x?_journal_mode=WAL;DROP").error().message(),
            "sqlite3: invalid journal mode: WAL;DROP");
  EXPECT_EQ(ParseSQLiteDSN("file:x?_nope=1").error().message(), "sqlite3: unsupported connection parameter _nope");
}

}  // namespace
}  // namespace orvane::platform::sql

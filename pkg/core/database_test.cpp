/*
 * Tests InitSQLite and InitDB against real SQLite files in temporary folders. They check that odd
 * characters stay in the file name, the WAL mode, foreign keys on every pooled connection, and
 * sharing of one file between two handles. They also check the error texts for a missing folder
 * and an unknown driver, and that the pool limits hold.
 */
#include "pkg/core/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/support/service_env.h"

namespace orvane::core {
namespace {

namespace sql = platform::sql;
using base::Context;

std::string ScanText(const sql::DB& db, const std::string& query) {
  std::string out;
  auto st = db.QueryRow(Context::Background(), query).Scan(out);
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST(InitSQLiteTest, NewFileIsCreatedInWalModeWithForeignKeysOnEveryConnection) {
  testing::TempDir dir;
  // Characters that would end or escape a URI path stay part of the name.
  std::string path = (dir / "chat ?#%41.db").string();
  auto db = InitSQLite(Context::Background(), path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(std::filesystem::exists(path));
  // If '?' ended the URI path, the file would have been created as "chat " instead.
  EXPECT_FALSE(std::filesystem::exists(dir / "chat "));
  EXPECT_EQ(ScanText(*db, "PRAGMA journal_mode"), "wal");

  ASSERT_TRUE(db->Exec(Context::Background(),
                       "CREATE TABLE parent (id TEXT PRIMARY KEY);"
                       "CREATE TABLE child (id TEXT, parent_id TEXT REFERENCES parent(id) ON DELETE CASCADE)"));
  // Hold several connections at once so that the pool has to open new ones;
  // every one of them must refuse an orphan row.
  std::vector<sql::Rows> held;
  // Four result sets held at once force four open connections.
  for (int i = 0; i < 4; ++i) {
    auto rows = db->Query(Context::Background(), "SELECT 1");
    ASSERT_TRUE(rows) << rows.error().message();
    held.push_back(std::move(*rows));
  }
  EXPECT_EQ(db->Stats().open, 4);
  held.clear();
  std::vector<std::jthread> threads;
  std::atomic<int> refused{0};
  // Each thread may get a different connection, and every one must report foreign_keys=1 and
  // refuse the orphan row; refused counts the threads where both held.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      int fk = -1;
      auto st = db->QueryRow(Context::Background(), "PRAGMA foreign_keys").Scan(fk);
      auto r = db->Exec(Context::Background(), "INSERT INTO child VALUES ('c', 'missing')");
      if (st && fk == 1 && !r && r.error().message() == "FOREIGN KEY constraint failed") ++refused;
    });
  }
  threads.clear();
  EXPECT_EQ(refused.load(), 8);
  EXPECT_LE(db->Stats().open, 10);
  EXPECT_LE(db->Stats().idle, 5);
  ASSERT_TRUE(db->Close());
}

TEST(InitSQLiteTest, TwoHandlesShareOneFile) {
  testing::TempDir dir;
  std::string path = (dir / "shared.db").string();
  auto a = InitSQLite(Context::Background(), path);
  auto b = InitSQLite(Context::Background(), path);
  ASSERT_TRUE(a && b);
  // The table created through a is visible through b, also after a is closed.
  ASSERT_TRUE(a->Exec(Context::Background(), "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('from a')"));
  EXPECT_EQ(ScanText(*b, "SELECT v FROM t"), "from a");
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(ScanText(*b, "SELECT v FROM t"), "from a");
  ASSERT_TRUE(b->Close());
}

TEST(InitSQLiteTest, MissingFolderFailsToConnect) {
  testing::TempDir dir;
  // The file may be created but never its folder, so the open fails and nothing is made under dir.
  auto db = InitSQLite(Context::Background(), (dir / "no" / "such" / "chat.db").string());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("failed to connect to database: open file:")) << db.error().message();
  EXPECT_TRUE(db.error().message().ends_with("unable to open database file")) << db.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(InitDBTest, UnknownDriverAndPoolLimits) {
  auto bad = InitDB(Context::Background(), DBConfig{"nosuch", "x", 1, 1, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to connect to database: sql: unknown driver \"nosuch\"");

  testing::TempDir dir;
  // A pool of at most 2 open and 1 idle connection.
  auto db = InitDB(Context::Background(), DBConfig{"sqlite3", (dir / "x.db").string(), 2, 1, std::chrono::hours(1)});
  ASSERT_TRUE(db) << db.error().message();
  auto r1 = db->Query(Context::Background(), "SELECT 1");
  auto r2 = db->Query(Context::Background(), "SELECT 2");
  ASSERT_TRUE(r1 && r2);
  // Both connections are busy: a third caller waits until its context ends.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto r3 = db->Query(ctx, "SELECT 3");
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "context deadline exceeded");
  (void)r1->Close();
  (void)r2->Close();
  // Closing both result sets returns two connections, but only one is kept idle.
  EXPECT_EQ(db->Stats().idle, 1);
}

}  // namespace
}  // namespace orvane::core

#include "pkg/sources/database_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/models/migration_job.h"
#include "pkg/base/text.h"
#include "pkg/destinations/s3_destination.h"
#include "pkg/executor/file_executor.h"
#include "pkg/observability/logger.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/process/process.h"
#include "pkg/platform/sql/mysql_driver.h"
#include "pkg/platform/sql/sqlite_driver.h"
#include "testing/support/event.h"
#include "testing/support/fake_s3_test_util.h"
#include "testing/support/mysql_server_zone.h"
#include "testing/support/process_zone.h"
#include "testing/support/service_env.h"

namespace orvane::sources {
namespace {

namespace sql = platform::sql;
using base::Context;
using namespace std::chrono_literals;

struct Listed {
  std::vector<core::FileInfo> items;
  std::optional<base::Error> err;
  std::vector<std::string> Names(bool sorted = false) const {
    std::vector<std::string> n;
    for (const auto& i : items) n.push_back(i.Path);
    if (sorted) std::sort(n.begin(), n.end());
    return n;
  }
};

Listed List(core::Source& s, const Context& ctx = Context::Background()) {
  Listed out;
  auto l = s.ListFiles(ctx);
  while (auto f = l->Files().Recv()) out.items.push_back(*f);
  if (auto e = l->Errors().TryRecv()) out.err = *e;
  return out;
}

std::string Read(core::Source& s, const std::string& path) {
  auto r = s.ReadFile(Context::Background(), path);
  if (!r) return "ERROR: " + r.error().message();
  auto text = base::ReadAll(**r);
  EXPECT_TRUE((*r)->Close());
  return text ? *text : "ERROR: " + text.error().message();
}

std::string ReadError(core::Source& s, const std::string& path) {
  auto r = s.ReadFile(Context::Background(), path);
  return r ? "" : r.error().message();
}

// A file with the tables most edge cases need.
class SQLiteSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "source.db").string();
    auto db = sql::DB::Open(Context::Background(), "sqlite3", path_);
    ASSERT_TRUE(db) << db.error().message();
    auto r = db->Exec(Context::Background(), R"sql(
      CREATE TABLE people (id INTEGER, name TEXT, score REAL, active BOOLEAN, photo BLOB, joined TIMESTAMP, note TEXT);
      INSERT INTO people VALUES (1, 'Ada, "the first"', 1.5, 1, x'41ff', '2024-03-01 10:11:12.5+01:00', NULL);
      INSERT INTO people VALUES (2, ' lead', -0.25, 0, NULL, NULL, 'line1' || char(10) || 'line2');
      INSERT INTO people VALUES (3, '\.', 1e21, NULL, x'', '2024-03-01', '<b>&amp;</b>');
      CREATE TABLE empty_t (a TEXT, b INTEGER);
      CREATE TABLE sqliteusers (v TEXT);
      INSERT INTO sqliteusers VALUES ('kept');
      CREATE TABLE "we""ird`name" ("col""q" TEXT);
      INSERT INTO "we""ird`name" VALUES ('q');
      CREATE TABLE "a.b" (v INTEGER);
      INSERT INTO "a.b" VALUES (1), (2);
      CREATE TABLE counter (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);
      INSERT INTO counter (v) VALUES ('x');
    )sql");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(db->Close());
  }

  testing::TempDir dir_;
  std::string path_;
};

constexpr const char* kPeopleCSV =
    "id,name,score,active,photo,joined,note\n"
    "1,\"Ada, \"\"the first\"\"\",1.500000,true,A\xff,2024-03-01T10:11:12.5+01:00,\n"
    "2,\" lead\",-0.250000,false,,,\"line1\nline2\"\n"
    "3,\"\\.\",1000000000000000000000.000000,,,2024-03-01T00:00:00Z,<b>&amp;</b>\n";

constexpr const char* kPeopleJSON = R"([
{
  "active": true,
  "id": 1,
  "joined": "2024-03-01T10:11:12.5+01:00",
  "name": "Ada, \"the first\"",
  "note": null,
  "photo": "\\x41ff",
  "score": 1.5
}
,
{
  "active": false,
  "id": 2,
  "joined": null,
  "name": " lead",
  "note": "line1\nline2",
  "photo": null,
  "score": -0.25
}
,
{
  "active": null,
  "id": 3,
  "joined": "2024-03-01T00:00:00Z",
  "name": "\\.",
  "note": "\u003cb\u003e\u0026amp;\u003c/b\u003e",
  "photo": "",
  "score": 1e+21
}
]
)";

TEST_F(SQLiteSourceTest, ListsEveryUserTableWithRowEstimates) {
  DatabaseSource src("sqlite3", path_, "", {});
  EXPECT_EQ(src.GetType(), "Database(sqlite3)");
  ASSERT_TRUE(src.Connect(Context::Background()));
  auto before = base::UnixSeconds(base::SystemClock().Now());
  Listed l = List(src);
  ASSERT_FALSE(l.err) << l.err->message();
  // sqlite_sequence is SQLite's own; sqliteusers is not, although "_" in a
  // pattern would match its "u".
  EXPECT_EQ(l.Names(), (std::vector<std::string>{"people.csv", "empty_t.csv", "sqliteusers.csv",
                                                 "we\"ird`name.csv", "main.a.b.csv", "counter.csv"}));
  EXPECT_EQ(l.items[0].Size, 1500);
  EXPECT_EQ(l.items[1].Size, 0);
  EXPECT_EQ(l.items[4].Size, 1000);
  EXPECT_FALSE(l.items[0].IsDir);
  EXPECT_GE(l.items[0].ModifiedTime, before);

  EXPECT_EQ(Read(src, "people.csv"), kPeopleCSV);
  EXPECT_EQ(Read(src, "empty_t.csv"), "a,b\n");
  EXPECT_EQ(Read(src, "sqliteusers.csv"), "v\nkept\n");
  EXPECT_EQ(Read(src, "we\"ird`name.csv"), "\"col\"\"q\"\nq\n");
  EXPECT_EQ(Read(src, "main.a.b.csv"), "v\n1\n2\n");
  ASSERT_TRUE(src.Close());
  EXPECT_EQ(ReadError(src, "people.csv"), "database not connected");
}

TEST_F(SQLiteSourceTest, JSONExport) {
  DatabaseSource src("sqlite3", path_, "json", {"people", "empty_t"});
  ASSERT_TRUE(src.Connect(Context::Background()));
  Listed l = List(src);
  ASSERT_FALSE(l.err);
  EXPECT_EQ(l.Names(), (std::vector<std::string>{"people.json", "empty_t.json"}));
  EXPECT_EQ(Read(src, "people.json"), kPeopleJSON);
  EXPECT_EQ(Read(src, "empty_t.json"), "[\n]\n");
}

// The text of a table that spans many of the stream's pieces, with a record
// far longer than the rest, as the export has always written it.
struct BigTable {
  static constexpr int kRows = 120000;
  std::string csv = "id,v\n", json = "[\n";
  // Makes the table `big` (and the view `boom`, whose row 100,000 fails) in
  // the file.
  static void Make(const std::string& path) {
    auto db = sql::DB::Open(Context::Background(), "sqlite3", path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(Context::Background(), R"sql(
      CREATE TABLE big (id INTEGER, v TEXT);
      WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 120000)
        INSERT INTO big SELECT n, printf('row %d, "q" %s', n, replace(hex(zeroblob(40)), '0', 'p')) FROM s;
      UPDATE big SET v = replace(hex(zeroblob(300000)), '0', 'z') WHERE id = 60000;
      CREATE VIEW boom AS
        SELECT id, CASE WHEN id = 100000 THEN abs(-9223372036854775807 - 1) ELSE v END AS v FROM big;
    )sql"));
    ASSERT_TRUE(db->Close());
  }
  BigTable() {
    const std::string pad(80, 'p');
    for (int n = 1; n <= kRows; ++n) {
      std::string v = n == 60000 ? std::string(600000, 'z') : "row " + std::to_string(n) + ", \"q\" " + pad;
      csv += std::to_string(n) + "," +
             (n == 60000 ? v : "\"row " + std::to_string(n) + ", \"\"q\"\" " + pad + "\"") + "\n";
      if (n > 1) json += ",\n";
      json += "{\n  \"id\": " + std::to_string(n) + ",\n  \"v\": \"" +
              (n == 60000 ? v : "row " + std::to_string(n) + ", \\\"q\\\" " + pad) + "\"\n}\n";
    }
    json += "]\n";
  }
};

// The text is made from the rows as the stream is read, however small the
// reads, and comes back whole and in order in both formats.
TEST_F(SQLiteSourceTest, LargeTableExportsWholeAsItIsRead) {
  BigTable::Make(path_);
  BigTable want;
  for (const auto& [format, text] : {std::pair<std::string, const std::string*>{"csv", &want.csv}, {"json", &want.json}}) {
    SCOPED_TRACE(format);
    DatabaseSource src("sqlite3", path_, format, {"big"});
    ASSERT_TRUE(src.Connect(Context::Background()));
    auto stream = src.ReadFile(Context::Background(), "big." + format);
    ASSERT_TRUE(stream) << stream.error().message();
    const auto* rows = dynamic_cast<const core::RowCount*>(stream->get());
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->RowsRead(), 0u);  // nothing is read ahead of the stream
    std::string got;
    std::vector<char> buf(70000);
    // Reads of every size, one byte to more than a piece of the stream.
    const std::size_t sizes[] = {1, 7, 4093, 65536, 70000};
    for (int i = 0;; ++i) {
      auto n = (*stream)->Read(buf.data(), sizes[i % 5]);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      got.append(buf.data(), *n);
      if (i == 5) {
        // A few kilobytes in, only the rows they came from have been read.
        EXPECT_GT(rows->RowsRead(), 0u);
        EXPECT_LT(rows->RowsRead(), 10000u);
      }
    }
    EXPECT_EQ(rows->RowsRead(), static_cast<std::uint64_t>(BigTable::kRows));
    ASSERT_EQ(got.size(), text->size());
    EXPECT_TRUE(got == *text);
    EXPECT_TRUE((*stream)->Close());
  }
}

// Tables into an S3 store through the engine: each object holds exactly the
// export's text, sent in parts made as the rows are read, and the job counts
// what went up against the listing's estimate; a table that fails half-way
// fails the job with its read failure, and its upload is aborted.
TEST_F(SQLiteSourceTest, TablesGoUpAsTheyAreReadAndAFailureAbortsTheUpload) {
  BigTable::Make(path_);
  BigTable want;
  platform::s3::testing::FakeS3 fake;
  auto run = [&](const std::string& format, const std::string& table) {
    DatabaseSource src("sqlite3", path_, format, {table});
    auto dst = destinations::NewS3Destination("bucket", "pre", "us-east-1", "", "", false, 5, 2);
    dst->SetStaticKeys("AKIDTEST", "SECRETKEYVALUE");
    dst->SetEndpointURL(fake.Endpoint());
    auto sink = std::make_shared<observability::MemorySink>();
    executor::FileExecutor engine(observability::NewLoggerWithOutputs({}, {observability::Output{sink, false}}), 16);
    auto job = models::NewMigrationJob("tables", models::MigrationMode::InitialMigration, "s", "d");
    EXPECT_TRUE(job->Start());
    (void)engine.ExecuteFileMigration(Context::Background(), job, src, *dst, nullptr);
    return std::pair{job->Snapshot(), sink->Text()};
  };
  for (const auto& [format, text] : {std::pair<std::string, const std::string*>{"csv", &want.csv}, {"json", &want.json}}) {
    SCOPED_TRACE(format);
    auto [job, log] = run(format, "big");
    ASSERT_EQ(job.State, models::MigrationState::Completed) << job.ErrorMessage.value_or("");
    auto object = fake.Object("bucket/pre/big." + format);
    ASSERT_TRUE(object);
    ASSERT_EQ(object->size(), text->size());
    EXPECT_TRUE(*object == *text) << "the object differs from the export's text";
    EXPECT_EQ(job.BytesTransferred, static_cast<std::int64_t>(text->size()));
    EXPECT_EQ(job.BytesTotal, std::int64_t{BigTable::kRows} * 500);
    EXPECT_EQ(job.RowsTransferred, BigTable::kRows);
  }
  EXPECT_EQ(fake.Count("POST", "uploads"), 2);  // both in parts
  EXPECT_EQ(fake.Count("DELETE", "uploadId"), 0);

  auto [job, log] = run("csv", "boom");
  ASSERT_EQ(job.State, models::MigrationState::Failed);
  EXPECT_THAT(*job.ErrorMessage, ::testing::StartsWith("failed to read file boom.csv: "));
  EXPECT_THAT(*job.ErrorMessage, ::testing::HasSubstr("integer overflow"));
  EXPECT_THAT(log, ::testing::HasSubstr(": Failed to read file: boom.csv"));
  EXPECT_EQ(fake.Count("POST", "uploads"), 3);
  EXPECT_EQ(fake.Count("DELETE", "uploadId"), 1);
  EXPECT_FALSE(fake.Object("bucket/pre/boom.csv"));
}

TEST_F(SQLiteSourceTest, ItemNamesAndSuffixes) {
  // Any export format other than "json" writes CSV; its suffix is not removed.
  DatabaseSource xml("sqlite3", path_, "xml", {"people"});
  ASSERT_TRUE(xml.Connect(Context::Background()));
  EXPECT_EQ(List(xml).Names(), std::vector<std::string>{"people.xml"});
  EXPECT_EQ(ReadError(xml, "people.xml"), "failed to query table people.xml: no such table: people.xml");
  EXPECT_EQ(Read(xml, "people.csv"), kPeopleCSV);
  // Only the suffix of the format written (CSV here) comes off; case counts.
  EXPECT_EQ(ReadError(xml, "people.json.csv"), "failed to query table people.json: no such table: people.json");
  EXPECT_EQ(ReadError(xml, "people.CSV"), "failed to query table people.CSV: no such table: people.CSV");

  DatabaseSource missing("sqlite3", path_, "csv", {"people", "nosuch"});
  ASSERT_TRUE(missing.Connect(Context::Background()));
  Listed l = List(missing);
  EXPECT_EQ(l.Names(), std::vector<std::string>{"people.csv"});
  ASSERT_TRUE(l.err);
  EXPECT_EQ(l.err->message(), "failed to get row count for table nosuch: no such table: nosuch");
}

TEST_F(SQLiteSourceTest, FileIsOnlyRead) {
  std::string typo = (dir_ / "sourse.db").string();
  DatabaseSource src("sqlite3", typo, "csv", {});
  auto st = src.Connect(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to connect to database: open " + typo + ": unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(typo));
  ASSERT_TRUE(src.Close());  // nothing was opened

  Listed l = List(src);
  EXPECT_TRUE(l.items.empty());
  ASSERT_TRUE(l.err);
  EXPECT_EQ(l.err->message(), "database not connected");

  auto before = std::filesystem::last_write_time(path_);
  DatabaseSource ok("sqlite3", path_, "csv", {});
  ASSERT_TRUE(ok.Connect(Context::Background()));
  EXPECT_EQ(Read(ok, "sqliteusers.csv"), "v\nkept\n");
  ASSERT_TRUE(ok.Close());
  EXPECT_EQ(std::filesystem::last_write_time(path_), before);
}

// Texts without offset and Unix seconds are UTC: no zone the process runs
// in moves or rewrites them.
TEST_F(SQLiteSourceTest, WallTimesWhateverTheProcessZone) {
  {
    auto db = sql::DB::Open(Context::Background(), "sqlite3", path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE tsx (id INTEGER, at TIMESTAMP); INSERT INTO tsx VALUES "
                                                "(1, '2024-03-31 02:30:00'), (2, '1000-01-01 00:00:00.5'), (3, 86400)"));
  }
  for (const char* process_zone : {"UTC", "Europe/Berlin"}) {
    SCOPED_TRACE(process_zone);
    orvane::testing::ProcessZone zone(process_zone);
    DatabaseSource csv("sqlite3", path_, "csv", {"tsx"});
    ASSERT_TRUE(csv.Connect(Context::Background()));
    EXPECT_EQ(Read(csv, "tsx.csv"),
              "id,at\n1,2024-03-31T02:30:00Z\n2,1000-01-01T00:00:00.5Z\n3,1970-01-02T00:00:00Z\n");
    DatabaseSource json("sqlite3", path_, "json", {"tsx"});
    ASSERT_TRUE(json.Connect(Context::Background()));
    std::string text = Read(json, "tsx.json");
    for (const char* at : {R"("at": "2024-03-31T02:30:00Z")", R"("at": "1000-01-01T00:00:00.5Z")",
                           R"("at": "1970-01-02T00:00:00Z")"}) {
      EXPECT_NE(text.find(at), std::string::npos) << text;
    }
  }
}

// Unix seconds past the year 9999 have no RFC 3339 text even in UTC: JSON
// writes them as CSV does rather than fail the table.
TEST_F(SQLiteSourceTest, TimesPastTheYear9999) {
  {
    auto db = sql::DB::Open(Context::Background(), "sqlite3", path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(Context::Background(),
                         "CREATE TABLE far (at TIMESTAMP); INSERT INTO far VALUES (253402300799), (253402300800)"));
  }
  orvane::testing::ProcessZone zone("UTC");
  DatabaseSource csv("sqlite3", path_, "csv", {"far"});
  ASSERT_TRUE(csv.Connect(Context::Background()));
  EXPECT_EQ(Read(csv, "far.csv"), "at\n9999-12-31T23:59:59Z\n10000-01-01T00:00:00Z\n");
  DatabaseSource json("sqlite3", path_, "json", {"far"});
  ASSERT_TRUE(json.Connect(Context::Background()));
  EXPECT_EQ(Read(json, "far.json"),
            "[\n{\n  \"at\": \"9999-12-31T23:59:59Z\"\n}\n,\n{\n  \"at\": \"10000-01-01T00:00:00Z\"\n}\n]\n");
}

// A file that is no database fails the connection with the reason the
// configuration check gives, whether named by path or as a URI; an empty
// file (a wrong path, a failed copy) would otherwise list no table at all.
TEST_F(SQLiteSourceTest, AFileThatIsNoDatabaseFailsTheConnection) {
  const std::string reason = "the file is not an SQLite database (it does not begin with the SQLite header)";
  struct Case {
    std::string file, content;
    bool as_uri;
  } cases[] = {
      {"empty.db", "", false},
      {"empty uri.db", "", true},
      {"short.db", "SQLite", false},
      {"words.db", std::string(4096, 'w'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string file = (dir_ / c.file).string();
    orvane::testing::WriteFile(file, c.content);
    std::string conn = c.as_uri ? sql::SQLiteFileURI(file) + "?cache=shared" : file;
    DatabaseSource src("sqlite3", conn, "csv", {});
    auto st = src.Connect(Context::Background());
    ASSERT_FALSE(st);
    std::string shown = c.as_uri ? sql::SQLiteFileURI(file) : file;
    EXPECT_EQ(st.error().message(), "failed to connect to database: open " + shown + ": " + reason);
    EXPECT_EQ(std::filesystem::file_size(file), c.content.size());  // left as it was
  }
}

TEST_F(SQLiteSourceTest, CancelledListingReportsTheCancellation) {
  {
    auto db = sql::DB::Open(Context::Background(), "sqlite3", path_);
    ASSERT_TRUE(db);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->Exec(Context::Background(), fmt::format("CREATE TABLE t{} (v)", i)));
  }
  DatabaseSource src("sqlite3", path_, "csv", {});
  ASSERT_TRUE(src.Connect(Context::Background()));
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto l = src.ListFiles(ctx);
  // The queue holds 10 items; the producer waits for room.
  (void)orvane::testing::WaitUntil([&] { return l->Files().Size() >= 10; });
  EXPECT_EQ(l->Files().Size(), 10u);
  cancel();
  int items = 0;
  while (l->Files().Recv()) ++items;
  // One more may slip in when room appears at the moment of cancelling.
  EXPECT_GE(items, 10);
  EXPECT_LE(items, 11);
  auto err = l->Errors().TryRecv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled())) << err->message();
}

class PostgresSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_DB_SERVER(pg, POSTGRES);
    pg_ = pg;
    auto url = [&](const std::string& db) { return URL(pg.user, pg.password, db); };
    auto admin = sql::DB::Open(Context::Background(), "postgres", url(pg.database));
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = *admin;
    // A database of its own: listing sees every table of the database, and
    // other tests create theirs in the shared one at the same time.
    name_ = "orvane_dbsrc_" + std::to_string(::getpid());
    (void)admin_.Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name_);
    ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE DATABASE " + name_));
    url_ = url(name_);
    auto db = sql::DB::Open(Context::Background(), "postgres", url_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  void TearDown() override {
    if (db_.IsOpen()) (void)db_.Close();
    if (admin_.IsOpen()) {
      (void)admin_.Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      (void)admin_.Close();
    }
  }

  std::string URL(const std::string& user, const std::string& password, const std::string& db) const {
    return "postgres://" + platform::http::PercentEncode(user) + ":" + platform::http::PercentEncode(password) + "@" +
           pg_.host + ":" + pg_.port + "/" + db + "?sslmode=disable";
  }

  orvane::testing::DBTestServer pg_;
  sql::DB admin_, db_;
  std::string name_, url_;
};

TEST_F(PostgresSourceTest, SchemasTypesAndNames) {
  orvane::testing::ProcessZone zone("Asia/Kolkata");
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE TABLE users (id int, name text, balance numeric(14,4), avatar bytea, seen timestamptz, ratio real,
                        big double precision, ok boolean);
    INSERT INTO users VALUES (1, 'Zoë, "Z"', 1234567890.1234, '\x00e282ac41', '2024-01-02 03:04:05.5+00', 1.5,
                              0.1, true),
                             (2, NULL, -0.0001, NULL, NULL, NULL, NULL, NULL);
    CREATE SCHEMA sales;
    CREATE TABLE sales.users (id int);
    INSERT INTO sales.users VALUES (7);
    CREATE TABLE "we""ird.name" (v text);
    INSERT INTO "we""ird.name" VALUES ('dot');
    CREATE TABLE "Mixed Case" ("Col" int);
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  // A temporary table of another session is not listed: nobody else can read it.
  ASSERT_TRUE(db_.Exec(Context::Background(), "CREATE TEMP TABLE scratch (v int)"));

  DatabaseSource src("postgres", url_, "csv", {});
  ASSERT_TRUE(src.Connect(Context::Background()));
  Listed l = List(src);
  ASSERT_FALSE(l.err) << l.err->message();
  EXPECT_EQ(l.Names(true), (std::vector<std::string>{"Mixed Case.csv", "public.we\"ird.name.csv", "sales.users.csv",
                                                     "users.csv"}));
  std::string expected = std::string("id,name,balance,avatar,seen,ratio,big,ok\n1,\"Zoë, \"\"Z\"\"\",1234567890.1234,") +
                         std::string("\0\xe2\x82\xac" "A", 5) +
                         ",2024-01-02T08:34:05.5+05:30,1.500000,0.100000,true\n2,,-0.0001,,,,,\n";
  EXPECT_EQ(Read(src, "users.csv"), expected);
  EXPECT_EQ(Read(src, "sales.users.csv"), "id\n7\n");
  EXPECT_EQ(Read(src, "public.we\"ird.name.csv"), "v\ndot\n");
  EXPECT_EQ(Read(src, "Mixed Case.csv"), "Col\n");

  DatabaseSource configured("postgres", url_, "json", {"public.users"});
  ASSERT_TRUE(configured.Connect(Context::Background()));
  Listed c = List(configured);
  EXPECT_EQ(c.Names(), std::vector<std::string>{"public.users.json"});
  EXPECT_EQ(c.items[0].Size, 1000);
  EXPECT_EQ(Read(configured, "public.users.json"), R"([
{
  "avatar": "\u0000€A",
  "balance": "1234567890.1234",
  "big": 0.1,
  "id": 1,
  "name": "Zoë, \"Z\"",
  "ok": true,
  "ratio": 1.5,
  "seen": "2024-01-02T08:34:05.5+05:30"
}
,
{
  "avatar": null,
  "balance": "-0.0001",
  "big": null,
  "id": 2,
  "name": null,
  "ok": null,
  "ratio": null,
  "seen": null
}
]
)");
  // A table dropped after the listing fails its read.
  ASSERT_TRUE(db_.Exec(Context::Background(), "DROP TABLE sales.users"));
  EXPECT_EQ(ReadError(src, "sales.users.csv"),
            "failed to query table sales.users: ERROR: relation \"sales.users\" does not exist (SQLSTATE 42P01)");
}

// PostgreSQL keeps rows of a table without columns: each is an empty record,
// an empty object.
TEST_F(PostgresSourceTest, RowsOfATableWithoutColumns) {
  ASSERT_TRUE(db_.Exec(Context::Background(),
                       "CREATE TABLE nocols (); INSERT INTO nocols DEFAULT VALUES; INSERT INTO nocols DEFAULT VALUES"));
  for (const auto& [format, want] : {std::pair<std::string, std::string>{"csv", "\n\n\n"},
                                     {"json", "[\n{}\n,\n{}\n]\n"}}) {
    DatabaseSource src("postgres", url_, format, {"nocols"});
    ASSERT_TRUE(src.Connect(Context::Background()));
    EXPECT_EQ(Read(src, "nocols." + format), want) << format;
  }
}

// Schemas and tables whose names hold "." are listed with their parts kept
// apart, so each is read as itself, also beside a name that reads the same
// when its parts are joined; configured tables name them with quoted parts.
TEST_F(PostgresSourceTest, NamesHoldingDotsAreListedAndReadAsThemselves) {
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE SCHEMA "my.schema";
    CREATE TABLE "my.schema".t (id int);
    INSERT INTO "my.schema".t VALUES (1);
    CREATE TABLE "my.schema"."a.b" (id int);
    INSERT INTO "my.schema"."a.b" VALUES (2);
    CREATE SCHEMA my;
    CREATE TABLE my."schema.t" (id int);
    INSERT INTO my."schema.t" VALUES (3);
    CREATE TABLE "x.y" (id int);
    INSERT INTO "x.y" VALUES (4);
    CREATE SCHEMA """q";
    CREATE TABLE """q".t (id int);
    INSERT INTO """q".t VALUES (5);
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  DatabaseSource all("postgres", url_, "csv", {});
  ASSERT_TRUE(all.Connect(Context::Background()));
  Listed l = List(all);
  ASSERT_FALSE(l.err) << l.err->message();
  EXPECT_EQ(l.Names(true), (std::vector<std::string>{"\"\"\"q\".t.csv", "\"my.schema\".a.b.csv",
                                                     "\"my.schema\".t.csv", "my.schema.t.csv", "public.x.y.csv"}));
  EXPECT_EQ(Read(all, "\"my.schema\".t.csv"), "id\n1\n");
  EXPECT_EQ(Read(all, "\"my.schema\".a.b.csv"), "id\n2\n");
  EXPECT_EQ(Read(all, "my.schema.t.csv"), "id\n3\n");
  EXPECT_EQ(Read(all, "public.x.y.csv"), "id\n4\n");
  EXPECT_EQ(Read(all, "\"\"\"q\".t.csv"), "id\n5\n");

  struct Case {
    std::string configured, want;
  } cases[] = {
      {"\"my.schema\".t", "id\n1\n"},
      {"\"my.schema\".\"a.b\"", "id\n2\n"},
      {"\"my.schema\".a.b", "id\n2\n"},
      {"my.schema.t", "id\n3\n"},  // unquoted: split at the first "." as before
      {"\"x.y\"", "id\n4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    DatabaseSource one("postgres", url_, "json", {c.configured});
    ASSERT_TRUE(one.Connect(Context::Background()));
    Listed got = List(one);
    ASSERT_FALSE(got.err) << got.err->message();
    EXPECT_EQ(got.Names(), std::vector<std::string>{c.configured + ".json"});
    EXPECT_EQ(got.items[0].Size, 500);
    DatabaseSource csv("postgres", url_, "csv", {c.configured});
    ASSERT_TRUE(csv.Connect(Context::Background()));
    EXPECT_EQ(Read(csv, c.configured + ".csv"), c.want);
  }

  DatabaseSource bad("postgres", url_, "csv", {"\"my.schema.t"});
  ASSERT_TRUE(bad.Connect(Context::Background()));
  Listed b = List(bad);
  ASSERT_TRUE(b.err);
  EXPECT_EQ(b.err->message(), "invalid table name \"my.schema.t: a double quote is not closed");
  EXPECT_TRUE(b.items.empty());
}

// Every row is exported once: partitions are the tables listed (their
// partitioned parents, at every level, hold no rows of their own), and a
// table that others inherit from is read without their rows. A table named
// in the configuration is read whole, as before.
TEST_F(PostgresSourceTest, PartitionedAndInheritedRowsAreExportedOnce) {
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE TABLE meas (y int, k int, v text) PARTITION BY RANGE (y);
    CREATE TABLE meas_2023 PARTITION OF meas FOR VALUES FROM (2023) TO (2024);
    CREATE TABLE meas_2024 PARTITION OF meas FOR VALUES FROM (2024) TO (2025);
    CREATE TABLE meas_2025 PARTITION OF meas FOR VALUES FROM (2025) TO (2026) PARTITION BY LIST (k);
    CREATE TABLE meas_2025_a PARTITION OF meas_2025 FOR VALUES IN (1);
    INSERT INTO meas VALUES (2023, 0, 'a'), (2024, 0, 'b'), (2025, 1, 'c');
    CREATE TABLE parent_t (v text);
    CREATE TABLE child_t (extra int) INHERITS (parent_t);
    CREATE TABLE grandchild_t () INHERITS (child_t);
    INSERT INTO parent_t VALUES ('p');
    INSERT INTO child_t VALUES ('c', 1);
    INSERT INTO grandchild_t VALUES ('g', 2);
    CREATE SCHEMA "my.schema";
    CREATE TABLE "my.schema".kid () INHERITS (parent_t);
    INSERT INTO "my.schema".kid VALUES ('k');
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  DatabaseSource all("postgres", url_, "csv", {});
  ASSERT_TRUE(all.Connect(Context::Background()));
  Listed l = List(all);
  ASSERT_FALSE(l.err) << l.err->message();
  EXPECT_EQ(l.Names(true), (std::vector<std::string>{"\"my.schema\".kid.csv", "child_t.csv", "grandchild_t.csv",
                                                     "meas_2023.csv", "meas_2024.csv", "meas_2025_a.csv",
                                                     "parent_t.csv"}));
  for (const auto& item : l.items) EXPECT_EQ(item.Size, 500) << item.Path;  // one row each
  struct Case {
    std::string item, want;
  } cases[] = {
      {"meas_2023.csv", "y,k,v\n2023,0,a\n"},
      {"meas_2024.csv", "y,k,v\n2024,0,b\n"},
      {"meas_2025_a.csv", "y,k,v\n2025,1,c\n"},
      {"parent_t.csv", "v\np\n"},
      {"child_t.csv", "v,extra\nc,1\n"},
      {"grandchild_t.csv", "v,extra\ng,2\n"},
      {"\"my.schema\".kid.csv", "v\nk\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(all, c.item), c.want) << c.item;

  DatabaseSource named("postgres", url_, "csv", {"meas", "parent_t", "child_t"});
  ASSERT_TRUE(named.Connect(Context::Background()));
  Listed n = List(named);
  ASSERT_FALSE(n.err) << n.err->message();
  EXPECT_EQ(n.Names(), (std::vector<std::string>{"meas.csv", "parent_t.csv", "child_t.csv"}));
  EXPECT_EQ(n.items[0].Size, 1500);
  EXPECT_EQ(n.items[1].Size, 2000);
  auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines = base::Split(text, "\n");
    std::sort(lines.begin() + 1, lines.end());
    return lines;
  };
  EXPECT_EQ(sorted_lines(Read(named, "meas.csv")),
            sorted_lines("y,k,v\n2023,0,a\n2024,0,b\n2025,1,c\n"));
  EXPECT_EQ(sorted_lines(Read(named, "parent_t.csv")), sorted_lines("v\np\nc\ng\nk\n"));
  EXPECT_EQ(sorted_lines(Read(named, "child_t.csv")), sorted_lines("v,extra\nc,1\ng,2\n"));
}

// A table whose parent changes after the listing is still read once: every
// listed table is read without the rows of its children of the moment.
TEST_F(PostgresSourceTest, ATableThatChangesParentsAfterTheListingIsReadOnce) {
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE TABLE p (v text);
    CREATE TABLE leaving () INHERITS (p);
    CREATE TABLE joining (v text);
    INSERT INTO p VALUES ('p');
    INSERT INTO leaving VALUES ('l');
    INSERT INTO joining VALUES ('j');
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  DatabaseSource src("postgres", url_, "csv", {});
  ASSERT_TRUE(src.Connect(Context::Background()));
  Listed l = List(src);
  ASSERT_FALSE(l.err) << l.err->message();
  EXPECT_EQ(l.Names(true), (std::vector<std::string>{"joining.csv", "leaving.csv", "p.csv"}));
  ASSERT_TRUE(db_.Exec(Context::Background(), "ALTER TABLE joining INHERIT p; ALTER TABLE leaving NO INHERIT p"));
  EXPECT_EQ(Read(src, "p.csv"), "v\np\n");
  EXPECT_EQ(Read(src, "leaving.csv"), "v\nl\n");
  EXPECT_EQ(Read(src, "joining.csv"), "v\nj\n");
}

// The listing and every read of one job see the database at one moment:
// orders and their items committed together after the listing are in
// neither export, rows deleted are in both, and each export holds the rows
// its listing counted; the next job sees the new moment.
TEST_F(PostgresSourceTest, TheTablesOfOneJobAreReadAtOneMoment) {
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE TABLE orders (id int PRIMARY KEY);
    CREATE TABLE items (order_id int REFERENCES orders ON DELETE CASCADE, n int);
    INSERT INTO orders VALUES (1), (2);
    INSERT INTO items VALUES (1, 1), (2, 1), (2, 2);
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  DatabaseSource src("postgres", url_, "csv", {});
  ASSERT_TRUE(src.Connect(Context::Background()));
  Listed l = List(src);
  ASSERT_FALSE(l.err) << l.err->message();
  ASSERT_TRUE(db_.Exec(Context::Background(),
                       "BEGIN; INSERT INTO orders VALUES (3); INSERT INTO items VALUES (3, 1); COMMIT;"
                       "DELETE FROM orders WHERE id = 1"));
  EXPECT_EQ(Read(src, "items.csv"), "order_id,n\n1,1\n2,1\n2,2\n");
  EXPECT_EQ(Read(src, "orders.csv"), "id\n1\n2\n");

  DatabaseSource next("postgres", url_, "csv", {"orders"});
  ASSERT_TRUE(next.Connect(Context::Background()));
  EXPECT_EQ(Read(next, "orders.csv"), "id\n2\n3\n");
}

// A table emptied or rewritten after the job's moment reads empty in it:
// such a table fails rather than export no rows; VACUUM FULL and CLUSTER
// replace the storage too but keep the rows in view.
TEST_F(PostgresSourceTest, ATableEmptiedOrRewrittenAfterTheJobsMomentFails) {
  ASSERT_TRUE(db_.Exec(Context::Background(),
                       "CREATE TABLE cut (v int); CREATE TABLE typed (v int); CREATE TABLE packed (v int PRIMARY KEY);"
                       "CREATE TABLE sorted (v int PRIMARY KEY); CREATE TABLE empty (v int);"
                       "INSERT INTO cut VALUES (1); INSERT INTO typed VALUES (1); INSERT INTO packed VALUES (1);"
                       "INSERT INTO sorted VALUES (1)"));
  DatabaseSource src("postgres", url_, "csv", {});
  ASSERT_TRUE(src.Connect(Context::Background()));
  Listed l = List(src);
  ASSERT_FALSE(l.err) << l.err->message();
  for (const char* change : {"TRUNCATE cut", "INSERT INTO cut VALUES (2)",
                             "ALTER TABLE typed ALTER COLUMN v TYPE bigint", "VACUUM FULL packed",
                             "CLUSTER sorted USING sorted_pkey", "TRUNCATE empty"}) {
    auto done = db_.Exec(Context::Background(), change);
    ASSERT_TRUE(done) << change << ": " << done.error().message();
  }
  const std::string replaced =
      ": it was emptied or rewritten (TRUNCATE, ALTER TABLE) after the job's snapshot of the database was taken, so "
      "the snapshot shows it empty: run the job again";
  struct Case {
    std::string table, csv;
  } cases[] = {
      {"cut", "ERROR: failed to query table cut" + replaced},
      {"typed", "ERROR: failed to query table typed" + replaced},
      {"packed", "v\n1\n"},
      {"sorted", "v\n1\n"},
      // Empty at the job's moment too, but an empty read whose storage was
      // replaced cannot tell that from one emptied.
      {"empty", "ERROR: failed to query table empty" + replaced},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(src, c.table + ".csv"), c.csv) << c.table;
}

// Reads in parallel while orders and their items are committed together
// without a pause: every item's order is in the orders export, and each
// table holds the rows its listing counted.
TEST_F(PostgresSourceTest, ParallelReadsUnderConcurrentWritesAgree) {
  ASSERT_TRUE(db_.Exec(Context::Background(),
                       "CREATE TABLE orders (id int PRIMARY KEY); CREATE TABLE items (order_id int, n int);"
                       "INSERT INTO orders SELECT g FROM generate_series(1, 200) g;"
                       "INSERT INTO items SELECT g, 1 FROM generate_series(1, 200) g;"));
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<int> committed{0};
  std::string write_error;  // read once the writer has ended
  std::jthread writer([&] {
    for (int id = 201; !stop; ++id) {
      auto w = db_.Exec(Context::Background(), fmt::format("BEGIN; INSERT INTO orders VALUES ({0});"
                                                           "INSERT INTO items VALUES ({0}, 1), ({0}, 2); COMMIT",
                                                           id));
      if (!w) {
        write_error = w.error().message();
        failed = true;
        return;
      }
      ++committed;
    }
  });
  DatabaseSource src("postgres", url_, "csv", {});
  ASSERT_TRUE(src.Connect(Context::Background()));
  Listed l = List(src);
  ASSERT_FALSE(l.err) << l.err->message();
  // Writes go on after the job's moment.
  const int at_listing = committed;
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return committed >= at_listing + 5 || failed; }));
  std::string orders_csv, items_csv;
  {
    std::jthread a([&] { orders_csv = Read(src, "orders.csv"); });
    std::jthread b([&] { items_csv = Read(src, "items.csv"); });
  }
  stop = true;
  writer.join();
  ASSERT_FALSE(failed) << write_error;
  std::set<std::string> orders;
  for (const auto& line : base::Split(orders_csv, "\n")) {
    if (!line.empty() && line != "id") orders.insert(line);
  }
  std::size_t items = 0;
  for (const auto& line : base::Split(items_csv, "\n")) {
    if (line.empty() || line == "order_id,n") continue;
    ++items;
    EXPECT_TRUE(orders.contains(line.substr(0, line.find(',')))) << line;
  }
  for (const auto& item : l.items) {
    std::size_t rows = item.Path == "orders.csv" ? orders.size() : items;
    EXPECT_EQ(static_cast<std::int64_t>(rows) * 500, item.Size) << item.Path;
  }
  EXPECT_GE(orders.size(), 200u);
}

// The rows of a foreign table that is a partition, or that inherits from a
// table, belong to its parent, which is read without them: the foreign
// table is listed beside the other partitions and children and exported as
// itself. A foreign table of its own stays unlisted.
TEST_F(PostgresSourceTest, ForeignPartitionsAndChildrenAreExportedAsThemselves) {
  // The server reads the file itself, as its own user.
  const std::string file = "/tmp/" + name_ + "_fdw.csv";
  {
    std::ofstream out(file);
    out << "4,d\n";
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{file};
  const std::string options = "SERVER files OPTIONS (filename '" + file + "', format 'csv')";
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE EXTENSION file_fdw;
    CREATE SERVER files FOREIGN DATA WRAPPER file_fdw;
    CREATE TABLE meas (id int, v text) PARTITION BY RANGE (id);
    CREATE TABLE meas_low PARTITION OF meas FOR VALUES FROM (0) TO (3);
    INSERT INTO meas_low VALUES (1, 'a');
    CREATE TABLE parent_t (id int, v text);
    INSERT INTO parent_t VALUES (10, 'p');
  )sql" "CREATE FOREIGN TABLE meas_high PARTITION OF meas FOR VALUES FROM (3) TO (10) " +
                                                options + ";" +
                                                "CREATE FOREIGN TABLE child_f () INHERITS (parent_t) " + options + ";" +
                                                "CREATE FOREIGN TABLE alone_f (id int, v text) " + options + ";");
  ASSERT_TRUE(r) << r.error().message();
  DatabaseSource all("postgres", url_, "csv", {});
  ASSERT_TRUE(all.Connect(Context::Background()));
  Listed l = List(all);
  ASSERT_FALSE(l.err) << l.err->message();
  EXPECT_EQ(l.Names(true),
            (std::vector<std::string>{"child_f.csv", "meas_high.csv", "meas_low.csv", "parent_t.csv"}));
  struct Case {
    std::string item, want;
  } cases[] = {
      {"meas_low.csv", "id,v\n1,a\n"},
      {"meas_high.csv", "id,v\n4,d\n"},
      {"parent_t.csv", "id,v\n10,p\n"},
      {"child_f.csv", "id,v\n4,d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(all, c.item), c.want) << c.item;
}

// A SQL_ASCII database's bytes are exported as stored, as psql's copy takes
// them; JSON, which cannot hold bytes that are not UTF-8, writes those as
// bytea's hex text. A client encoding that the connection text names is the
// one the values come in.
TEST_F(PostgresSourceTest, BytesOfASQLASCIIDatabaseAndTheConnectionTextsEncoding) {
  const std::string ascii = name_ + "_ascii";
  (void)admin_.Exec(Context::Background(), "DROP DATABASE IF EXISTS " + ascii);
  ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE DATABASE " + ascii +
                                                     " ENCODING 'SQL_ASCII' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'"));
  struct Drop {
    sql::DB& db;
    std::string name;
    ~Drop() { (void)db.Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
  } drop{admin_, ascii};
  std::string ascii_url = url_;
  ascii_url.replace(ascii_url.find("/" + name_ + "?") + 1, name_.size(), ascii);
  {
    auto db = sql::DB::Open(Context::Background(), "postgres", ascii_url + "&client_encoding=SQL_ASCII");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Exec(Context::Background(),
                         "CREATE TABLE t (id int, v text); INSERT INTO t VALUES (1, E'caf\\xe9'), (2, E'Zo\\xc3\\xab')"));
    (void)db->Close();
  }
  DatabaseSource csv("postgres", ascii_url, "csv", {});
  ASSERT_TRUE(csv.Connect(Context::Background()));
  Listed l = List(csv);
  ASSERT_FALSE(l.err) << l.err->message();
  EXPECT_EQ(Read(csv, "t.csv"), "id,v\n1,caf\xe9\n2,Zo\xc3\xab\n");
  DatabaseSource json("postgres", ascii_url, "json", {"t"});
  ASSERT_TRUE(json.Connect(Context::Background()));
  std::string text = Read(json, "t.json");
  EXPECT_NE(text.find(R"("v": "\\x636166e9")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"v\": \"Zo\xc3\xab\""), std::string::npos) << text;

  // A UTF8 database read in the encoding the connection text names.
  ASSERT_TRUE(db_.Exec(Context::Background(), "CREATE TABLE l (v text); INSERT INTO l VALUES ('café')"));
  DatabaseSource latin1("postgres", url_ + "&client_encoding=LATIN1", "csv", {"l"});
  ASSERT_TRUE(latin1.Connect(Context::Background()));
  EXPECT_EQ(Read(latin1, "l.csv"), "v\ncaf\xe9\n");
}

// A table whose own name ends in the other format's suffix is that table,
// not the one named without it.
TEST_F(PostgresSourceTest, TableNamesEndingInAFormatsSuffix) {
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE TABLE report (v text);
    INSERT INTO report VALUES ('plain');
    CREATE TABLE "report.json" (v text);
    INSERT INTO "report.json" VALUES ('dotted json');
    CREATE TABLE "report.csv" (v text);
    INSERT INTO "report.csv" VALUES ('dotted csv');
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  struct Case {
    std::string format, item, want;
  } cases[] = {
      {"csv", "public.report.json.csv", "v\ndotted json\n"},
      {"csv", "public.report.csv.csv", "v\ndotted csv\n"},
      {"csv", "report.csv", "v\nplain\n"},
      {"json", "public.report.csv.json", "[\n{\n  \"v\": \"dotted csv\"\n}\n]\n"},
      {"json", "public.report.json.json", "[\n{\n  \"v\": \"dotted json\"\n}\n]\n"},
      {"json", "report.json", "[\n{\n  \"v\": \"plain\"\n}\n]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.item);
    DatabaseSource src("postgres", url_, c.format, {});
    ASSERT_TRUE(src.Connect(Context::Background()));
    auto names = List(src).Names();
    EXPECT_NE(std::find(names.begin(), names.end(), c.item), names.end());
    EXPECT_EQ(Read(src, c.item), c.want);
  }
}

// An instant in a zone's local mean time (New York's -04:56:02 before 1883)
// has an offset of seconds, which RFC 3339 cannot write: it is written in
// UTC, so it stays the same instant.
TEST_F(PostgresSourceTest, OffsetsWithSecondsAreWrittenInUTC) {
  orvane::testing::ProcessZone zone("America/New_York");
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE TABLE t (id int, at timestamptz);
    INSERT INTO t VALUES (1, '1880-06-01 12:00:00.25+00'), (2, '2024-06-01 12:00:00+00');
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  DatabaseSource csv("postgres", url_, "csv", {"t"});
  ASSERT_TRUE(csv.Connect(Context::Background()));
  EXPECT_EQ(Read(csv, "t.csv"), "id,at\n1,1880-06-01T12:00:00.25Z\n2,2024-06-01T08:00:00-04:00\n");
  DatabaseSource json("postgres", url_, "json", {"t"});
  ASSERT_TRUE(json.Connect(Context::Background()));
  std::string text = Read(json, "t.json");
  EXPECT_NE(text.find(R"("at": "1880-06-01T12:00:00.25Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("at": "2024-06-01T08:00:00-04:00")"), std::string::npos) << text;
}

// A timestamp without zone and a date keep their digits, a timestamptz is its
// instant, whatever zone the server's sessions start in (the database's
// TimeZone) and whatever zone the process runs in.
TEST_F(PostgresSourceTest, WallTimesAndInstantsWhateverTheZones) {
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE TABLE tsx (id int, ts timestamp, tz timestamptz, d date);
    INSERT INTO tsx VALUES (1, '2024-03-31 02:30:00', '1970-01-02 00:00:00+00', '2024-03-31'),
                           (2, '1000-01-01 00:00:00.5', '2024-03-31 01:30:00+00', '1000-01-01');
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  struct Case {
    std::string process_zone, csv;
  } cases[] = {
      {"UTC",
       "id,ts,tz,d\n1,2024-03-31T02:30:00Z,1970-01-02T00:00:00Z,2024-03-31T00:00:00Z\n"
       "2,1000-01-01T00:00:00.5Z,2024-03-31T01:30:00Z,1000-01-01T00:00:00Z\n"},
      {"Europe/Berlin",
       "id,ts,tz,d\n1,2024-03-31T02:30:00Z,1970-01-02T01:00:00+01:00,2024-03-31T00:00:00Z\n"
       "2,1000-01-01T00:00:00.5Z,2024-03-31T03:30:00+02:00,1000-01-01T00:00:00Z\n"},
  };
  for (const char* server_zone : {"UTC", "Asia/Tokyo"}) {
    ASSERT_TRUE(admin_.Exec(Context::Background(), "ALTER DATABASE " + name_ + " SET TimeZone = '" + server_zone + "'"));
    auto session = sql::DB::Open(Context::Background(), "postgres", url_);
    ASSERT_TRUE(session) << session.error().message();
    std::string session_zone;
    ASSERT_TRUE(session->QueryRow(Context::Background(), "SHOW TimeZone").Scan(session_zone));
    EXPECT_EQ(session_zone, server_zone);
    (void)session->Close();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("server ") + server_zone + ", process " + c.process_zone);
      orvane::testing::ProcessZone zone(c.process_zone);
      DatabaseSource csv("postgres", url_, "csv", {"tsx"});
      ASSERT_TRUE(csv.Connect(Context::Background()));
      EXPECT_EQ(Read(csv, "tsx.csv"), c.csv);
    }
  }
}

// An instant whose local year is past 9999 (the last half hour of 9999 in
// Tokyo) is written in UTC, the same in CSV and JSON; neither export fails.
TEST_F(PostgresSourceTest, InstantsAtTheEndOfTheCalendar) {
  orvane::testing::ProcessZone zone("Asia/Tokyo");
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE TABLE t (id int, at timestamptz);
    INSERT INTO t VALUES (1, '9999-12-31 23:30:00+00'), (2, '9999-12-31 14:59:59.5+00'), (3, '0001-01-01 00:00:00+00');
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  DatabaseSource csv("postgres", url_, "csv", {"t"});
  ASSERT_TRUE(csv.Connect(Context::Background()));
  EXPECT_EQ(Read(csv, "t.csv"),
            "id,at\n1,9999-12-31T23:30:00Z\n2,9999-12-31T23:59:59.5+09:00\n3,0001-01-01T00:00:00Z\n");
  DatabaseSource json("postgres", url_, "json", {"t"});
  ASSERT_TRUE(json.Connect(Context::Background()));
  EXPECT_EQ(Read(json, "t.json"),
            "[\n{\n  \"at\": \"9999-12-31T23:30:00Z\",\n  \"id\": 1\n}\n,\n"
            "{\n  \"at\": \"9999-12-31T23:59:59.5+09:00\",\n  \"id\": 2\n}\n,\n"
            "{\n  \"at\": \"0001-01-01T00:00:00Z\",\n  \"id\": 3\n}\n]\n");
}

// A reader that a row-level security policy shows part of a table, or that
// may read some of its columns, fails the table with the server's reason
// rather than export what it sees; the owner (unless the policy is forced
// on it), a role that bypasses the policies and a reader of the whole table
// export every row.
TEST_F(PostgresSourceTest, RowsAndColumnsTheReaderMayNotSeeFailTheTable) {
  const std::string reader = "orvane_rls_" + std::to_string(::getpid());
  const std::string bypass = reader + "_by";
  for (const auto& role : {reader, bypass}) (void)admin_.Exec(Context::Background(), "DROP ROLE IF EXISTS " + role);
  base::ScopeExit drop([&] {
    for (const auto& role : {reader, bypass}) {
      (void)db_.Exec(Context::Background(), "DROP OWNED BY " + role);
      (void)admin_.Exec(Context::Background(), "DROP ROLE IF EXISTS " + role);
    }
  });
  auto r = db_.Exec(Context::Background(),
                    "CREATE ROLE " + reader + " LOGIN PASSWORD 'pw1';"
                    "CREATE ROLE " + bypass + " LOGIN BYPASSRLS PASSWORD 'pw2';"
                    "CREATE TABLE docs (id int, owner text);"
                    "INSERT INTO docs VALUES (1, '" + reader + "'), (2, 'someone');"
                    "ALTER TABLE docs ENABLE ROW LEVEL SECURITY;"
                    "CREATE POLICY own ON docs USING (owner = current_user);"
                    "CREATE TABLE mine (id int);"
                    "CREATE TABLE forced (id int);"
                    "INSERT INTO mine VALUES (1);"
                    "INSERT INTO forced VALUES (1);"
                    "ALTER TABLE mine ENABLE ROW LEVEL SECURITY;"
                    "ALTER TABLE forced ENABLE ROW LEVEL SECURITY, FORCE ROW LEVEL SECURITY;"
                    "CREATE POLICY none ON mine USING (false);"
                    "CREATE POLICY none ON forced USING (false);"
                    "ALTER TABLE mine OWNER TO " + reader + ";"
                    "ALTER TABLE forced OWNER TO " + reader + ";"
                    "CREATE TABLE cols (id int, name text);"
                    "INSERT INTO cols VALUES (1, 'a');"
                    "CREATE TABLE open (id int);"
                    "INSERT INTO open VALUES (1), (2);"
                    "GRANT SELECT ON docs, open TO " + reader + ", " + bypass + ";"
                    "GRANT SELECT (id) ON cols TO " + reader + ";");
  ASSERT_TRUE(r) << r.error().message();
  const std::string rls = "ERROR: query would be affected by row-level security policy for table ";
  struct Case {
    std::string url, table, listing_error, csv;
  } cases[] = {
      {URL(reader, "pw1", name_), "docs",
       "failed to get row count for table docs: " + rls + "\"docs\" (SQLSTATE 42501)",
       "ERROR: failed to query table docs: " + rls + "\"docs\" (SQLSTATE 42501)"},
      {URL(reader, "pw1", name_), "cols",
       "",  // a count needs only one column
       "ERROR: failed to query table cols: ERROR: permission denied for table cols (SQLSTATE 42501)"},
      {URL(reader, "pw1", name_), "open", "", "id\n1\n2\n"},
      {URL(bypass, "pw2", name_), "docs", "", "id,owner\n1," + reader + "\n2,someone\n"},
      {url_, "docs", "", "id,owner\n1," + reader + "\n2,someone\n"},  // a superuser
      {URL(reader, "pw1", name_), "mine", "", "id\n1\n"},  // the owner
      // A policy forced on the owner holds for the owner too.
      {URL(reader, "pw1", name_), "forced",
       "failed to get row count for table forced: " + rls + "\"forced\" (SQLSTATE 42501)",
       "ERROR: failed to query table forced: " + rls + "\"forced\" (SQLSTATE 42501)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(11, c.url.find(':', 11) - 11) + " reads " + c.table);
    DatabaseSource src("postgres", c.url, "csv", {c.table});
    ASSERT_TRUE(src.Connect(Context::Background()));
    Listed l = List(src);
    EXPECT_EQ(l.err ? l.err->message() : "", c.listing_error);
    EXPECT_EQ(Read(src, c.table + ".csv"), c.csv);
  }
}

// Instants are written alike whatever zone the database gives its sessions:
// a scalar at the process's offset (in UTC where that offset has seconds or
// the year passes 9999), and those inside the server's own text (ranges,
// arrays, years past 9999) in UTC.
TEST_F(PostgresSourceTest, InstantsDoNotDependOnTheDatabasesZone) {
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE TABLE z (id int, at timestamptz, r tstzrange, a timestamptz[]);
    INSERT INTO z VALUES
      (1, '0001-01-01 00:00+00', tstzrange('2024-01-01 00:00+00', '2024-06-01 00:00+00'),
       ARRAY['2024-01-01 00:00+00'::timestamptz, NULL]),
      (2, '99999-12-31 00:00+00', NULL, NULL),
      (3, '2024-11-03 05:30+00', '[2024-11-03 05:30+00,)', '{}');
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  struct Case {
    std::string process_zone, csv;
  } cases[] = {
      {"UTC",
       "id,at,r,a\n"
       "1,0001-01-01T00:00:00Z,\"[\"\"2024-01-01 00:00:00+00\"\",\"\"2024-06-01 00:00:00+00\"\")\",\"{\"\"2024-01-01 "
       "00:00:00+00\"\",NULL}\"\n"
       "2,99999-12-31 00:00:00+00,,\n"
       "3,2024-11-03T05:30:00Z,\"[\"\"2024-11-03 05:30:00+00\"\",)\",{}\n"},
      {"Asia/Kathmandu",
       "id,at,r,a\n"
       "1,0001-01-01T00:00:00Z,\"[\"\"2024-01-01 00:00:00+00\"\",\"\"2024-06-01 00:00:00+00\"\")\",\"{\"\"2024-01-01 "
       "00:00:00+00\"\",NULL}\"\n"
       "2,99999-12-31 00:00:00+00,,\n"
       "3,2024-11-03T11:15:00+05:45,\"[\"\"2024-11-03 05:30:00+00\"\",)\",{}\n"},
  };
  for (const char* database_zone : {"America/Caracas", "Asia/Kathmandu", "UTC"}) {
    ASSERT_TRUE(admin_.Exec(Context::Background(),
                            "ALTER DATABASE " + name_ + " SET TimeZone = '" + database_zone + "'"));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("database ") + database_zone + ", process " + c.process_zone);
      orvane::testing::ProcessZone zone(c.process_zone);
      DatabaseSource csv("postgres", url_, "csv", {"z"});
      ASSERT_TRUE(csv.Connect(Context::Background()));
      EXPECT_EQ(Read(csv, "z.csv"), c.csv);
    }
  }
}

// Reads an export back with Python's csv or json module and compares each
// value with what the source holds; "ok" when nothing was lost.
std::string CheckWithPython(const std::string& format, const std::string& exported, const nlohmann::json& expected) {
  orvane::testing::TempDir dir;
  auto file = dir / ("export." + format);
  auto want = dir / "expected.json";
  orvane::testing::WriteFile(file, exported);
  orvane::testing::WriteFile(want, expected.dump());
  platform::process::Spec spec;
  spec.path = "/usr/bin/python3";
  spec.args = {ORVANE_SOURCE_DIR "/pkg/sources/testdata/check_export.py", format, file.string(), want.string()};
  spec.combine_output = true;
  auto r = platform::process::Run(Context::Background(), spec);
  return r.out;
}

TEST_F(PostgresSourceTest, ExportsKeepEveryValue) {
  orvane::testing::ProcessZone zone("UTC");
  auto r = db_.Exec(Context::Background(), R"sql(
    CREATE TABLE v (id int, d double precision, r real, at timestamptz, b bytea);
    INSERT INTO v VALUES
      (1, 0.1234567890123, 3.1415927, '2026-06-30 21:59:59.123456+00', '\xdeadbeef'),
      (2, 1e-10, 1.5, '2026-06-30 21:59:59+00', 'plain'),
      (3, 1.5, 0.1, '2026-06-30 21:59:59.5+02', '\x00e282ac'),
      (4, 'NaN', 'Infinity', NULL, '\x'),
      (5, 'Infinity', '-Infinity', NULL, NULL),
      (6, '-Infinity', 'NaN', NULL, NULL),
      (7, 1e300, -2.5e-30, NULL, NULL);
  )sql");
  ASSERT_TRUE(r) << r.error().message();
  nlohmann::json expected = {
      {"types", {{"d", "f64"}, {"r", "f32"}, {"at", "time"}, {"b", "bytes"}}},
      {"rows",
       {{{"d", "0.1234567890123"}, {"r", "3.1415927"}, {"at", "2026-06-30T21:59:59.123456+00:00"}, {"b", "deadbeef"}},
        {{"d", "1e-10"}, {"r", "1.5"}, {"at", "2026-06-30T21:59:59+00:00"}, {"b", "706c61696e"}},
        {{"d", "1.5"}, {"r", "0.1"}, {"at", "2026-06-30T19:59:59.5+00:00"}, {"b", "00e282ac"}},
        {{"d", "NaN"}, {"r", "Infinity"}, {"at", nullptr}, {"b", ""}},
        {{"d", "Infinity"}, {"r", "-Infinity"}, {"at", nullptr}, {"b", nullptr}},
        {{"d", "-Infinity"}, {"r", "NaN"}, {"at", nullptr}, {"b", nullptr}},
        {{"d", "1e300"}, {"r", "-2.5e-30"}, {"at", nullptr}, {"b", nullptr}}}}};

  DatabaseSource csv("postgres", url_, "csv", {"v"});
  ASSERT_TRUE(csv.Connect(Context::Background()));
  std::string text = Read(csv, "v.csv");
  // Six decimals where they are exact, the shortest exact text elsewhere; a
  // fraction of a second only where there is one.
  EXPECT_NE(text.find("\n1,0.1234567890123,3.1415927,2026-06-30T21:59:59.123456Z,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n2,1e-10,1.500000,2026-06-30T21:59:59Z,plain\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n3,1.500000,0.100000,2026-06-30T19:59:59.5Z,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n4,NaN,+Inf,,\n"), std::string::npos) << text;
  EXPECT_EQ(CheckWithPython("csv", text, expected), "ok\n");

  DatabaseSource json("postgres", url_, "json", {"v"});
  ASSERT_TRUE(json.Connect(Context::Background()));
  text = Read(json, "v.json");
  EXPECT_NE(text.find(R"("b": "\\xdeadbeef")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("d": "NaN")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("r": "-Infinity")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("b": "\u0000€")"), std::string::npos) << text;  // valid UTF-8 stays text
  EXPECT_EQ(CheckWithPython("json", text, expected), "ok\n");
}

class MySQLSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_DB_SERVER(my, MYSQL);
    cfg_.host = my.host;
    cfg_.port = std::stoi(my.port);
    cfg_.user = my.user;
    cfg_.password = my.password;
    auto admin = sql::DB::Open(Context::Background(), sql::NewMySQLConnector(cfg_));
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = *admin;
    name_ = "orvane_dbsrc_" + std::to_string(::getpid());
    (void)admin_.Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name_);
    ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE DATABASE " + name_));
    cfg_.database = name_;
    // The connection the factory builds from a record's fields.
    cfg_.parse_time = true;
    cfg_.local_time = true;
  }
  void TearDown() override {
    if (admin_.IsOpen()) {
      (void)admin_.Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name_);
      (void)admin_.Close();
    }
  }

  // The table exported alone in the format, as a job would.
  std::string Export(const std::string& format, const std::string& table) {
    DatabaseSource src("mysql", sql::NewMySQLConnector(cfg_), format, {table});
    if (auto c = src.Connect(Context::Background()); !c) {
      ADD_FAILURE() << c.error().message();
      return {};
    }
    return Read(src, table + "." + format);
  }

  sql::MySQLConfig cfg_;
  sql::DB admin_;
  std::string name_;
};

TEST_F(MySQLSourceTest, TypesNamesAndBothConnectionForms) {
  orvane::testing::ProcessZone zone("Europe/Berlin");
  auto db = sql::DB::Open(Context::Background(), sql::NewMySQLConnector(cfg_));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context::Background(), "SET SESSION sql_mode = ''"));
  ASSERT_TRUE(db->Exec(Context::Background(),
                       "CREATE TABLE t (id BIGINT UNSIGNED, f FLOAT, d DECIMAL(10,3), b VARBINARY(4), "
                       "at DATETIME, zero DATETIME, note VARCHAR(20))"));
  ASSERT_TRUE(db->Exec(Context::Background(),
                       "INSERT INTO t VALUES (18446744073709551615, 1.5, -12.345, x'616263', "
                       "'2024-07-01 12:00:00', '0000-00-00 00:00:00', 'a\"b'), (0, NULL, NULL, NULL, NULL, NULL, '')"));
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE `we``ird` (v INT)"));
  ASSERT_TRUE(db->Exec(Context::Background(), "INSERT INTO `we``ird` VALUES (5)"));
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE `a.b` (v INT)"));
  (void)db->Close();

  DatabaseSource src("mysql", sql::NewMySQLConnector(cfg_), "csv", {});
  EXPECT_EQ(src.GetType(), "Database(mysql)");
  ASSERT_TRUE(src.Connect(Context::Background()));
  Listed l = List(src);
  ASSERT_FALSE(l.err) << l.err->message();
  EXPECT_EQ(l.Names(true), (std::vector<std::string>{name_ + ".a.b.csv", "t.csv", "we`ird.csv"}));
  std::string csv =
      "id,f,d,b,at,zero,note\n"
      "18446744073709551615,1.500000,-12.345,abc,2024-07-01T12:00:00Z,0000-00-00 00:00:00,\"a\"\"b\"\n"
      "0,,,,,,\n";
  EXPECT_EQ(Read(src, "t.csv"), csv);
  EXPECT_EQ(Read(src, "we`ird.csv"), "v\n5\n");
  EXPECT_EQ(Read(src, name_ + ".a.b.csv"), "v\n");

  // The connection text form reads the same.
  std::string dsn = cfg_.user + ":" + cfg_.password + "@tcp(" + cfg_.host + ":" + std::to_string(cfg_.port) + ")/" +
                    name_ + "?parseTime=true&loc=Local";
  DatabaseSource text("mysql", dsn, "json", {"t"});
  ASSERT_TRUE(text.Connect(Context::Background()));
  EXPECT_EQ(Read(text, "t.json"), R"([
{
  "at": "2024-07-01T12:00:00Z",
  "b": "abc",
  "d": "-12.345",
  "f": 1.5,
  "id": 18446744073709551615,
  "note": "a\"b",
  "zero": "0000-00-00 00:00:00"
}
,
{
  "at": null,
  "b": null,
  "d": null,
  "f": null,
  "id": 0,
  "note": "",
  "zero": null
}
]
)");

  sql::MySQLConfig wrong = cfg_;
  wrong.password = "not-the-password";
  DatabaseSource denied("mysql", sql::NewMySQLConnector(wrong), "csv", {});
  auto st = denied.Connect(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to connect to database: Error 1045 (28000): Access denied"))
      << st.error().message();
  EXPECT_EQ(st.error().message().find("not-the-password"), std::string::npos);
}

// A database whose name holds ".", with a table whose name holds one too.
TEST_F(MySQLSourceTest, NamesHoldingDotsAreListedAndReadAsThemselves) {
  const std::string dotted = name_ + ".d";
  ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE DATABASE `" + dotted + "`"));
  struct Drop {
    sql::DB& db;
    std::string name;
    ~Drop() { (void)db.Exec(Context::Background(), "DROP DATABASE IF EXISTS `" + name + "`"); }
  } drop{admin_, dotted};
  ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE TABLE `" + dotted + "`.`a.b` (v INT)"));
  ASSERT_TRUE(admin_.Exec(Context::Background(), "INSERT INTO `" + dotted + "`.`a.b` VALUES (1), (2)"));
  ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE TABLE `" + dotted + "`.t (v INT)"));
  ASSERT_TRUE(admin_.Exec(Context::Background(), "INSERT INTO `" + dotted + "`.t VALUES (3)"));
  sql::MySQLConfig cfg = cfg_;
  cfg.database = dotted;
  DatabaseSource src("mysql", sql::NewMySQLConnector(cfg), "csv", {});
  ASSERT_TRUE(src.Connect(Context::Background()));
  Listed l = List(src);
  ASSERT_FALSE(l.err) << l.err->message();
  const std::string item = "\"" + dotted + "\".a.b.csv";
  EXPECT_EQ(l.Names(true), (std::vector<std::string>{item, "t.csv"}));
  EXPECT_EQ(Read(src, item), "v\n1\n2\n");
  EXPECT_EQ(Read(src, "t.csv"), "v\n3\n");

  // Named in the configuration: the table alone, or with its database.
  for (const std::string& configured : {std::string("\"a.b\""), "\"" + dotted + "\".\"a.b\""}) {
    SCOPED_TRACE(configured);
    DatabaseSource one("mysql", sql::NewMySQLConnector(cfg), "csv", {configured});
    ASSERT_TRUE(one.Connect(Context::Background()));
    Listed got = List(one);
    ASSERT_FALSE(got.err) << got.err->message();
    EXPECT_EQ(got.Names(), std::vector<std::string>{configured + ".csv"});
    EXPECT_EQ(Read(one, configured + ".csv"), "v\n1\n2\n");
  }
}

TEST_F(MySQLSourceTest, ExportsKeepEveryValue) {
  orvane::testing::ProcessZone zone("UTC");
  auto db = sql::DB::Open(Context::Background(), sql::NewMySQLConnector(cfg_));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context::Background(),
                       "CREATE TABLE v (id INT, d DOUBLE, f FLOAT, at DATETIME(6), b BLOB, bits BIT(8))"));
  ASSERT_TRUE(db->Exec(Context::Background(),
                       "INSERT INTO v VALUES (1, 0.1234567890123, 1e-7, '2026-06-30 21:59:59.123456', "
                       "x'deadbeef', b'10100101'), (2, 1e-10, 1.5, '2026-06-30 21:59:59', 'plain', b'01000001')"));
  (void)db->Close();
  nlohmann::json expected = {
      {"types", {{"d", "f64"}, {"f", "f32"}, {"at", "time"}, {"b", "bytes"}, {"bits", "bytes"}}},
      {"rows",
       {{{"d", "0.1234567890123"}, {"f", "1e-7"}, {"at", "2026-06-30T21:59:59.123456+00:00"}, {"b", "deadbeef"},
         {"bits", "a5"}},
        {{"d", "1e-10"}, {"f", "1.5"}, {"at", "2026-06-30T21:59:59+00:00"}, {"b", "706c61696e"}, {"bits", "41"}}}}};

  std::string text = Export("csv", "v");
  EXPECT_NE(text.find("\n1,0.1234567890123,1e-07,2026-06-30T21:59:59.123456Z,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n2,1e-10,1.500000,2026-06-30T21:59:59Z,plain,A\n"), std::string::npos) << text;
  EXPECT_EQ(CheckWithPython("csv", text, expected), "ok\n");

  text = Export("json", "v");
  EXPECT_NE(text.find(R"("b": "\\xdeadbeef")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("bits": "\\xa5")"), std::string::npos) << text;
  EXPECT_EQ(CheckWithPython("json", text, expected), "ok\n");
}

// SELECT * leaves INVISIBLE columns out; the export names every column, in
// the table's order, for tables and views alike.
TEST_F(MySQLSourceTest, InvisibleColumnsAreExportedInTableOrder) {
  auto db = sql::DB::Open(Context::Background(), sql::NewMySQLConnector(cfg_));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context::Background(),
                       "CREATE TABLE inv (id INT, `hid``den` INT INVISIBLE, v VARCHAR(5), f FLOAT INVISIBLE)"));
  ASSERT_TRUE(db->Exec(Context::Background(), "INSERT INTO inv (id, `hid``den`, v, f) VALUES (1, 42, 'a', 0.5)"));
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE VIEW inv_v AS SELECT `hid``den`, id FROM inv"));
  (void)db->Close();
  DatabaseSource csv("mysql", sql::NewMySQLConnector(cfg_), "csv", {"inv", "inv_v"});
  ASSERT_TRUE(csv.Connect(Context::Background()));
  EXPECT_EQ(Read(csv, "inv.csv"), "id,hid`den,v,f\n1,42,a,0.500000\n");
  EXPECT_EQ(Read(csv, "inv_v.csv"), "hid`den,id\n42,1\n");
  EXPECT_EQ(Export("json", "inv"), "[\n{\n  \"f\": 0.5,\n  \"hid`den\": 42,\n  \"id\": 1,\n  \"v\": \"a\"\n}\n]\n");
  // A table that is gone fails as before, naming it.
  EXPECT_EQ(ReadError(csv, "nosuch.csv"),
            "failed to query table nosuch: Error 1146 (42S02): Table '" + name_ + ".nosuch' doesn't exist");
}

// A user granted some columns of a table is shown only those by SHOW
// COLUMNS; the table fails with the server's reason instead of exporting
// them alone, also when the one column withheld is INVISIBLE.
TEST_F(MySQLSourceTest, ATableWithColumnsTheUserMayNotReadFails) {
  const std::string user = "orvane_cg" + std::to_string(::getpid());
  ASSERT_TRUE(admin_.Exec(Context::Background(), "DROP USER IF EXISTS '" + user + "'@'127.0.0.1'"));
  base::ScopeExit drop(
      [&] { (void)admin_.Exec(Context::Background(), "DROP USER IF EXISTS '" + user + "'@'127.0.0.1'"); });
  const std::string db = "`" + name_ + "`";
  for (std::string statement : {
           "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'pw'",
           "CREATE TABLE " + db + ".one (id INT, name TEXT, secret TEXT)",
           "CREATE TABLE " + db + ".hid (id INT, name TEXT, h INT INVISIBLE)",
           "CREATE TABLE " + db + ".every (id INT, h INT INVISIBLE)",
           "CREATE TABLE " + db + ".whole (id INT, h INT INVISIBLE)",
           "INSERT INTO " + db + ".one VALUES (1, 'a', 's')",
           "INSERT INTO " + db + ".hid (id, name, h) VALUES (1, 'a', 7)",
           "INSERT INTO " + db + ".every (id, h) VALUES (1, 7)",
           "INSERT INTO " + db + ".whole (id, h) VALUES (1, 7)",
           "GRANT SELECT (id) ON " + db + ".one TO '" + user + "'@'127.0.0.1'",
           "GRANT SELECT (id, name) ON " + db + ".hid TO '" + user + "'@'127.0.0.1'",
           "GRANT SELECT (id, h) ON " + db + ".every TO '" + user + "'@'127.0.0.1'",
           "GRANT SELECT ON " + db + ".whole TO '" + user + "'@'127.0.0.1'",
       }) {
    ASSERT_TRUE(admin_.Exec(Context::Background(), statement)) << statement;
  }
  sql::MySQLConfig cfg = cfg_;
  cfg.user = user;
  cfg.password = "pw";
  auto denied = [&](const std::string& table) {
    return "ERROR: failed to query table " + table + ": Error 1142 (42000): SELECT command denied to user '" + user +
           "'@'127.0.0.1' for table `" + name_ + "`.`" + table + "`";
  };
  struct Case {
    std::string table, csv;
  } cases[] = {
      {"one", denied("one")},
      {"hid", denied("hid")},
      {"every", "id,h\n1,7\n"},
      {"whole", "id,h\n1,7\n"},
  };
  DatabaseSource src("mysql", sql::NewMySQLConnector(cfg), "csv", {});
  ASSERT_TRUE(src.Connect(Context::Background()));
  for (const auto& c : cases) EXPECT_EQ(Read(src, c.table + ".csv"), c.csv) << c.table;
}

// The text protocol sends FLOAT with six significant digits; the export
// writes each FLOAT so that it reads back as the same 32-bit value, in its
// shortest form, and DOUBLE as before.
TEST_F(MySQLSourceTest, FloatsReadBackAsTheSame32BitValue) {
  auto db = sql::DB::Open(Context::Background(), sql::NewMySQLConnector(cfg_));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context::Background(),
                       "CREATE TABLE fl (id INT, f FLOAT, fu FLOAT UNSIGNED, f74 FLOAT(7,4), d DOUBLE)"));
  ASSERT_TRUE(db->Exec(Context::Background(),
                       "INSERT INTO fl VALUES (1, 16777216, 16777217, 1.12345, 16777216), "
                       "(2, 1.1234567, 3.4028234e38, -123.4567, 1.1234567), (3, 1.4e-45, 0.1, NULL, NULL), "
                       "(4, -2.5, NULL, 0, 0.1)"));
  (void)db->Close();
  nlohmann::json expected = {
      {"types", {{"f", "f32"}, {"fu", "f32"}, {"f74", "f32"}, {"d", "f64"}}},
      {"rows",
       {{{"f", "16777216"}, {"fu", "16777216"}, {"f74", "1.1235"}, {"d", "16777216"}},
        {{"f", "1.1234567"}, {"fu", "3.4028234e38"}, {"f74", "-123.4567"}, {"d", "1.1234567"}},
        {{"f", "1.4e-45"}, {"fu", "0.1"}, {"f74", nullptr}, {"d", nullptr}},
        {{"f", "-2.5"}, {"fu", nullptr}, {"f74", "0"}, {"d", "0.1"}}}}};
  std::string text = Export("csv", "fl");
  EXPECT_EQ(text,
            "id,f,fu,f74,d\n"
            "1,16777216.000000,16777216.000000,1.123500,16777216.000000\n"
            "2,1.1234567,340282346638528859811704183484516925440.000000,-123.456703,1.1234567\n"
            "3,1e-45,0.100000,,\n"
            "4,-2.500000,,0.000000,0.100000\n");
  EXPECT_EQ(CheckWithPython("csv", text, expected), "ok\n");
  text = Export("json", "fl");
  EXPECT_NE(text.find(R"("f": 1.1234567,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("f": 16777216,)"), std::string::npos) << text;
  EXPECT_EQ(CheckWithPython("json", text, expected), "ok\n");
}

// A TIMESTAMP exports the instant stored and a DATETIME the wall time stored,
// digit for digit, whatever zone the server starts sessions in and whatever
// zone the process runs in.
TEST_F(MySQLSourceTest, InstantsAndWallTimesWhateverTheZones) {
  ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE TABLE " + name_ + ".tsx (id INT, ts TIMESTAMP NULL, dt DATETIME)"));
  // Berlin's clocks skip 02:30 on 2024-03-31; the year 1000 is in its local
  // mean time, an offset with seconds.
  ASSERT_TRUE(admin_.Exec(Context::Background(), "INSERT INTO " + name_ + ".tsx VALUES (1, FROM_UNIXTIME(86400), "
                                                 "'2024-01-01'), (2, NULL, '2024-03-31 02:30:00'), "
                                                 "(3, NULL, '1000-01-01 00:00:00')"));
  auto json = [](const std::string& ts) {
    return "[\n{\n  \"dt\": \"2024-01-01T00:00:00Z\",\n  \"id\": 1,\n  \"ts\": \"" + ts +
           "\"\n}\n,\n{\n  \"dt\": \"2024-03-31T02:30:00Z\",\n  \"id\": 2,\n  \"ts\": null\n}\n,\n"
           "{\n  \"dt\": \"1000-01-01T00:00:00Z\",\n  \"id\": 3,\n  \"ts\": null\n}\n]\n";
  };
  struct Case {
    std::string process_zone, ts;
  } cases[] = {{"UTC", "1970-01-02T00:00:00Z"}, {"Europe/Berlin", "1970-01-02T01:00:00+01:00"}};
  for (const char* server_zone : {"+00:00", "+05:00"}) {
    orvane::testing::MySQLServerZone server(admin_, server_zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("server ") + server_zone + ", process " + c.process_zone);
      orvane::testing::ProcessZone zone(c.process_zone);
      EXPECT_EQ(Export("csv", "tsx"),
                "id,ts,dt\n1," + c.ts + ",2024-01-01T00:00:00Z\n2,,2024-03-31T02:30:00Z\n3,,1000-01-01T00:00:00Z\n");
      EXPECT_EQ(Export("json", "tsx"), json(c.ts));
    }
  }
}

// Zero dates and the zero year are written as the server writes them, and
// wall times as they are stored, also those of the process zone's local mean
// time.
TEST_F(MySQLSourceTest, ZeroDatesAndOldWallTimes) {
  orvane::testing::ProcessZone zone("America/New_York");
  auto db = sql::DB::Open(Context::Background(), sql::NewMySQLConnector(cfg_));
  ASSERT_TRUE(db);
  // The server's default mode refuses zero dates.
  ASSERT_TRUE(db->Exec(Context::Background(), "SET SESSION sql_mode = ''"));
  ASSERT_TRUE(db->Exec(Context::Background(),
                       "CREATE TABLE z (id INT, d DATE, dt DATETIME, dt3 DATETIME(3), ts TIMESTAMP NULL, y YEAR)"));
  ASSERT_TRUE(db->Exec(Context::Background(),
                       "INSERT INTO z VALUES (1, '0000-00-00', '0000-00-00 00:00:00', '0000-00-00 00:00:00', "
                       "'0000-00-00 00:00:00', 0000), (2, '2024-07-01', '1880-06-01 07:03:58', "
                       "'2024-07-01 12:00:00.5', '2024-07-01 12:00:00', 2024)"));
  (void)db->Close();
  const std::string csv =
      "id,d,dt,dt3,ts,y\n"
      "1,0000-00-00,0000-00-00 00:00:00,0000-00-00 00:00:00.000,0000-00-00 00:00:00,0000\n"
      "2,2024-07-01T00:00:00Z,1880-06-01T07:03:58Z,2024-07-01T12:00:00.5Z,2024-07-01T08:00:00-04:00,2024\n";
  const std::string json = R"([
{
  "d": "0000-00-00",
  "dt": "0000-00-00 00:00:00",
  "dt3": "0000-00-00 00:00:00.000",
  "id": 1,
  "ts": "0000-00-00 00:00:00",
  "y": "0000"
}
,
{
  "d": "2024-07-01T00:00:00Z",
  "dt": "1880-06-01T07:03:58Z",
  "dt3": "2024-07-01T12:00:00.5Z",
  "id": 2,
  "ts": "2024-07-01T08:00:00-04:00",
  "y": 2024
}
]
)";
  EXPECT_EQ(Export("csv", "z"), csv);
  EXPECT_EQ(Export("json", "z"), json);
}

// A stored connection text with loc naming a zone: the table's wall times are
// that zone's, whatever the process's own zone, and the export carries the
// instant with the zone's offset of that day.
// A connection text read as parseTime=true reads it, whatever it says: its
// TIMESTAMPs are the instants stored, as from the record's fields, not the
// server zone's digits.
TEST_F(MySQLSourceTest, ConnectionTextsWithoutParseTimeExportTheSameInstants) {
  orvane::testing::ProcessZone zone("UTC");
  ASSERT_TRUE(
      admin_.Exec(Context::Background(), "CREATE TABLE " + name_ + ".ts (id INT, at TIMESTAMP NULL, dt DATETIME)"));
  const std::string insert =
      "INSERT INTO " + name_ + ".ts VALUES (1, FROM_UNIXTIME(1730611800), '2024-11-03 01:30:00')";
  ASSERT_TRUE(admin_.Exec(Context::Background(), insert));
  const std::string want = "id,at,dt\n1,2024-11-03T05:30:00Z,2024-11-03T01:30:00Z\n";
  orvane::testing::MySQLServerZone server(admin_, "-04:00");
  EXPECT_EQ(Export("csv", "ts"), want);  // from the fields
  std::string base =
      cfg_.user + ":" + cfg_.password + "@tcp(" + cfg_.host + ":" + std::to_string(cfg_.port) + ")/" + name_;
  for (const char* params : {"", "?parseTime=false", "?parseTime=false&loc=Local", "?parseTime=true"}) {
    SCOPED_TRACE(params);
    DatabaseSource csv("mysql", base + params, "csv", {"ts"});
    ASSERT_TRUE(csv.Connect(Context::Background()));
    EXPECT_EQ(Read(csv, "ts.csv"), want);
  }
}

TEST_F(MySQLSourceTest, ConnectionTextWithAZoneNameExportsItsInstants) {
  orvane::testing::ProcessZone zone("UTC");
  auto db = sql::DB::Open(Context::Background(), sql::NewMySQLConnector(cfg_));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE w (id INT, at DATETIME(6))"));
  ASSERT_TRUE(db->Exec(Context::Background(),
                       "INSERT INTO w VALUES (1, '2026-06-30 12:00:00.25'), (2, '2026-12-24 18:30:00')"));
  (void)db->Close();
  std::string base = cfg_.user + ":" + cfg_.password + "@tcp(" + cfg_.host + ":" + std::to_string(cfg_.port) + ")/" +
                     name_ + "?parseTime=true&loc=";
  struct Case {
    std::string zone, csv, json_first;
  } cases[] = {
      {"Europe%2FBerlin", "id,at\n1,2026-06-30T12:00:00.25+02:00\n2,2026-12-24T18:30:00+01:00\n",
       R"("at": "2026-06-30T12:00:00.25+02:00")"},
      {"Asia%2FKolkata", "id,at\n1,2026-06-30T12:00:00.25+05:30\n2,2026-12-24T18:30:00+05:30\n",
       R"("at": "2026-06-30T12:00:00.25+05:30")"},
      {"UTC", "id,at\n1,2026-06-30T12:00:00.25Z\n2,2026-12-24T18:30:00Z\n", R"("at": "2026-06-30T12:00:00.25Z")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    DatabaseSource csv("mysql", base + c.zone, "csv", {"w"});
    ASSERT_TRUE(csv.Connect(Context::Background()));
    EXPECT_EQ(Read(csv, "w.csv"), c.csv);
    DatabaseSource json("mysql", base + c.zone, "json", {"w"});
    ASSERT_TRUE(json.Connect(Context::Background()));
    std::string text = Read(json, "w.json");
    EXPECT_NE(text.find(c.json_first), std::string::npos) << text;
  }

  DatabaseSource unknown("mysql", base + "Mars%2FOlympus_Mons", "csv", {"w"});
  auto st = unknown.Connect(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("invalid value for loc: unknown time zone Mars/Olympus_Mons"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace orvane::sources

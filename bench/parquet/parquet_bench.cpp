// Local Parquet export of one table of N rows (1,000,000 by default) from a
// SQLite file and from the same table on the MariaDB test server, through
// the real source and engine. Reports rows per second and the peak resident
// memory of the export; each back end runs in a process of its own so that
// the peaks do not mix.
//
//   parquet_bench [rows] [sqlite|mysql|both]
//   parquet_bench --file FILE [--no-autoinstall]
//                                 exports bench_rows of an SQLite file only;
//                                 with --no-autoinstall the engine does not
//                                 try to fetch its SQLite reader first
//
// The engine's extension repository is a refusing loopback port, as in the
// tests: nothing leaves the machine, and the SQLite file is read through the
// source connection (the engine's own SQLite reader is an extension).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/platform/duckdb/duckdb.h"
#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/sources/parquet/parquet_source.h"
#include "testing/support/http_server.h"

namespace {

using namespace orvane;
namespace sql = platform::sql;
namespace duck = platform::duckdb;

class QuietLogger final : public sources::Logger {
 public:
  void Error(const std::string& msg) override { std::fprintf(stderr, "[ERROR] %s\n", msg.c_str()); }
  void Info(const std::string&) override {}
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

[[noreturn]] void Fail(const std::string& what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

// Exports `table` and prints the figures; returns the rows found in the file.
void Measure(const std::string& backend, const std::string& driver, const std::string& conn, long rows,
             const std::filesystem::path& work, bool autoinstall = true) {
  auto source = sources::NewParquetDatabaseSource(driver, conn, 100000, {"bench_rows"}, "snappy", "", 0,
                                                  std::make_shared<QuietLogger>());
  testing::RefusedLoopbackPort refused;  // the engine's extension repository, for the whole export
  std::string repo = refused.Url();
  sources::EngineOptions opts{{{"custom_extension_repository", repo},
                               {"autoinstall_extension_repository", repo},
                               {"extension_directory", (work / "ext").string()}}};
  // The failed fetch of the SQLite reader from the refusing repository costs
  // the engine's download retries (about 1 s, once per source); without
  // autoinstall the attach fails at once and only our own path is timed.
  if (!autoinstall) opts.settings.emplace_back("autoinstall_known_extensions", "false");
  source->SetEngineOpener([opts] { return sources::OpenDuckDBEngine(opts); });
  source->SetSpillRoots((work / "duckdb").string(), work.string());

  // Peak memory from here on: the data preparation does not count.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long base_kib = StatusKiB("VmRSS:");
  auto ctx = base::Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  if (auto st = source->Connect(ctx); !st) Fail("connect", st.error());
  auto r = source->ReadFile(ctx, "bench_rows.parquet");
  if (!r) Fail("export", r.error());
  std::filesystem::path out = work / (backend + ".parquet");
  std::ofstream file(out, std::ios::binary);
  std::vector<char> buf(1 << 20);
  std::uint64_t bytes = 0;
  for (;;) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n) Fail("read", n.error());
    if (*n == 0) break;
    file.write(buf.data(), static_cast<std::streamsize>(*n));
    bytes += *n;
  }
  file.close();
  (void)(*r)->Close();
  (void)source->Close();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long peak_kib = StatusKiB("VmHWM:");

  auto db = duck::Database::Open("");
  auto c = db->Connect();
  auto check = c->Query(ctx, "SELECT count(*) FROM read_parquet(" + sql::QuoteLiteral(out.string()) + ")");
  if (!check) Fail("read back", check.error());
  check->Next();
  auto found = std::get<std::int64_t>(*check->Get(0));
  if (rows < 0) rows = static_cast<long>(found);  // a given file: its own count
  std::printf("backend=%s rows=%ld found=%lld seconds=%.2f rows_per_second=%.0f parquet_mib=%.1f "
              "rss_before_mib=%.1f peak_rss_mib=%.1f\n",
              backend.c_str(), rows, static_cast<long long>(found), secs, static_cast<double>(rows) / secs,
              static_cast<double>(bytes) / (1 << 20), base_kib / 1024.0, peak_kib / 1024.0);
  std::fflush(stdout);
}

void RunSQLite(long rows, const std::filesystem::path& work) {
  std::string file = (work / "bench.db").string();
  auto ctx = base::Context::Background();
  {
    auto db = sql::DB::Open(ctx, "sqlite3", file);
    if (!db) Fail("sqlite", db.error());
    auto st = db->Exec(ctx,
                       "CREATE TABLE bench_rows (id INTEGER, name TEXT, amount REAL, created DATETIME, flag INTEGER)");
    if (!st) Fail("sqlite", st.error());
    st = db->Exec(ctx, "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " +
                           std::to_string(rows) +
                           ") INSERT INTO bench_rows SELECT n, 'name ' || n, n * 0.25, datetime(1700000000 + n, "
                           "'unixepoch'), n % 2 FROM s");
    if (!st) Fail("sqlite", st.error());
    (void)db->Close();
  }
  Measure("sqlite", "sqlite3", file, rows, work);
}

void RunMySQL(long rows, const std::filesystem::path& work) {
  std::string host = Env("ORVANE_TEST_MYSQL_HOST");
  if (host.empty()) {
    std::printf("backend=mysql skipped: ORVANE_TEST_MYSQL_* not set (source /tmp/orvane-test-services/env)\n");
    return;
  }
  std::string base = Env("ORVANE_TEST_MYSQL_USER") + ":" + Env("ORVANE_TEST_MYSQL_PASSWORD") + "@tcp(" + host + ":" +
                     Env("ORVANE_TEST_MYSQL_PORT") + ")/";
  std::string name = "orvane_pq_bench_" + std::to_string(::getpid());
  auto ctx = base::Context::Background();
  auto admin = sql::DB::Open(ctx, "mysql", base + Env("ORVANE_TEST_MYSQL_DATABASE"));
  if (!admin) Fail("mysql", admin.error());
  if (auto st = admin->Exec(ctx, "CREATE DATABASE `" + name + "`"); !st) Fail("mysql", st.error());
  std::string dsn = base + name + "?parseTime=true&loc=Local";
  {
    auto db = sql::DB::Open(ctx, "mysql", dsn);
    if (!db) Fail("mysql", db.error());
    auto st = db->Exec(ctx,
                       "CREATE TABLE bench_rows (id INT, name VARCHAR(40), amount DOUBLE, created DATETIME, flag INT)");
    if (st) {
      st = db->Exec(ctx, "INSERT INTO bench_rows SELECT seq, CONCAT('name ', seq), seq * 0.25, "
                         "FROM_UNIXTIME(1700000000 + seq), seq % 2 FROM seq_1_to_" + std::to_string(rows));
    }
    (void)db->Close();
    if (!st) {
      (void)admin->Exec(ctx, "DROP DATABASE `" + name + "`");
      Fail("mysql", st.error());
    }
  }
  Measure("mysql", "mysql", dsn, rows, work);
  (void)admin->Exec(ctx, "DROP DATABASE `" + name + "`");
  (void)admin->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || (argc == 4 && std::string(argv[3]) == "--no-autoinstall")) &&
      std::string(argv[1]) == "--file") {
    char tmpl[] = "/tmp/orvane-parquet-bench-XXXXXX";
    std::filesystem::path work = ::mkdtemp(tmpl);
    Measure("sqlite", "sqlite3", argv[2], -1, work, argc == 3);
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return 0;
  }
  long rows = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
  std::string which = argc > 2 ? argv[2] : "both";
  for (const std::string backend : {"sqlite", "mysql"}) {
    if (which != "both" && which != backend) continue;
    // A fresh process per back end, forked before any engine thread exists.
    pid_t pid = ::fork();
    if (pid == 0) {
      char tmpl[] = "/tmp/orvane-parquet-bench-XXXXXX";
      std::filesystem::path work = ::mkdtemp(tmpl);
      if (backend == "sqlite") RunSQLite(rows, work); else RunMySQL(rows, work);
      std::error_code ec;
      std::filesystem::remove_all(work, ec);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

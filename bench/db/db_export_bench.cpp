// Exports one PostgreSQL table of many rows as CSV, once with the database
// export source and once with psql's "\copy ... to stdout csv", and reports
// both speeds, their ratio and our peak resident memory.
//
// Reads the server's address from ORVANE_TEST_POSTGRES_{HOST,PORT,USER,
// PASSWORD,DATABASE}; makes a database of its own and drops it at the end.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/platform/http/url.h"
#include "pkg/sources/database_source.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: start the services with testing/services/up and source their env file\n", name);
    std::exit(2);
  }
  return v;
}

double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

template <class R>
void Must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

// Runs psql with the password in its environment (never on its command
// line) and counts the bytes it writes.
std::size_t RunPsql(const std::string& conninfo, const std::string& password, const std::string& command) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("PGPASSWORD", password.c_str(), 1);
    ::execlp("psql", "psql", "-X", "-q", conninfo.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "psql failed (status %d)\n", status);
    std::exit(1);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string host = Env("ORVANE_TEST_POSTGRES_HOST"), port = Env("ORVANE_TEST_POSTGRES_PORT"),
              user = Env("ORVANE_TEST_POSTGRES_USER"), password = Env("ORVANE_TEST_POSTGRES_PASSWORD"),
              admin_db = Env("ORVANE_TEST_POSTGRES_DATABASE");
  auto url = [&](const std::string& db) {
    return "postgres://" + platform::http::PercentEncode(user) + ":" + platform::http::PercentEncode(password) + "@" +
           host + ":" + port + "/" + db + "?sslmode=disable";
  };
  std::string name = "orvane_bench_" + std::to_string(::getpid());
  base::Context ctx = base::Context::Background();

  auto admin = platform::sql::DB::Open(ctx, "postgres", url(admin_db));
  Must(admin, "connect");
  Must(admin->Exec(ctx, "CREATE DATABASE " + name), "create database");
  {
    auto db = platform::sql::DB::Open(ctx, "postgres", url(name));
    Must(db, "connect");
    std::printf("filling bench_rows with %ld rows...\n", rows);
    Must(db->Exec(ctx,
                  "CREATE TABLE bench_rows (id bigint, name text, amount numeric(12,2), created_at timestamptz, "
                  "active boolean, score double precision);"
                  "INSERT INTO bench_rows SELECT g, 'customer ' || g || CASE WHEN g % 10 = 0 THEN ', \"vip\"' "
                  "ELSE '' END, (g % 100000) / 100.0, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 "
                  "second', g % 2 = 0, g / 7.0 FROM generate_series(1, " +
                      std::to_string(rows) + ") g"),
         "fill table");
    Must(db->Exec(ctx, "VACUUM ANALYZE bench_rows"), "vacuum");
    (void)db->Close();
  }

  double ours_best = 1e18, psql_best = 1e18;
  std::size_t ours_bytes = 0, psql_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    sources::DatabaseSource src("postgres", url(name), "csv", {"bench_rows"});
    Must(src.Connect(ctx), "connect source");
    auto start = Clock::now();
    auto stream = src.ReadFile(ctx, "bench_rows.csv");
    Must(stream, "export");
    std::vector<char> buf(1 << 20);
    std::size_t total = 0;
    for (;;) {
      auto n = (*stream)->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    stream->reset();
    (void)src.Close();
    ours_best = std::min(ours_best, secs);
    ours_bytes = total;

    std::string conninfo = "host=" + host + " port=" + port + " user=" + user + " dbname=" + name + " sslmode=disable";
    start = Clock::now();
    psql_bytes = RunPsql(conninfo, password, "\\copy bench_rows to stdout csv header");
    secs = std::chrono::duration<double>(Clock::now() - start).count();
    psql_best = std::min(psql_best, secs);
    std::printf("run %d: DatabaseSource %.3f s, psql \\copy %.3f s\n", run + 1, ours_best, secs);
  }

  Must(admin->Exec(ctx, "DROP DATABASE " + name + " WITH (FORCE)"), "drop database");
  (void)admin->Close();

  std::printf("\nrows: %ld\n", rows);
  std::printf("DatabaseSource CSV: best %.3f s, %.0f rows/s, %zu bytes\n", ours_best, rows / ours_best, ours_bytes);
  std::printf("psql \\copy CSV:     best %.3f s, %.0f rows/s, %zu bytes\n", psql_best, rows / psql_best, psql_bytes);
  std::printf("speed ratio (ours / psql): %.2f  (goal: at least 0.50)\n", psql_best / ours_best);
  std::printf("peak RSS of this process: %.1f MiB\n", PeakRSSMiB());
  return 0;
}

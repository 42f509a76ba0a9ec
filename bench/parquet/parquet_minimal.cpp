// The least a program can do to turn an SQLite table into a Parquet file with
// the embedded engine: read the rows with sqlite3, append them to an engine
// table through the appender, COPY it out. The yardstick of our local
// Parquet export (bench/db/run.sh runs both on the same file).
//
//   parquet_minimal --make FILE ROWS   makes FILE with the table bench_rows
//   parquet_minimal FILE OUT [SQL]     exports bench_rows of FILE to OUT, after
//                                      running SQL (engine settings to try)
//   parquet_minimal --count FILE       prints the rows of the Parquet FILE
//                                      (the benchmark scripts check with it)
//   parquet_minimal --version          the engine's and sqlite3's versions
//
// The engine's extension repository is a refusing loopback port: nothing
// is ever fetched.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/platform/duckdb/capi.h"
#include "testing/support/http_server.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void SqliteExec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) Die(std::string("sqlite: ") + err);
}

int Make(const char* file, long rows) {
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  if (sqlite3_open(file, &db) != SQLITE_OK) Die("cannot open the SQLite file");
  SqliteExec(db, "CREATE TABLE bench_rows (id INTEGER, name TEXT, amount REAL, created DATETIME, flag INTEGER)");
  SqliteExec(db, "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " + std::to_string(rows) +
                     ") INSERT INTO bench_rows SELECT n, 'name ' || n, n * 0.25, datetime(1700000000 + n, "
                     "'unixepoch'), n % 2 FROM s");
  sqlite3_close(db);
  return 0;
}

void Duck(duckdb_connection c, const std::string& sql) {
  duckdb_result r;
  if (duckdb_query(c, sql.c_str(), &r) != DuckDBSuccess) Die("engine: " + std::string(duckdb_result_error(&r)));
  duckdb_destroy_result(&r);
}

std::string Literal(const std::string& text) {
  std::string lit = "'";
  for (char ch : text) lit += ch == '\'' ? std::string("''") : std::string(1, ch);
  return lit + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--make") return Make(argv[2], std::strtol(argv[3], nullptr, 10));
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("engine %s, sqlite3 %s\n", duckdb_library_version(), sqlite3_libversion());
    return 0;
  }
  const bool count = argc == 3 && std::string(argv[1]) == "--count";
  if (!count && argc != 3 && argc != 4) Die("usage: parquet_minimal FILE OUT [SQL] | --make FILE ROWS | --count FILE");
  const std::string out = argv[2];

  orvane::testing::RefusedLoopbackPort refused;  // the engine's extension repository, for the whole run
  std::string repo = refused.Url();
  std::string ext_dir = std::filesystem::path(out).parent_path() / "minimal-ext";
  duckdb_config config;
  duckdb_create_config(&config);
  duckdb_set_config(config, "custom_extension_repository", repo.c_str());
  duckdb_set_config(config, "autoinstall_extension_repository", repo.c_str());
  duckdb_set_config(config, "extension_directory", ext_dir.c_str());
  duckdb_database ddb;
  char* err = nullptr;
  if (duckdb_open_ext(nullptr, &ddb, config, &err) != DuckDBSuccess) Die(std::string("engine: ") + err);
  duckdb_destroy_config(&config);
  duckdb_connection con;
  if (duckdb_connect(ddb, &con) != DuckDBSuccess) Die("engine: connect");
  if (count) {
    duckdb_result r;
    if (duckdb_query(con, ("SELECT count(*) FROM read_parquet(" + Literal(out) + ")").c_str(), &r) != DuckDBSuccess)
      Die("engine: " + std::string(duckdb_result_error(&r)));
    duckdb_data_chunk chunk = duckdb_fetch_chunk(r);
    if (chunk == nullptr || duckdb_data_chunk_get_size(chunk) != 1) Die("engine: no count");
    std::printf("%lld\n", static_cast<long long>(
                               static_cast<std::int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)))[0]));
    duckdb_destroy_data_chunk(&chunk);
    duckdb_destroy_result(&r);
    duckdb_disconnect(&con);
    duckdb_close(&ddb);
    return 0;
  }
  if (argc == 4) Duck(con, argv[3]);
  Duck(con, "CREATE TABLE t (id BIGINT, name VARCHAR, amount DOUBLE, created VARCHAR, flag BIGINT)");

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Die("cannot open the SQLite file");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM bench_rows", -1, &st, nullptr) != SQLITE_OK) Die("sqlite: prepare");
  duckdb_appender app;
  if (duckdb_appender_create(con, nullptr, "t", &app) != DuckDBSuccess) Die("engine: appender");
  while (sqlite3_step(st) == SQLITE_ROW) {
    duckdb_append_int64(app, sqlite3_column_int64(st, 0));
    duckdb_append_varchar_length(app, reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                 sqlite3_column_bytes(st, 1));
    duckdb_append_double(app, sqlite3_column_double(st, 2));
    duckdb_append_varchar_length(app, reinterpret_cast<const char*>(sqlite3_column_text(st, 3)),
                                 sqlite3_column_bytes(st, 3));
    duckdb_append_int64(app, sqlite3_column_int64(st, 4));
    if (duckdb_appender_end_row(app) != DuckDBSuccess) Die("engine: append");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (duckdb_appender_destroy(&app) != DuckDBSuccess) Die("engine: flush");
  Duck(con, "COPY t TO " + Literal(out) + " (FORMAT PARQUET, COMPRESSION SNAPPY)");
  duckdb_disconnect(&con);
  duckdb_close(&ddb);
  return 0;
}

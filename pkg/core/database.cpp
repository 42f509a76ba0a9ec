/*
 * Opens pooled database handles through the SQL layer. Both InitDB overloads pass the result of
 * DB::Open to Finish. Finish wraps a failed open, applies the pool limits and pings one
 * connection, closing the handle when the ping fails. InitSQLite builds an encoded file URI, opens
 * it through InitDB, then sets the write-ahead log and foreign keys, closing the handle on any
 * failure. The caller receives a handle only when every step succeeded.
 */
#include "pkg/core/database.h"

#include "pkg/platform/sql/sqlite_driver.h"

namespace orvane::core {

namespace sql = platform::sql;

namespace {

// Each failure after a successful open closes the handle before returning, so an error never
// leaves connections open.
base::Result<sql::DB> Finish(const base::Context& ctx, base::Result<sql::DB> opened, const DBConfig& cfg) {
  if (!opened) return base::Err(base::Wrapf(opened.error(), "failed to connect to database"));
  sql::DB db = std::move(*opened);
  db.SetMaxOpenConns(cfg.MaxOpenConns);
  db.SetMaxIdleConns(cfg.MaxIdleConns);
  db.SetConnMaxLifetime(cfg.ConnMaxLifetime);
  if (auto st = db.Ping(ctx); !st) {
    (void)db.Close();
    return base::Err(base::Wrapf(st.error(), "failed to ping database"));
  }
  return db;
}

}  // namespace

base::Result<sql::DB> InitDB(const base::Context& ctx, const DBConfig& cfg) {
  return Finish(ctx, sql::DB::Open(ctx, cfg.Driver, cfg.DSN), cfg);
}

base::Result<sql::DB> InitDB(const base::Context& ctx, std::shared_ptr<sql::Connector> connector,
                             const DBConfig& cfg) {
  return Finish(ctx, sql::DB::Open(ctx, std::move(connector)), cfg);
}

base::Result<sql::DB> InitSQLite(const base::Context& ctx, const std::string& path) {
  // The path is encoded so that "?", "#" and "%" in it stay part of the name.
  std::string dsn = sql::SQLiteFileURI(path) + "?cache=shared&mode=rwc&_journal_mode=WAL";
  // At most 10 open and 5 idle connections, each living one hour.
  auto db = InitDB(ctx, DBConfig{"sqlite3", dsn, 10, 5, std::chrono::hours(1)});
  if (!db) return db;
  if (auto r = db->Exec(ctx, "PRAGMA journal_mode=WAL"); !r) {
    (void)db->Close();
    return base::Err(base::Wrapf(r.error(), "failed to enable WAL mode"));
  }
  // Every connection of the pool enforces foreign keys, also those opened later.
  db->SetSessionInit({"PRAGMA foreign_keys=ON"});
  if (auto r = db->Exec(ctx, "PRAGMA foreign_keys=ON"); !r) {
    (void)db->Close();
    return base::Err(base::Wrapf(r.error(), "failed to enable foreign keys"));
  }
  return db;
}

}  // namespace orvane::core

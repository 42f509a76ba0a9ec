/*
 * Opens a MySQL or SQLite pool for the Parquet source and wraps it behind ParquetSourceDB. Queries
 * return SQLRows, which can be read either by Next, converting each value with EngineValue, or by
 * Advance followed by AppendTo, which hands the current row to an engine appender unconverted.
 * Columns takes names from an empty query and types from the catalog, and both steps depend on the
 * stored driver. A SQLite path is opened read-only, and the pool is pinged before it is returned.
 */
#include "pkg/sources/parquet_sourcedb.h"

#include <chrono>
#include <map>

#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/platform/sql/sqlite_driver.h"
#include "pkg/sources/parquet_sql.h"

namespace orvane::sources {

namespace duck = platform::duckdb;
namespace sql = platform::sql;

namespace {

class SQLRows final : public SourceRows {
 public:
  explicit SQLRows(sql::Rows rows) : rows_(std::move(rows)) {}
  // Any close error is dropped, since a destructor cannot report it.
  ~SQLRows() override { (void)rows_.Close(); }
  // Returns an empty optional at the end of the rows, and an error if iteration stopped on a
  // failure rather than at the end.
  base::Result<std::optional<std::vector<duck::Value>>> Next() override {
    if (!rows_.Next()) {
      if (rows_.Err()) return base::Err(*rows_.Err());
      return std::optional<std::vector<duck::Value>>();
    }
    const auto& values = rows_.Values();
    std::vector<duck::Value> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(EngineValue(v));
    return std::optional(std::move(out));
  }
  // Moves to the next row without converting it. AppendTo reads the current row, so it is valid
  // only after Advance has returned true.
  base::Result<bool> Advance() override {
    if (rows_.Next()) return true;
    if (rows_.Err()) return base::Err(*rows_.Err());
    return false;
  }
  base::Status AppendTo(EngineAppender& app) override { return app.AppendSQLRow(rows_.Values()); }

 private:
  sql::Rows rows_;
};

class SQLSourceDB final : public ParquetSourceDB {
 public:
  SQLSourceDB(sql::DB db, std::string driver) : db_(std::move(db)), driver_(std::move(driver)) {}

  // Scans the first column of each row as a string. A scan failure closes the rows before
  // returning. Iteration and close errors are reported too, so a partial list is never returned as
  // a success.
  base::Result<std::vector<std::string>> QueryStrings(const base::Context& ctx, const std::string& q) override {
    auto rows = db_.Query(ctx, q);
    if (!rows) return base::Err(rows.error());
    std::vector<std::string> out;
    while (rows->Next()) {
      std::string s;
      if (auto st = rows->Scan(s); !st) {
        (void)rows->Close();
        return base::Err(st.error());
      }
      out.push_back(std::move(s));
    }
    if (rows->Err()) return base::Err(*rows->Err());
    if (auto st = rows->Close(); !st) return base::Err(st.error());
    return out;
  }

  base::Result<std::int64_t> QueryInt(const base::Context& ctx, const std::string& q) override {
    std::int64_t n = 0;
    // Errors from the query and from the scan both arrive through Scan.
    if (auto st = db_.QueryRow(ctx, q).Scan(n); !st) return base::Err(st.error());
    return n;
  }

  base::Result<SourceColumns> Columns(const base::Context& ctx, const std::string& table) override {
    auto quoted = parquet::QuoteTable(driver_, table);
    if (!quoted) return base::Err(base::Wrapf(quoted.error(), "failed to query table structure"));
    // LIMIT 0 returns no rows but still yields the result's column names. Quoting or query
    // failures are wrapped as "failed to query table structure".
    auto rows = db_.Query(ctx, "SELECT * FROM " + *quoted + " LIMIT 0");
    if (!rows) return base::Err(base::Wrapf(rows.error(), "failed to query table structure"));
    auto names = rows->Columns();
    (void)rows->Close();
    if (!names) return base::Err(base::Wrapf(names.error(), "failed to get columns"));
    SourceColumns out;
    out.names = *names;
    auto declared = DeclaredTypes(ctx, table);  // unknown types fall back to VARCHAR
    for (const auto& n : out.names) {
      auto it = declared.find(n);
      // A column the catalog does not list gets an empty type.
      out.types.push_back(it == declared.end() ? std::string() : it->second);
    }
    return out;
  }

  base::Result<std::unique_ptr<SourceRows>> Query(const base::Context& ctx, const std::string& q) override {
    auto rows = db_.Query(ctx, q);
    if (!rows) return base::Err(rows.error());
    return std::unique_ptr<SourceRows>(std::make_unique<SQLRows>(std::move(*rows)));
  }

  base::Status Close() override { return db_.Close(); }

 private:
  // Best effort: an unparsable name, an unknown driver, a failed query or a row that cannot be
  // scanned leaves the map empty or partial, without error. For duplicate names, emplace keeps the
  // first.
  std::map<std::string, std::string> DeclaredTypes(const base::Context& ctx, const std::string& table) {
    std::map<std::string, std::string> out;
    auto parsed = sql::ParseTableName(table);
    if (!parsed) return out;
    const std::string& schema = parsed->schema;
    const std::string& name = parsed->table;
    base::Result<sql::Rows> rows = base::Err("no catalog");
    if (driver_ == "mysql") {
      // A NULL schema lets COALESCE pick the connection's current database.
      rows = db_.Query(ctx,
                       "SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                       "COALESCE(?, DATABASE()) AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                       {schema.empty() ? sql::Value() : sql::Value(schema), sql::Value(name)});
    } else if (driver_ == "sqlite3") {
      rows = schema.empty() ? db_.Query(ctx, "SELECT name, type FROM pragma_table_info(?)", {sql::Value(name)})
                            : db_.Query(ctx, "SELECT name, type FROM pragma_table_info(?, ?)",
                                        {sql::Value(name), sql::Value(schema)});
    }
    if (!rows) return out;
    while (rows->Next()) {
      std::string col, type;
      if (rows->Scan(col, type)) out.emplace(std::move(col), std::move(type));
    }
    (void)rows->Close();
    return out;
  }

  sql::DB db_;
  std::string driver_;
};

}  // namespace

base::Result<std::unique_ptr<ParquetSourceDB>> OpenSQLSourceDB(const base::Context& ctx, const std::string& driver,
                                                               const std::string& connection) {
  base::Result<sql::DB> db = base::Err("unopened");
  if (driver == "sqlite3") {
    // A mistyped path must fail, not become an empty database.
    auto cfg = sql::ParseSQLiteDSN(connection);
    if (!cfg) return base::Err(base::Wrapf(cfg.error(), "failed to connect to source database"));
    db = sql::DB::Open(ctx, sql::NewSQLiteConnector(sql::ReadOnly(*cfg)));
  } else {
    db = sql::DB::Open(ctx, driver, connection);
  }
  if (!db) return base::Err(base::Wrapf(db.error(), "failed to connect to source database"));
  db->SetMaxOpenConns(10);
  db->SetMaxIdleConns(5);
  db->SetConnMaxLifetime(std::chrono::hours(1));
  // Opening may not connect, so a ping checks the server or file. The pool is closed when the ping
  // fails.
  if (auto st = db->Ping(ctx); !st) {
    (void)db->Close();
    return base::Err(base::Wrapf(st.error(), "failed to ping source database"));
  }
  // The driver is kept to choose the quoting in Columns and the catalog query in DeclaredTypes.
  return std::unique_ptr<ParquetSourceDB>(std::make_unique<SQLSourceDB>(std::move(*db), driver));
}

}  // namespace orvane::sources

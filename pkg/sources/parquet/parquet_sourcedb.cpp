#include "pkg/sources/parquet/parquet_sourcedb.h"

#include <chrono>
#include <cstdlib>
#include <map>

#include "pkg/base/text.h"
#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/mysql_driver.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/platform/sql/sqlite_driver.h"
#include "pkg/platform/sql/table_export.h"
#include "pkg/sources/parquet/parquet_sql.h"
#include "pkg/sources/value_text.h"

namespace orvane::sources {

namespace duck = platform::duckdb;
namespace sql = platform::sql;

namespace {

constexpr unsigned Bit(sql::Kind k) { return 1u << static_cast<unsigned>(k); }

// "2024-00-15", "0000-00-00 00:00:00": a MySQL date with a zero month or day,
// which the driver delivers as its text.
bool IsZeroDate(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return s.substr(5, 2) == "00" || s.substr(8, 2) == "00";
}

bool NeedsFit(const sql::Value& v, ColumnFit fit) {
  switch (fit) {
    case ColumnFit::kAsIs: return false;
    case ColumnFit::kZeroDateNull: return v.kind() == sql::Kind::kText && IsZeroDate(v.text());
    case ColumnFit::kText: return !v.IsNull() && v.kind() != sql::Kind::kText;
    case ColumnFit::kBytes: return !v.IsNull() && v.kind() != sql::Kind::kBytes;
  }
  return false;
}

void Fit(sql::Value& v, ColumnFit fit, FitCounts& counts, std::string& scratch) {
  if (!NeedsFit(v, fit)) return;
  switch (fit) {
    case ColumnFit::kAsIs: return;
    case ColumnFit::kZeroDateNull:
      v.SetNull();
      ++counts.zero_dates;
      return;
    case ColumnFit::kText:
    case ColumnFit::kBytes: {
      // Copied first: the text may be the value's own.
      std::string text(CSVText(v, scratch));
      if (fit == ColumnFit::kText) {
        v.SetText(text);
      } else {
        v.SetBytes(text);
      }
      return;
    }
  }
}

class SQLRows final : public SourceRows {
 public:
  explicit SQLRows(sql::Rows rows) : rows_(std::move(rows)) {}
  ~SQLRows() override { (void)rows_.Close(); }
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
  base::Result<bool> Advance() override {
    if (rows_.Next()) return true;
    if (rows_.Err()) return base::Err(*rows_.Err());
    return false;
  }
  // Values that need no fitting go to the appender as they are; a row with
  // one that does is copied once.
  base::Status AppendTo(EngineAppender& app, std::span<const ColumnFit> fits, FitCounts& counts) override {
    const auto& values = rows_.Values();
    std::size_t n = std::min(values.size(), fits.size());
    bool change = false;
    for (std::size_t i = 0; i < n && !change; ++i) change = NeedsFit(values[i], fits[i]);
    if (!change) return app.AppendSQLRow(values);
    fitted_.assign(values.begin(), values.end());
    for (std::size_t i = 0; i < n; ++i) Fit(fitted_[i], fits[i], counts, scratch_);
    return app.AppendSQLRow(fitted_);
  }

 private:
  sql::Rows rows_;
  std::vector<sql::Value> fitted_;
  std::string scratch_;
};

class SQLSourceDB final : public ParquetSourceDB {
 public:
  SQLSourceDB(sql::DB db, std::string driver) : db_(std::move(db)), driver_(std::move(driver)) {}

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
    if (auto st = db_.QueryRow(ctx, q).Scan(n); !st) return base::Err(st.error());
    return n;
  }

  base::Result<SourceColumns> Columns(const base::Context& ctx, const std::string& table) override {
    auto quoted = parquet::QuoteTable(driver_, table);
    if (!quoted) return base::Err(base::Wrapf(quoted.error(), "failed to query table structure"));
    if (driver_ == "mysql") return MySQLColumns(ctx, *quoted);
    // SELECT * refuses a table with a column that the user may not read, of
    // which the catalog would say nothing.
    auto rows = db_.Query(ctx, "SELECT * FROM " + *quoted + " LIMIT 0");
    if (!rows) return base::Err(base::Wrapf(rows.error(), "failed to query table structure"));
    auto names = rows->Columns();
    (void)rows->Close();
    if (!names) return base::Err(base::Wrapf(names.error(), "failed to get columns"));
    return SQLiteColumns(ctx, table, *quoted, *names);
  }

  base::Result<std::unique_ptr<SourceRows>> Query(const base::Context& ctx, const std::string& q) override {
    auto rows = db_.Query(ctx, q);
    if (!rows) return base::Err(rows.error());
    return std::unique_ptr<SourceRows>(std::make_unique<SQLRows>(std::move(*rows)));
  }

  base::Status Close() override { return db_.Close(); }

 private:
  // Every column in table order, INVISIBLE ones too, or the server's
  // refusal when the user may not read them all (sql::MySQLTableColumns, as
  // the CSV export lists them). A FLOAT is read as a DOUBLE, which holds its
  // value exactly: the text protocol sends a FLOAT with six significant
  // digits (16777216 as 16777200). The engine column is a FLOAT again.
  base::Result<SourceColumns> MySQLColumns(const base::Context& ctx, const std::string& quoted) {
    auto columns = sql::MySQLTableColumns(ctx, db_, quoted);
    if (!columns) return base::Err(base::Wrapf(columns.error(), "failed to query table structure"));
    if (columns->empty()) return base::Err("failed to get columns: SHOW COLUMNS listed none");
    SourceColumns out;
    std::string list;
    for (auto& c : *columns) {
      auto column = sql::QuoteIdentifier(driver_, c.name);
      if (!column) return base::Err(base::Wrapf(column.error(), "failed to get columns"));
      if (!list.empty()) list += ", ";
      // Times one is exact, keeps the sign of a zero and leaves the name the column's.
      list += c.IsFloat() ? *column + " * 1E0 AS " + *column : *column;
      out.engine_types.push_back(parquet::EngineColumnType(driver_, c.type));
      out.fits.push_back(MySQLColumnFit(c.type));
      out.names.push_back(std::move(c.name));
      out.types.push_back(std::move(c.type));
    }
    out.select = "SELECT " + list + " FROM " + quoted;
    return out;
  }

  // The declared types from the catalog, and the engine types from what
  // every column holds: one pass over the table before it is loaded.
  base::Result<SourceColumns> SQLiteColumns(const base::Context& ctx, const std::string& table,
                                            const std::string& quoted, const std::vector<std::string>& names) {
    SourceColumns out;
    out.names = names;
    auto declared = DeclaredTypes(ctx, table);
    for (const auto& n : out.names) {
      auto it = declared.find(n);
      out.types.push_back(it == declared.end() ? std::string() : it->second);
    }
    std::vector<KindsSeen> seen(names.size());
    auto rows = db_.Query(ctx, "SELECT * FROM " + quoted);
    if (!rows) return base::Err(base::Wrapf(rows.error(), "failed to query source table"));
    while (rows->Next()) {
      const auto& values = rows->Values();
      for (std::size_t i = 0; i < values.size() && i < seen.size(); ++i) seen[i].Add(values[i]);
    }
    if (rows->Err()) return base::Err(base::Wrapf(*rows->Err(), "failed to scan row"));
    (void)rows->Close();
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto [type, fit] = SQLiteColumn(out.types[i], seen[i]);
      out.engine_types.push_back(std::move(type));
      out.fits.push_back(fit);
    }
    return out;
  }

  std::map<std::string, std::string> DeclaredTypes(const base::Context& ctx, const std::string& table) {
    std::map<std::string, std::string> out;
    auto parsed = sql::ParseTableName(table);
    if (!parsed) return out;
    const std::string& schema = parsed->schema;
    const std::string& name = parsed->table;
    auto rows = schema.empty() ? db_.Query(ctx, "SELECT name, type FROM pragma_table_info(?)", {sql::Value(name)})
                               : db_.Query(ctx, "SELECT name, type FROM pragma_table_info(?, ?)",
                                           {sql::Value(name), sql::Value(schema)});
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

void KindsSeen::Add(const sql::Value& v) {
  if (v.IsNull()) return;
  mask |= Bit(v.kind());
  // Integers beyond 2^53 are not all doubles.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (v.kind() == sql::Kind::kInt && (v.int_value() > kExact || v.int_value() < -kExact)) wide_int = true;
  if (v.kind() == sql::Kind::kUint && v.uint_value() > static_cast<std::uint64_t>(kExact)) wide_int = true;
}

std::pair<std::string, ColumnFit> SQLiteColumn(std::string_view declared, const KindsSeen& seen) {
  using sql::Kind;
  const unsigned m = seen.mask;
  if (m == 0) return {parquet::EngineColumnType("sqlite3", declared), ColumnFit::kAsIs};
  if (m == Bit(Kind::kInt)) return {"BIGINT", ColumnFit::kAsIs};
  if (m == Bit(Kind::kUint)) return {"UBIGINT", ColumnFit::kAsIs};
  if ((m & ~(Bit(Kind::kFloat64) | Bit(Kind::kFloat32))) == 0) return {"DOUBLE", ColumnFit::kAsIs};
  if ((m & ~(Bit(Kind::kInt) | Bit(Kind::kFloat64) | Bit(Kind::kFloat32))) == 0 && !seen.wide_int) {
    return {"DOUBLE", ColumnFit::kAsIs};
  }
  if (m == Bit(Kind::kBool)) return {"BOOLEAN", ColumnFit::kAsIs};
  if (m == Bit(Kind::kBytes)) return {"BLOB", ColumnFit::kAsIs};
  if (m == Bit(Kind::kText)) return {"VARCHAR", ColumnFit::kAsIs};
  // Mixed kinds, and times, whose text keeps the offset they were written
  // with (an engine timestamp would keep only the instant or the wall time).
  if (m & Bit(Kind::kBytes)) return {"BLOB", ColumnFit::kBytes};
  return {"VARCHAR", ColumnFit::kText};
}

ColumnFit MySQLColumnFit(std::string_view declared) {
  std::string t = base::ToLower(declared);
  std::string word = t.substr(0, t.find_first_of(" ("));
  if (word == "date" || word == "datetime" || word == "timestamp") return ColumnFit::kZeroDateNull;
  return ColumnFit::kAsIs;
}

base::Result<std::unique_ptr<ParquetSourceDB>> OpenSQLSourceDB(const base::Context& ctx, const std::string& driver,
                                                               const std::string& connection,
                                                               const std::shared_ptr<sql::Connector>& connector) {
  base::Result<sql::DB> db = base::Err("unopened");
  if (connector) {
    db = sql::DB::Open(ctx, connector);
  } else if (driver == "sqlite3") {
    // A mistyped path must fail, not become an empty database.
    auto cfg = sql::ParseSQLiteDSN(connection);
    if (!cfg) return base::Err(base::Wrapf(cfg.error(), "failed to connect to source database"));
    db = sql::DB::Open(ctx, sql::NewSQLiteConnector(sql::ReadOnly(*cfg)));
  } else if (driver == "mysql") {
    // With times whatever the text says: a TIMESTAMP would otherwise arrive
    // as wall-clock text of the server's zone, which a change of daylight
    // saving makes ambiguous.
    auto cfg = sql::MySQLExportConnection(connection);
    if (!cfg) return base::Err(base::Wrapf(cfg.error(), "failed to connect to source database"));
    db = sql::DB::Open(ctx, sql::NewMySQLConnector(std::move(*cfg)));
  } else {
    db = sql::DB::Open(ctx, driver, connection);
  }
  if (!db) return base::Err(base::Wrapf(db.error(), "failed to connect to source database"));
  db->SetMaxOpenConns(10);
  db->SetMaxIdleConns(5);
  db->SetConnMaxLifetime(std::chrono::hours(1));
  if (auto st = db->Ping(ctx); !st) {
    (void)db->Close();
    return base::Err(base::Wrapf(st.error(), "failed to ping source database"));
  }
  return std::unique_ptr<ParquetSourceDB>(std::make_unique<SQLSourceDB>(std::move(*db), driver));
}

}  // namespace orvane::sources

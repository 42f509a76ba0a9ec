#include "pkg/sources/database_source.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include "pkg/base/csv_writer.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/utf8.h"
#include "pkg/base/vformat.h"
#include "pkg/core/database.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/platform/sql/sqlite_driver.h"
#include "pkg/platform/sql/table_export.h"
#include "pkg/sources/value_text.h"

namespace orvane::sources {

namespace sql = platform::sql;

namespace {

constexpr std::int64_t kBytesPerRow = 500;  // the size estimate of an exported row

const base::Error& ErrNotConnected() {
  static const base::Error e("database not connected");
  return e;
}

// Bytes that are not UTF-8 (bytea, BLOB, BIT) as PostgreSQL's own text form
// of bytea, "\x" and lower-case hex, so that JSON loses none of them.
std::string HexBytes(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * b.size());
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// JSON has no NaN or infinities; these are the strings PostgreSQL's to_json writes.
std::string_view NonFiniteText(double f) { return std::isnan(f) ? "NaN" : (f < 0 ? "-Infinity" : "Infinity"); }

void AppendJSONValue(std::string& out, const sql::Value& v) {
  switch (v.kind()) {
    case sql::Kind::kNull: out.append("null"); break;
    case sql::Kind::kText: base::json::AppendString(out, v.text()); break;
    case sql::Kind::kBytes:
      if (base::utf8::Valid(v.bytes())) {
        base::json::AppendString(out, v.bytes());
      } else {
        base::json::AppendString(out, HexBytes(v.bytes()));
      }
      break;
    case sql::Kind::kInt: base::AppendInt(out, v.int_value()); break;
    case sql::Kind::kUint: base::AppendUint(out, v.uint_value()); break;
    case sql::Kind::kFloat32:
    case sql::Kind::kFloat64: {
      bool narrow = v.kind() == sql::Kind::kFloat32;
      double f = narrow ? v.float32_value() : v.float64_value();
      if (!base::json::AppendFloat(out, f, narrow ? 32 : 64)) base::json::AppendString(out, NonFiniteText(f));
      break;
    }
    case sql::Kind::kBool: out.append(v.bool_value() ? "true" : "false"); break;
    case sql::Kind::kTime: {
      // The CSV text: a time whose year RFC 3339 cannot write even in UTC
      // (Unix seconds far ahead) is written as CSV writes it, not refused.
      std::string text;
      AppendTimeText(text, v.time_value());
      base::json::AppendString(out, text);
      break;
    }
  }
}

// The columns in byte order of their names; of two columns with one name the
// later one is kept, as a name-to-value map would keep it.
std::vector<std::size_t> KeyOrder(const std::vector<std::string>& columns) {
  std::vector<std::size_t> order(columns.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && columns[order[k]] == columns[order[k + 1]]) continue;
    kept.push_back(order[k]);
  }
  return kept;
}

// The statement that exports a table. For MySQL it names every column in
// table order, as SELECT * leaves INVISIBLE columns out, and fails when the
// user may not read them all; a FLOAT column is read as a DOUBLE, which
// holds its value exactly, since the text protocol sends a FLOAT with six
// significant digits (16777216 as 16777200). `narrow` marks those result
// columns, whose values go back to 32 bits for writing.
struct ExportQuery {
  std::string sql;
  std::vector<bool> narrow;
};

base::Result<ExportQuery> ExportQueryFor(const base::Context& ctx, const sql::DB& db, std::string_view driver,
                                         const std::string& quoted_table) {
  ExportQuery q{"SELECT * FROM " + quoted_table, {}};
  if (driver != "mysql") return q;
  auto columns = sql::MySQLTableColumns(ctx, db, quoted_table);
  if (!columns) return base::Err(columns.error());
  std::string list;
  std::vector<bool> narrow;
  for (const auto& c : *columns) {
    auto column = sql::QuoteIdentifier(driver, c.name);
    if (!column) return base::Err(base::Wrapf(column.error(), "failed to get columns"));
    if (!list.empty()) list += ", ";
    // Times one is exact, keeps the sign of a zero and leaves the name the column's.
    list += c.IsFloat() ? *column + " * 1E0 AS " + *column : *column;
    narrow.push_back(c.IsFloat());
  }
  if (list.empty()) return q;
  return ExportQuery{"SELECT " + list + " FROM " + quoted_table, std::move(narrow)};
}

// A value as the column holds it: a FLOAT read as DOUBLE is 32 bits again,
// so that it is written in its own shortest form.
const sql::Value& Stored(const sql::Value& v, const std::vector<bool>& narrow, std::size_t i, sql::Value& scratch) {
  if (i >= narrow.size() || !narrow[i] || v.kind() != sql::Kind::kFloat64) return v;
  scratch = static_cast<float>(v.float64_value());
  return scratch;
}

// A table's text, made from its rows as the stream is read, a piece at a
// time, so that the memory an export holds does not grow with the table: the
// rows (and their pooled connection) stay open until the stream has been read
// to its end or is closed. It tells how many rows it has carried.
class TableStream final : public base::ReadCloser, public core::RowCount {
 public:
  // Ends the read of the snapshot, whose rows have ended after n rows.
  using End = std::function<base::Status(sql::SnapshotReader&, std::uint64_t n)>;

  TableStream(std::string item, std::optional<sql::SnapshotReader> reader, End end, sql::Rows rows,
              std::vector<std::string> columns, std::vector<bool> narrow, bool json)
      : item_(std::move(item)),
        reader_(std::move(reader)),
        end_(std::move(end)),
        rows_(std::move(rows)),
        columns_(std::move(columns)),
        narrow_(std::move(narrow)),
        json_(json),
        order_(json ? KeyOrder(columns_) : std::vector<std::size_t>{}) {
    // A row's object is written as the indenter lays it out: a member a
    // line, two spaces in ("{}" for a table without columns).
    for (std::size_t i : order_) {
      std::string key = "  ";
      base::json::AppendString(key, columns_[i]);
      key.append(": ");
      keys_.push_back(std::move(key));
    }
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    while (pos_ == text_.size()) {
      if (failure_) return base::Err(*failure_);
      if (ended_) return 0;
      text_.clear();
      pos_ = 0;
      try {
        Encode(std::max(n, kPiece));
      } catch (const std::bad_alloc&) {
        Fail(base::Errorf("failed to export table {}: out of memory", item_));
      }
    }
    const std::size_t k = std::min(n, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Status Close() override {
    text_ = std::string();
    auto st = rows_.Close();
    reader_.reset();  // a read given up ends its transaction
    return st;
  }
  std::uint64_t RowsRead() const override { return rows_.RowsRead(); }

 private:
  // Pieces of about this size are made at a time (a longer row makes a
  // longer piece).
  static constexpr std::size_t kPiece = 256 * 1024;

  // Appends rows to text_ until it holds `want` bytes or the rows end.
  void Encode(std::size_t want) {
    if (!started_) {
      started_ = true;
      if (json_) {
        text_.append("[\n");
      } else {
        base::csv::Writer(text_).Record(columns_);
      }
    }
    while (text_.size() < want) {
      if (!rows_.Next()) {
        if (rows_.Err()) return Fail(*rows_.Err());
        (void)rows_.Close();  // the connection goes back at once
        if (reader_) {
          if (auto st = end_(*reader_, rows_.RowsRead()); !st) return Fail(st.error());
          reader_.reset();
        }
        if (json_) text_.append("]\n");
        ended_ = true;
        return;
      }
      const auto& values = rows_.Values();
      if (json_) {
        if (!first_row_) text_.append(",\n");
        if (order_.empty()) {
          text_.append("{}\n");
        } else {
          text_.append("{\n");
          for (std::size_t k = 0; k < order_.size(); ++k) {
            const std::size_t i = order_[k];
            text_.append(keys_[k]);
            AppendJSONValue(text_, Stored(values[i], narrow_, i, value_));
            text_.append(k + 1 < order_.size() ? ",\n" : "\n");
          }
          text_.append("}\n");
        }
      } else {
        base::csv::Writer csv(text_);
        for (std::size_t i = 0; i < values.size(); ++i) {
          const sql::Value& v = values[i];
          // Integers, the commonest columns, go straight into the text.
          if (v.kind() == sql::Kind::kInt) {
            csv.Int(v.int_value());
          } else if (v.kind() == sql::Kind::kUint) {
            csv.Uint(v.uint_value());
          } else {
            csv.Field(CSVText(Stored(v, narrow_, i, value_), scratch_));
          }
        }
        csv.EndRecord();
      }
      first_row_ = false;
    }
  }
  void Fail(const base::Error& e) {
    failure_ = base::Error::WithCause(e.message(), e).WithDetail(core::ReadFailure{});
    text_.clear();
    pos_ = 0;
    (void)rows_.Close();
    reader_.reset();
  }

  std::string item_;
  std::optional<sql::SnapshotReader> reader_;  // PostgreSQL: where rows_ are read, closed after them
  End end_;
  sql::Rows rows_;
  std::vector<std::string> columns_;
  std::vector<bool> narrow_;
  bool json_;
  std::vector<std::size_t> order_;  // JSON: the columns in the order of their keys
  std::vector<std::string> keys_;   // JSON: each of order_'s members up to its value
  std::string text_;                // made, not yet read from pos_
  std::size_t pos_ = 0;
  bool started_ = false, first_row_ = true, ended_ = false;
  std::optional<base::Error> failure_;
  std::string scratch_;
  sql::Value value_;
};

// The table of an item: its name without the suffix of the format the
// source writes (".json" for "json", ".csv" for every other), so that a
// table whose own name ends in the other suffix keeps it (report.json
// exported as CSV is the table report.json).
std::string StripSuffix(std::string name, const std::string& format) {
  const std::string_view suffix = format == "json" ? ".json" : ".csv";
  if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

}  // namespace

DatabaseSource::DatabaseSource(std::string dbType, std::string connectionStr, std::string exportFormat,
                               std::vector<std::string> tables)
    : dbType_(std::move(dbType)),
      connectionStr_(std::move(connectionStr)),
      exportFormat_(exportFormat.empty() ? "csv" : std::move(exportFormat)),
      tables_(std::move(tables)) {}

DatabaseSource::DatabaseSource(std::string dbType, std::shared_ptr<sql::Connector> connector,
                               std::string exportFormat, std::vector<std::string> tables)
    : dbType_(std::move(dbType)),
      connector_(std::move(connector)),
      exportFormat_(exportFormat.empty() ? "csv" : std::move(exportFormat)),
      tables_(std::move(tables)) {}

DatabaseSource::~DatabaseSource() { (void)Close(); }

sql::DB DatabaseSource::Handle() const {
  std::lock_guard lk(mu_);
  return db_;
}

base::Status DatabaseSource::Connect(const base::Context& ctx) {
  std::shared_ptr<sql::Connector> connector = connector_;
  if (!connector) {
    if (dbType_ == "sqlite3") {
      // A source file is only read: a mistyped path fails instead of
      // creating an empty database.
      auto cfg = sql::ParseSQLiteDSN(connectionStr_);
      if (!cfg) return base::Err(base::Wrapf(cfg.error(), "failed to connect to database"));
      connector = sql::NewSQLiteConnector(sql::ReadOnly(std::move(*cfg)));
    } else if (dbType_ == "mysql") {
      auto cfg = sql::MySQLExportConnection(connectionStr_);
      if (!cfg) return base::Err(base::Wrapf(cfg.error(), "failed to connect to database"));
      connector = sql::NewMySQLConnector(std::move(*cfg));
    } else {
      auto driver = sql::LookupDriver(dbType_);
      if (!driver) return base::Err(base::Wrapf(driver.error(), "failed to connect to database"));
      auto c = (*driver)->OpenConnector(connectionStr_);
      if (!c) return base::Err(base::Wrapf(c.error(), "failed to connect to database"));
      connector = std::move(*c);
    }
  }
  auto db = core::InitDB(ctx, std::move(connector), core::DBConfig{dbType_, "", 10, 5, std::chrono::hours(1)});
  if (!db) return base::Err(db.error());
  // Rows that a policy hides fail the table; instants are read in UTC.
  if (dbType_ == "postgres") db->SetSessionInit(sql::PostgresExportStatements());
  {
    std::lock_guard snap(snapshot_mu_);
    snapshot_.reset();
  }
  std::lock_guard lk(mu_);
  if (opened_) (void)db_.Close();
  db_ = std::move(*db);
  opened_ = true;
  connected_ = true;
  return {};
}

base::Status DatabaseSource::Close() {
  {
    std::lock_guard snap(snapshot_mu_);
    snapshot_.reset();
  }
  std::lock_guard lk(mu_);
  if (!opened_) return {};
  connected_ = false;
  opened_ = false;
  return db_.Close();
}

base::Result<sql::Rows> DatabaseSource::Statements::Query(const base::Context& ctx, std::string_view query) const {
  return snapshot != nullptr ? snapshot->Query(ctx, query) : db->Query(ctx, query);
}

sql::Row DatabaseSource::Statements::QueryRow(const base::Context& ctx, std::string_view query) const {
  return snapshot != nullptr ? snapshot->QueryRow(ctx, query) : db->QueryRow(ctx, query);
}

base::Result<sql::SnapshotReader> DatabaseSource::BeginRead(const base::Context& ctx, const sql::DB& db) {
  std::shared_ptr<sql::SharedSnapshot> snapshot;
  {
    std::lock_guard lk(snapshot_mu_);
    if (!snapshot_) {
      auto taken = sql::SharedSnapshot::Take(ctx, db);
      if (!taken) return base::Err(base::Wrapf(taken.error(), "failed to take the job's snapshot of the database"));
      snapshot_ = std::move(*taken);
    }
    snapshot = snapshot_;
  }
  auto reader = snapshot->Read(ctx);
  if (!reader) return base::Err(base::Wrapf(reader.error(), "failed to read the job's snapshot of the database"));
  return reader;
}

base::Status DatabaseSource::EndRead(const base::Context& ctx, sql::SnapshotReader& reader, const Table& table,
                                     std::uint64_t rows) const {
  if (rows == 0) {
    // Its storage replaced since the snapshot (pg_class as the snapshot
    // has it against the file of now), a table that had rows reads empty.
    // VACUUM FULL and CLUSTER replace it too but keep the rows in view, so
    // only an empty read is in doubt.
    auto quoted = sql::QuoteTableName(dbType_, table.name);
    if (!quoted) return base::Err(quoted.error());
    bool replaced = false;
    auto st = reader
                  .QueryRow(ctx,
                            "SELECT COALESCE(c.relfilenode <> pg_catalog.pg_relation_filenode(c.oid), false) "
                            "FROM pg_catalog.pg_class c WHERE c.oid = $1::regclass",
                            {sql::Value(*quoted)})
                  .Scan(replaced);
    // No row: the table is younger than the snapshot, and empty in it.
    if (!st && !base::Is(st.error(), sql::ErrNoRows())) return st;
    if (replaced) {
      return base::Err(
          "it was emptied or rewritten (TRUNCATE, ALTER TABLE) after the job's snapshot of the database was taken, "
          "so the snapshot shows it empty: run the job again");
    }
  }
  return reader.Commit(ctx);
}

base::Result<std::vector<DatabaseSource::Table>> DatabaseSource::ListTables(const base::Context& ctx,
                                                                          const Statements& on) const {
  std::string query;
  if (dbType_ == "sqlite3") {
    // "_" is escaped: only SQLite's own tables start with "sqlite_".
    query = "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
  } else if (dbType_ == "postgres") {
    // The ordinary tables of pg_tables: a partitioned table holds no rows of
    // its own, its partitions are listed. Each is read alone (ONLY), its
    // children being listed as themselves, so that a table that becomes a
    // child after the listing is not read twice. A foreign table that is a
    // partition or inherits from a table is listed too: its rows are its
    // parent's, which is read without them (a foreign table of its own
    // stays out, as it always was). Temporary tables of other sessions
    // cannot be read, so they are left out.
    query =
        "SELECT n.nspname, c.relname "
        "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE (c.relkind = 'r' OR (c.relkind = 'f' AND EXISTS "
        "(SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhrelid = c.oid))) AND "
        "n.nspname != 'pg_catalog' AND n.nspname != 'information_schema' AND "
        "n.nspname NOT LIKE 'pg\\_temp\\_%' AND n.nspname NOT LIKE 'pg\\_toast\\_temp\\_%'";
  } else if (dbType_ == "mysql") {
    query = "SHOW TABLES";
  } else {
    return base::Err(base::Errorf("unsupported database type: {}", dbType_));
  }
  auto rows = on.Query(ctx, query);
  if (!rows) return base::Err(rows.error());
  std::vector<Table> tables;
  std::string schema_of_dotted;  // the schema to name a table whose name holds "."
  while (rows->Next()) {
    Table t;
    sql::TableName shown;  // how the item names it
    if (dbType_ == "postgres") {
      if (auto st = rows->Scan(t.name.schema, t.name.table); !st) return base::Err(st.error());
      t.only = true;
      shown = t.name;
      if (shown.schema == "public" && shown.table.find('.') == std::string::npos) shown.schema.clear();
    } else {
      if (auto st = rows->Scan(t.name.table); !st) return base::Err(st.error());
      if (t.name.table.find('.') != std::string::npos) {
        // Named with its database, as a user would write it in the
        // configuration, so that the first "." ends the schema.
        if (schema_of_dotted.empty()) {
          if (dbType_ == "sqlite3") {
            schema_of_dotted = "main";
          } else {
            auto st = on.QueryRow(ctx, "SELECT DATABASE()").Scan(schema_of_dotted);
            if (!st) return base::Err(st.error());
          }
        }
        t.name.schema = schema_of_dotted;
      }
      shown = t.name;
    }
    t.item = sql::FormatTableName(shown);
    tables.push_back(std::move(t));
  }
  if (rows->Err()) return base::Err(*rows->Err());
  return tables;
}

base::Result<std::vector<DatabaseSource::Table>> DatabaseSource::ConfiguredTables() const {
  std::vector<Table> tables;
  for (const auto& text : tables_) {
    auto name = sql::ParseTableName(text);
    if (!name) return base::Err(name.error());
    tables.push_back(Table{std::move(*name), text});
  }
  return tables;
}

base::Result<std::string> DatabaseSource::FromName(const Table& table) const {
  auto quoted = sql::QuoteTableName(dbType_, table.name);
  if (!quoted || !table.only) return quoted;
  return "ONLY " + *quoted;
}

base::Result<DatabaseSource::Table> DatabaseSource::TableOf(const std::string& path) const {
  std::string item = StripSuffix(path, exportFormat_);
  {
    std::lock_guard lk(listed_mu_);
    if (auto it = listed_.find(item); it != listed_.end()) return it->second;
  }
  auto name = sql::ParseTableName(item);
  if (!name) return base::Err(base::Wrapf(name.error(), "failed to query table {}", item));
  return Table{std::move(*name), std::move(item)};
}

std::unique_ptr<core::Listing> DatabaseSource::ListFiles(const base::Context& ctx) {
  return core::Listing::Start(
      ctx,
      [this](core::Listing::Emitter& out) -> base::Status {
        if (!connected_) return base::Err(ErrNotConnected());
        sql::DB db = Handle();
        const base::Context& lctx = out.context();
        std::optional<sql::SnapshotReader> reader;
        if (dbType_ == "postgres") {
          auto r = BeginRead(lctx, db);
          if (!r) return base::Err(base::Wrapf(r.error(), "failed to list tables"));
          reader.emplace(std::move(*r));
        }
        const Statements on{&db, reader ? &*reader : nullptr};
        base::Result<std::vector<Table>> tables = base::Err("no tables");
        if (tables_.empty()) {
          tables = ListTables(lctx, on);
          if (!tables) return base::Err(base::Wrapf(tables.error(), "failed to list tables"));
        } else {
          tables = ConfiguredTables();
          if (!tables) return base::Err(tables.error());
        }
        for (const auto& table : *tables) {
          if (auto err = lctx.Err()) return base::Err(*err);
          std::int64_t count = 0;
          auto quoted = FromName(table);
          base::Status st = quoted ? on.QueryRow(lctx, "SELECT COUNT(*) FROM " + *quoted).Scan(count)
                                   : base::Status(base::Err(quoted.error()));
          if (!st) return base::Err(base::Wrapf(st.error(), "failed to get row count for table {}", table.item));
          core::FileInfo item{table.item + "." + exportFormat_, count * kBytesPerRow, false,
                              base::UnixSeconds(base::SystemClock().Now())};
          {
            std::lock_guard lk(listed_mu_);
            listed_[table.item] = table;
          }
          if (!out.Emit(std::move(item))) {
            return base::Err(lctx.Err() ? *lctx.Err() : base::ErrCanceled());
          }
        }
        if (reader) {
          if (auto st = reader->Commit(lctx); !st) return base::Err(base::Wrapf(st.error(), "failed to list tables"));
        }
        return {};
      },
      10);
}

base::Result<std::unique_ptr<base::ReadCloser>> DatabaseSource::ReadFile(const base::Context& ctx,
                                                                       const std::string& path) {
  if (!connected_) return base::Err(ErrNotConnected());
  sql::DB db = Handle();
  auto table = TableOf(path);
  if (!table) return base::Err(table.error());
  try {
    auto quoted = FromName(*table);
    if (!quoted) return base::Err(base::Wrapf(quoted.error(), "failed to query table {}", table->item));
    auto query = ExportQueryFor(ctx, db, dbType_, *quoted);
    if (!query) return base::Err(base::Wrapf(query.error(), "failed to query table {}", table->item));
    // The tables of a PostgreSQL job are read as of one moment, in parallel.
    std::optional<sql::SnapshotReader> reader;
    if (dbType_ == "postgres") {
      auto r = BeginRead(ctx, db);
      if (!r) return base::Err(base::Wrapf(r.error(), "failed to query table {}", table->item));
      reader.emplace(std::move(*r));
    }
    auto rows = Statements{&db, reader ? &*reader : nullptr}.Query(ctx, query->sql);
    if (!rows) return base::Err(base::Wrapf(rows.error(), "failed to query table {}", table->item));
    const bool json = exportFormat_ == "json";
    auto columns = rows->Columns();
    if (!columns) {
      return base::Err(json ? base::Wrapf(columns.error(), "failed to scan row")
                            : base::Wrapf(columns.error(), "failed to get columns"));
    }
    TableStream::End end_read;
    if (reader) {
      end_read = [this, ctx, t = *table](sql::SnapshotReader& r, std::uint64_t n) -> base::Status {
        auto end = EndRead(ctx, r, t, n);
        if (!end) return base::Err(base::Wrapf(end.error(), "failed to query table {}", t.item));
        return {};
      };
    }
    return std::unique_ptr<base::ReadCloser>(
        std::make_unique<TableStream>(table->item, std::move(reader), std::move(end_read), std::move(*rows),
                                      std::move(*columns), std::move(query->narrow), json));
  } catch (const std::bad_alloc&) {
    return base::Err(base::Errorf("failed to export table {}: out of memory", table->item));
  }
}

std::unique_ptr<DatabaseSource> NewDatabaseSource(std::string dbType, std::string connectionStr,
                                                  std::string exportFormat, std::vector<std::string> tables) {
  return std::make_unique<DatabaseSource>(std::move(dbType), std::move(connectionStr), std::move(exportFormat),
                                          std::move(tables));
}

std::unique_ptr<DatabaseSource> NewDatabaseSource(std::string dbType, std::shared_ptr<sql::Connector> connector,
                                                  std::string exportFormat, std::vector<std::string> tables) {
  return std::make_unique<DatabaseSource>(std::move(dbType), std::move(connector), std::move(exportFormat),
                                          std::move(tables));
}

}  // namespace orvane::sources

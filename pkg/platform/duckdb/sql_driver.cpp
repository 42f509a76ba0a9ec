/*
 * Adapts the engine layer to the SQL access layer's driver interfaces. DriverImpl makes a
 * ConnectorImpl for each connection text. The connector opens one Database on its first Connect
 * and then hands out a DriverConnImpl per call, each a new Connection to that same database.
 * Arguments go through Args, which turns SQL-layer values into engine Values. Query rows come back
 * through DriverRowsImpl, which reads each column with Get and converts it with ToSQL.
 */
#include "pkg/platform/duckdb/sql_driver.h"

#include <mutex>

#include <fmt/format.h>

#include "pkg/platform/duckdb/duckdb.h"

namespace orvane::platform::duckdb {

namespace {

// Maps each engine kind to an SQL-layer kind. NULL, bytes, booleans, numbers and text keep their
// kind. Numeric, Time and Interval become text. Date and Timestamp become times at offset 0, with
// a Date placed at its midnight; for example, Date{19753} becomes 19753 × 86400 seconds.
sql::Value ToSQL(Value v) {
  return std::visit(
      [](auto&& x) -> sql::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sql::Value();
        } else if constexpr (std::is_same_v<T, Blob>) {
          return sql::Value(sql::Bytes{std::move(x.bytes)});
        } else if constexpr (std::is_same_v<T, Numeric>) {
          return sql::Value(std::move(x.text));
        } else if constexpr (std::is_same_v<T, Date>) {
          return sql::Value(sql::Time{std::int64_t{x.days} * 86400, 0, 0});
        } else if constexpr (std::is_same_v<T, Time>) {
          return sql::Value(FormatTime(x));
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          // Division truncates toward zero, so a negative remainder is moved into the previous
          // second. For example, Timestamp{-1} gives secs 0 and us -1, which becomes secs -1 and
          // us 999999, stored as 999999000 ns.
          std::int64_t secs = x.micros / 1000000, us = x.micros % 1000000;
          if (us < 0) {
            us += 1000000;
            --secs;
          }
          // TIMESTAMP and TIMESTAMPTZ both map to offset 0; the utc flag is not carried over.
          return sql::Value(sql::Time{secs, static_cast<std::int32_t>(us * 1000), 0});
        } else if constexpr (std::is_same_v<T, Interval>) {
          // For example, Interval{1, 2, 3000000} becomes "1 months 2 days 3000000 microseconds".
          return sql::Value(fmt::format("{} months {} days {} microseconds", x.months, x.days, x.micros));
        } else {
          return sql::Value(std::move(x));  // bool, integers, floats, text
        }
      },
      std::move(v));
}

// Converts in the other direction, for bound arguments. A time becomes a UTC Timestamp built from
// its seconds plus its nanoseconds cut to micros. Its offset is not used, so 1700000000 s at +3600
// binds as 1700000000000000 µs, the same instant.
Value FromSQL(const sql::Value& v) {
  switch (v.kind()) {
    case sql::Kind::kNull: return Value{};
    case sql::Kind::kText: return Value{v.text()};
    case sql::Kind::kBytes: return Value{Blob{v.bytes()}};
    case sql::Kind::kInt: return Value{v.int_value()};
    case sql::Kind::kUint: return Value{v.uint_value()};
    case sql::Kind::kFloat32: return Value{v.float32_value()};
    case sql::Kind::kFloat64: return Value{v.float64_value()};
    case sql::Kind::kBool: return Value{v.bool_value()};
    case sql::Kind::kTime: {
      const sql::Time& t = v.time_value();
      return Value{Timestamp{t.unix_seconds * 1000000 + t.nanos / 1000, true}};
    }
  }
  return Value{};
}

// Converts every argument up front, so the engine call gets a complete Value list in the same
// order.
std::vector<Value> Args(std::span<const sql::Value> args) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(FromSQL(a));
  return out;
}

class DriverRowsImpl final : public sql::DriverRows {
 public:
  explicit DriverRowsImpl(Rows rows) : rows_(std::move(rows)) {}
  const std::vector<std::string>& Columns() const override { return rows_.Columns(); }
  // Returns false at the end of the rows. The first column that fails to read ends the call with
  // that error.
  base::Result<bool> Next(const base::Context&, std::vector<sql::Value>& row) override {
    if (!rows_.Next()) return false;
    row.resize(rows_.ColumnCount());
    for (std::size_t i = 0; i < row.size(); ++i) {
      auto v = rows_.Get(i);
      if (!v) return base::Err(v.error());
      row[i] = ToSQL(std::move(*v));
    }
    return true;
  }
  base::Status Close() override {
    // Replacing rows_ with an empty Rows releases the held result at once.
    rows_ = Rows();
    return {};
  }

 private:
  Rows rows_;
};

class DriverConnImpl final : public sql::DriverConn {
 public:
  explicit DriverConnImpl(Connection c) : conn_(std::move(c)) {}
  // Runs a trivial statement so that a closed connection or a done context shows up as an error.
  base::Status Ping(const base::Context& ctx) override {
    auto r = conn_.Exec(ctx, "SELECT 1");
    if (!r) return base::Err(r.error());
    return {};
  }
  base::Result<sql::ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                     std::span<const sql::Value> args) override {
    auto r = conn_.Exec(ctx, std::string(query), Args(args));
    if (!r) return base::Err(r.error());
    // The changed-row count fills the first field; the second field is always 0 here.
    return sql::ExecResult{*r, 0};
  }
  base::Result<std::unique_ptr<sql::DriverRows>> Query(const base::Context& ctx, std::string_view query,
                                                       std::span<const sql::Value> args) override {
    auto r = conn_.Query(ctx, std::string(query), Args(args));
    if (!r) return base::Err(r.error());
    return std::unique_ptr<sql::DriverRows>(std::make_unique<DriverRowsImpl>(std::move(*r)));
  }
  // The connection counts as valid while the engine Connection is open.
  bool IsValid() const override { return conn_.is_open(); }
  base::Status Close() override {
    conn_.Close();
    return {};
  }

 private:
  Connection conn_;
};

class ConnectorImpl final : public sql::Connector {
 public:
  explicit ConnectorImpl(std::string path) : path_(std::move(path)) {}
  // The mutex makes the first-use open happen once even when the pool connects from several
  // threads, and it keeps db_ stable while it is read.
  base::Result<std::unique_ptr<sql::DriverConn>> Connect(const base::Context&) override {
    std::lock_guard lk(mu_);
    if (!db_.is_open()) {
      // Opened on first use, so that reading the connection text connects nothing.
      auto db = Database::Open(path_ == ":memory:" ? "" : path_);
      if (!db) return base::Err(db.error());
      db_ = std::move(*db);
    }
    auto c = db_.Connect();
    if (!c) return base::Err(c.error());
    return std::unique_ptr<sql::DriverConn>(std::make_unique<DriverConnImpl>(std::move(*c)));
  }
  std::string DriverName() const override { return "duckdb"; }

 private:
  std::string path_;
  std::mutex mu_;
  Database db_;
};

class DriverImpl final : public sql::Driver {
 public:
  // Nothing is opened here; the connector only keeps the text until its first Connect.
  base::Result<std::shared_ptr<sql::Connector>> OpenConnector(std::string_view dsn) override {
    return std::shared_ptr<sql::Connector>(std::make_shared<ConnectorImpl>(std::string(dsn)));
  }
};

}  // namespace

// Each call makes a separate driver object.
std::shared_ptr<sql::Driver> NewSQLDriver() { return std::make_shared<DriverImpl>(); }

base::Status RegisterSQLDriver() {
  // A function-local static is initialised once, even when several threads call at the same time,
  // so only the first call registers. Every later call returns that first status, a failure
  // included.
  static base::Status result = sql::RegisterDriver("duckdb", NewSQLDriver());
  return result;
}

}  // namespace orvane::platform::duckdb

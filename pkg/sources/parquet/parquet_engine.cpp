#include "pkg/sources/parquet/parquet_engine.h"

#include <shared_mutex>

namespace orvane::sources {

namespace duck = platform::duckdb;
namespace sql = platform::sql;

namespace {

// The appends of one appender run in a transaction of their own, committed
// when it closes. Each flush of a batch then only moves rows into the
// transaction's storage; committed one by one, every batch smaller than the
// engine's row group was copied into the table a second time on commit.
class DuckDBAppender final : public EngineAppender {
 public:
  DuckDBAppender(duck::Appender a, duck::Connection conn) : app_(std::move(a)), conn_(std::move(conn)) {}
  ~DuckDBAppender() override {
    if (!closed_) (void)Close();
  }
  base::Status AppendRow(const std::vector<duck::Value>& row) override { return app_.AppendRow(row); }
  base::Status AppendSQLRow(std::span<const sql::Value> row) override { return app_.AppendRow(row); }
  std::optional<std::size_t> FailedColumn() const override {
    std::size_t c = app_.FailedColumn();
    if (c == duck::Appender::kNoColumn) return std::nullopt;
    return c;
  }
  base::Status Flush() override { return app_.Flush(); }
  base::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    auto st = app_.Close();
    auto bg = base::Context::Background();
    if (!st) {
      (void)conn_.Exec(bg, "ROLLBACK");
      return st;
    }
    if (auto r = conn_.Exec(bg, "COMMIT"); !r) {
      (void)conn_.Exec(bg, "ROLLBACK");
      return base::Err(r.error());
    }
    return {};
  }

 private:
  duck::Appender app_;
  duck::Connection conn_;
  bool closed_ = false;
};

class DuckDBEngine final : public ParquetEngine {
 public:
  DuckDBEngine(duck::Database db, duck::Connection exec, duck::Connection query)
      : db_(std::move(db)), exec_(std::move(exec)), query_(std::move(query)) {}

  base::Status Exec(const base::Context& ctx, const std::string& sql) override {
    std::shared_lock lk(mu_);
    auto r = exec_.Exec(ctx, sql);
    if (!r) return base::Err(r.error());
    return {};
  }

  base::Result<std::uint64_t> ExecCount(const base::Context& ctx, const std::string& sql) override {
    std::shared_lock lk(mu_);
    auto r = exec_.Exec(ctx, sql);
    if (!r) return base::Err(r.error());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*r, 0));
  }

  base::Result<std::vector<std::string>> QueryStrings(const base::Context& ctx, const std::string& sql) override {
    std::shared_lock lk(mu_);
    auto rows = query_.Query(ctx, sql);
    if (!rows) return base::Err(rows.error());
    std::vector<std::string> out;
    while (rows->Next()) {
      auto v = rows->Get(0);
      if (!v) return base::Err(v.error());
      if (auto* s = std::get_if<std::string>(&*v)) {
        out.push_back(*s);
      } else if (duck::IsNull(*v)) {
        out.emplace_back();
      } else {
        return base::Err("query did not return text");
      }
    }
    return out;
  }

  base::Result<std::int64_t> QueryInt(const base::Context& ctx, const std::string& sql) override {
    std::shared_lock lk(mu_);
    auto rows = query_.Query(ctx, sql);
    if (!rows) return base::Err(rows.error());
    if (!rows->Next()) return base::Err("query returned no row");
    auto v = rows->Get(0);
    if (!v) return base::Err(v.error());
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&*v)) return static_cast<std::int64_t>(*u);
    return base::Err("query did not return an integer");
  }

  base::Result<std::unique_ptr<EngineAppender>> NewAppender(const std::string& table) override {
    std::shared_lock lk(mu_);
    if (auto r = exec_.Exec(base::Context::Background(), "BEGIN TRANSACTION"); !r) return base::Err(r.error());
    auto a = exec_.NewAppender("", table);
    if (!a) {
      (void)exec_.Exec(base::Context::Background(), "ROLLBACK");
      return base::Err(a.error());
    }
    return std::unique_ptr<EngineAppender>(std::make_unique<DuckDBAppender>(std::move(*a), exec_));
  }

  void Interrupt() override {
    std::shared_lock lk(mu_);
    exec_.Interrupt();
    query_.Interrupt();
  }

  // Waits for statements still running; Interrupt first to end them soon.
  base::Status Close() override {
    std::unique_lock lk(mu_);
    exec_.Close();
    query_.Close();
    db_.Close();
    return {};
  }

 private:
  std::shared_mutex mu_;  // Close waits for the statements under way
  duck::Database db_;
  duck::Connection exec_;
  duck::Connection query_;
};

}  // namespace

duck::Value EngineValue(const sql::Value& v) {
  switch (v.kind()) {
    case sql::Kind::kNull: return duck::Value{};
    case sql::Kind::kText: return duck::Value{v.text()};
    case sql::Kind::kBytes: return duck::Value{duck::Blob{v.bytes()}};
    case sql::Kind::kInt: return duck::Value{v.int_value()};
    case sql::Kind::kUint: return duck::Value{v.uint_value()};
    case sql::Kind::kFloat32: return duck::Value{v.float32_value()};
    case sql::Kind::kFloat64: return duck::Value{v.float64_value()};
    case sql::Kind::kBool: return duck::Value{v.bool_value()};
    case sql::Kind::kTime: return duck::Value{duck::WallTimestamp(v.time_value())};
  }
  return duck::Value{};
}

base::Status EngineAppender::AppendSQLRow(std::span<const sql::Value> row) {
  std::vector<duck::Value> values;
  values.reserve(row.size());
  for (const auto& v : row) values.push_back(EngineValue(v));
  return AppendRow(values);
}

base::Result<std::unique_ptr<ParquetEngine>> OpenDuckDBEngine(const EngineOptions& options) {
  auto db = duck::Database::Open("", duck::Options{options.settings});
  if (!db) return base::Err(db.error());
  auto exec = db->Connect();
  if (!exec) return base::Err(exec.error());
  auto query = db->Connect();
  if (!query) return base::Err(query.error());
  return std::unique_ptr<ParquetEngine>(
      std::make_unique<DuckDBEngine>(std::move(*db), std::move(*exec), std::move(*query)));
}

}  // namespace orvane::sources

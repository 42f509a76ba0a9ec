// Test helpers for the Parquet source: an engine that records every
// statement and lets a test decide outcomes (passing the rest on to a real
// engine when it has one), a memory logger, and a scripted source database.
// Only tests include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/core/transfer.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/sources/parquet/parquet_engine.h"
#include "pkg/sources/parquet/parquet_source.h"
#include "pkg/sources/parquet/parquet_sql.h"
#include "testing/support/http_server.h"

namespace orvane::sources::testing {

namespace duck = platform::duckdb;

class MemoryLogger final : public Logger {
 public:
  void Error(const std::string& msg) override { Add("[ERROR] " + msg); }
  void Info(const std::string& msg) override { Add("[INFO] " + msg); }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string Text() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// What a recording engine saw, shared with the test after the source has
// taken the engine.
struct EngineLog {
  struct Flush {
    std::string table;
    std::size_t rows;
    bool close;
  };
  mutable std::mutex mu;
  std::vector<std::string> statements;  // Exec and queries, in order
  std::vector<Flush> flushes;
  std::vector<std::vector<duck::Value>> appended;
  int interrupts = 0;
  int closes = 0;

  // Decides a statement's outcome; nothing means "pass it on" (to the real
  // engine, or success when there is none).
  std::function<std::optional<base::Status>(const base::Context&, const std::string&)> on_exec;
  std::function<std::optional<base::Result<std::vector<std::string>>>(const std::string&)> on_strings;
  std::function<std::optional<base::Result<std::int64_t>>(const std::string&)> on_int;
  // The rows a statement wrote (a COPY's) when no real engine runs it; 0 without.
  std::function<std::uint64_t(const std::string&)> on_count;
  std::optional<base::Error> close_error;

  std::vector<std::string> Statements() const {
    std::lock_guard lk(mu);
    return statements;
  }
  std::vector<Flush> Flushes() const {
    std::lock_guard lk(mu);
    return flushes;
  }
  void Record(const std::string& s) {
    std::lock_guard lk(mu);
    statements.push_back(s);
  }
};

class RecordingAppender final : public EngineAppender {
 public:
  RecordingAppender(std::shared_ptr<EngineLog> log, std::string table, std::unique_ptr<EngineAppender> inner)
      : log_(std::move(log)), table_(std::move(table)), inner_(std::move(inner)) {}
  base::Status AppendRow(const std::vector<duck::Value>& row) override {
    ++pending_;
    {
      std::lock_guard lk(log_->mu);
      if (log_->appended.size() < 1000) log_->appended.push_back(row);
    }
    return inner_ ? inner_->AppendRow(row) : base::Status{};
  }
  // The SQL values go on to the real engine as they are, which is how the
  // source's rows reach it; the log keeps them as the engine's values.
  base::Status AppendSQLRow(std::span<const platform::sql::Value> row) override {
    ++pending_;
    {
      std::lock_guard lk(log_->mu);
      if (log_->appended.size() < 1000) {
        std::vector<duck::Value> values;
        for (const auto& v : row) values.push_back(EngineValue(v));
        log_->appended.push_back(std::move(values));
      }
    }
    return inner_ ? inner_->AppendSQLRow(row) : base::Status{};
  }
  std::optional<std::size_t> FailedColumn() const override { return inner_ ? inner_->FailedColumn() : std::nullopt; }
  base::Status Flush() override { return Done(false); }
  base::Status Close() override { return Done(true); }

 private:
  base::Status Done(bool close) {
    {
      std::lock_guard lk(log_->mu);
      log_->flushes.push_back({table_, pending_, close});
    }
    pending_ = 0;
    if (!inner_) return {};
    return close ? inner_->Close() : inner_->Flush();
  }
  std::shared_ptr<EngineLog> log_;
  std::string table_;
  std::unique_ptr<EngineAppender> inner_;
  std::size_t pending_ = 0;
};

class RecordingEngine final : public ParquetEngine {
 public:
  RecordingEngine(std::shared_ptr<EngineLog> log, std::unique_ptr<ParquetEngine> inner = nullptr)
      : log_(std::move(log)), inner_(std::move(inner)) {}

  base::Status Exec(const base::Context& ctx, const std::string& sql) override {
    log_->Record(sql);
    if (log_->on_exec) {
      if (auto r = log_->on_exec(ctx, sql)) return *r;
    }
    return inner_ ? inner_->Exec(ctx, sql) : base::Status{};
  }
  base::Result<std::uint64_t> ExecCount(const base::Context& ctx, const std::string& sql) override {
    log_->Record(sql);
    if (log_->on_exec) {
      if (auto r = log_->on_exec(ctx, sql)) {
        if (!*r) return base::Err(r->error());
        return std::uint64_t{0};
      }
    }
    if (inner_) return inner_->ExecCount(ctx, sql);
    return log_->on_count ? log_->on_count(sql) : std::uint64_t{0};
  }
  base::Result<std::vector<std::string>> QueryStrings(const base::Context& ctx, const std::string& sql) override {
    log_->Record(sql);
    if (log_->on_strings) {
      if (auto r = log_->on_strings(sql)) return *r;
    }
    if (inner_) return inner_->QueryStrings(ctx, sql);
    return std::vector<std::string>{};
  }
  base::Result<std::int64_t> QueryInt(const base::Context& ctx, const std::string& sql) override {
    log_->Record(sql);
    if (log_->on_int) {
      if (auto r = log_->on_int(sql)) return *r;
    }
    if (inner_) return inner_->QueryInt(ctx, sql);
    return std::int64_t{0};
  }
  base::Result<std::unique_ptr<EngineAppender>> NewAppender(const std::string& table) override {
    std::unique_ptr<EngineAppender> inner;
    if (inner_) {
      auto a = inner_->NewAppender(table);
      if (!a) return base::Err(a.error());
      inner = std::move(*a);
    }
    return std::unique_ptr<EngineAppender>(std::make_unique<RecordingAppender>(log_, table, std::move(inner)));
  }
  void Interrupt() override {
    {
      std::lock_guard lk(log_->mu);
      ++log_->interrupts;
    }
    if (inner_) inner_->Interrupt();
  }
  base::Status Close() override {
    {
      std::lock_guard lk(log_->mu);
      ++log_->closes;
    }
    if (inner_) (void)inner_->Close();
    if (log_->close_error) return base::Err(*log_->close_error);
    return {};
  }

 private:
  std::shared_ptr<EngineLog> log_;
  std::unique_ptr<ParquetEngine> inner_;
};

// An opener handing the source a recording engine (over a real one when
// `real` holds options for it).
inline EngineOpener RecordingOpener(std::shared_ptr<EngineLog> log, std::optional<EngineOptions> real = std::nullopt) {
  return [log, real]() -> base::Result<std::unique_ptr<ParquetEngine>> {
    std::unique_ptr<ParquetEngine> inner;
    if (real) {
      auto e = OpenDuckDBEngine(*real);
      if (!e) return base::Err(e.error());
      inner = std::move(*e);
    }
    return std::unique_ptr<ParquetEngine>(std::make_unique<RecordingEngine>(log, std::move(inner)));
  };
}

// A source database made of tables held in memory, with scriptable failures.
struct FakeTable {
  SourceColumns columns;
  std::vector<std::vector<duck::Value>> rows;
  std::size_t generated = 0;  // rows made on the fly: {i, "row i"}
  std::optional<std::size_t> fail_at_row;
};

class FakeSourceDB final : public ParquetSourceDB {
 public:
  struct State {
    std::mutex mu;
    std::map<std::string, FakeTable> tables;  // by the quoted name the source uses
    std::vector<std::string> list;            // what the catalog query returns
    std::vector<std::string> queries;
    std::map<std::string, base::Error> count_errors;  // by quoted name
    int closes = 0;
  };
  explicit FakeSourceDB(std::shared_ptr<State> st) : st_(std::move(st)) {}

  base::Result<std::vector<std::string>> QueryStrings(const base::Context&, const std::string& sql) override {
    std::lock_guard lk(st_->mu);
    st_->queries.push_back(sql);
    return st_->list;
  }
  base::Result<std::int64_t> QueryInt(const base::Context&, const std::string& sql) override {
    std::lock_guard lk(st_->mu);
    st_->queries.push_back(sql);
    std::string name = sql.substr(sql.rfind(' ') + 1);
    if (auto it = st_->count_errors.find(name); it != st_->count_errors.end()) return base::Err(it->second);
    auto it = st_->tables.find(name);
    if (it == st_->tables.end()) return base::Err("no such table: " + name);
    return static_cast<std::int64_t>(it->second.rows.size() + it->second.generated);
  }
  base::Result<SourceColumns> Columns(const base::Context&, const std::string& table) override {
    std::lock_guard lk(st_->mu);
    st_->queries.push_back("columns of " + table);
    for (auto& [name, t] : st_->tables) {
      if (name == parquet::QuoteTable("mysql", table).value_or("") ||
          name == parquet::QuoteTable("sqlite3", table).value_or("")) {
        return t.columns;
      }
    }
    return base::Err("failed to query table structure: no such table");
  }
  base::Result<std::unique_ptr<SourceRows>> Query(const base::Context&, const std::string& sql) override {
    std::lock_guard lk(st_->mu);
    st_->queries.push_back(sql);
    auto* t = Find(sql);
    if (t == nullptr) return base::Err("no such table");
    return std::unique_ptr<SourceRows>(std::make_unique<Rows>(*t));
  }
  base::Status Close() override {
    std::lock_guard lk(st_->mu);
    ++st_->closes;
    return {};
  }

 private:
  class Rows final : public SourceRows {
   public:
    explicit Rows(const FakeTable& t) : t_(t) {}
    base::Result<std::optional<std::vector<duck::Value>>> Next() override {
      if (t_.fail_at_row && i_ == *t_.fail_at_row) return base::Err("connection lost");
      std::size_t n = i_++;
      if (n < t_.rows.size()) return std::optional(t_.rows[n]);
      n -= t_.rows.size();
      if (n < t_.generated) {
        return std::optional(std::vector<duck::Value>{duck::Value{static_cast<std::int64_t>(n)},
                                                      duck::Value{"row " + std::to_string(n)}});
      }
      return std::optional<std::vector<duck::Value>>();
    }

   private:
    const FakeTable& t_;
    std::size_t i_ = 0;
  };
  FakeTable* Find(const std::string& sql) {
    for (auto& [name, t] : st_->tables) {
      if (sql.find("FROM " + name) != std::string::npos) return &t;
    }
    return nullptr;
  }
  std::shared_ptr<State> st_;
};

inline SourceDBOpener FakeSourceDBOpener(std::shared_ptr<FakeSourceDB::State> st) {
  return [st](const base::Context&, const std::string&, const std::string&,
              const std::shared_ptr<platform::sql::Connector>&) -> base::Result<std::unique_ptr<ParquetSourceDB>> {
    return std::unique_ptr<ParquetSourceDB>(std::make_unique<FakeSourceDB>(st));
  };
}

// Reads a stream to its end; the byte count or the first error.
inline base::Result<std::uint64_t> Drain(base::Reader& r) {
  std::vector<char> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return base::Err(n.error());
    if (*n == 0) return total;
    total += *n;
  }
}

// Every item of a listing, and its error if it sent one.
inline std::vector<core::FileInfo> CollectListing(core::Listing& l, std::optional<base::Error>* err) {
  std::vector<core::FileInfo> items;
  while (auto f = l.Files().Recv()) items.push_back(*f);
  if (auto e = l.Errors().TryRecv()) *err = *e;
  return items;
}

// What read_parquet finds in a file: column names and types, and the rows
// (in `order_by` order when given).
struct ParquetContents {
  std::vector<std::string> columns;
  std::vector<std::string> types;
  std::vector<std::vector<duck::Value>> rows;
};

inline ParquetContents ReadParquet(const std::filesystem::path& file, const std::string& order_by = "") {
  ParquetContents out;
  auto db = duck::Database::Open("");
  if (!db) return out;
  auto c = db->Connect();
  if (!c) return out;
  auto ctx = base::Context::Background();
  std::string from = " FROM read_parquet(" + platform::sql::QuoteLiteral(file.string()) + ")";
  if (auto desc = c->Query(ctx, "DESCRIBE SELECT *" + from)) {
    while (desc->Next()) {
      out.columns.push_back(std::get<std::string>(*desc->Get(0)));
      out.types.push_back(std::get<std::string>(*desc->Get(1)));
    }
  }
  if (auto rows = c->Query(ctx, "SELECT *" + from + (order_by.empty() ? "" : " ORDER BY " + order_by))) {
    while (rows->Next()) out.rows.push_back(*rows->Row());
  }
  return out;
}

// Writes a stream whole into `file` and reads that back.
inline ParquetContents ReadBack(base::ReadCloser& r, const std::filesystem::path& file,
                                const std::string& order_by = "") {
  auto bytes = base::ReadAll(r);
  if (!bytes) return {};
  std::ofstream(file, std::ios::binary) << *bytes;
  return ReadParquet(file, order_by);
}

// What hyparquet, a reader independent of the engine, finds in a file: the
// columns with their Parquet physical and logical types, and the rows as the
// tagged texts of testing/support/parquet_read.mjs (nullopt for null).
struct IndependentRead {
  struct Column {
    std::string name, physical, logical;
  };
  std::vector<Column> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::string error;  // why the file could not be read; empty when it was
};

inline IndependentRead ReadWithHyparquet(const std::filesystem::path& file) {
  IndependentRead out;
  const std::string root = ORVANE_SOURCE_DIR;
  std::string cmd = "node " + base::ShellQuote(root + "/testing/support/parquet_read.mjs") + " " +
                    base::ShellQuote(root + "/.deps/node/node_modules") + " " + base::ShellQuote(file.string()) +
                    " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    out.error = "cannot run node";
    return out;
  }
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (::pclose(p) != 0) {
    out.error = text.empty() ? "node failed" : text;
    return out;
  }
  try {
    auto doc = nlohmann::json::parse(text);
    for (const auto& c : doc.at("columns")) {
      out.columns.push_back({c.at("name").get<std::string>(), c.value("physical", ""), c.value("logical", "")});
    }
    for (const auto& r : doc.at("rows")) {
      std::vector<std::optional<std::string>> row;
      for (const auto& v : r) row.push_back(v.is_null() ? std::nullopt : std::optional(v.get<std::string>()));
      out.rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    out.error = std::string("unreadable output: ") + e.what() + ": " + text;
  }
  return out;
}

// Engine settings whose extension repositories are `repo`, with whatever the
// engine would install going to `extension_dir`.
inline EngineOptions EngineOptionsWithRepository(const std::string& repo, const std::string& extension_dir) {
  return EngineOptions{{{"custom_extension_repository", repo},
                        {"autoinstall_extension_repository", repo},
                        {"extension_directory", extension_dir}}};
}

// Engine settings that keep a real engine off the network: its extension
// repositories are a loopback port that refuses for the life of the test
// program, and whatever it would install goes to `extension_dir`.
inline EngineOptions OfflineEngineOptions(const std::string& extension_dir) {
  static const orvane::testing::RefusedLoopbackPort refused;
  return EngineOptionsWithRepository(refused.Url(), extension_dir);
}

}  // namespace orvane::sources::testing

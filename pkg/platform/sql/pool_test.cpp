// The pool's rules, over a driver that only counts what it is asked to do.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/platform/sql/db.h"
#include "testing/support/event.h"

namespace orvane::platform::sql {
namespace {

using base::Context;
using namespace std::chrono_literals;

struct Counters {
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};
  std::atomic<int> fail_connects{0};  // the next n connects fail
  std::atomic<int> die_after_idle{0}; // the next n statements on a reused session fail as a dead session
  std::mutex mu;
  std::vector<std::string> statements;  // what every session ran, "<session>:<sql>"
};

class FakeRows final : public DriverRows {
 public:
  explicit FakeRows(int n) : left_(n) {}
  const std::vector<std::string>& Columns() const override { return cols_; }
  base::Result<bool> Next(const Context&, std::vector<Value>& row) override {
    if (left_ == 0) return false;
    row = {Value(left_--)};
    return true;
  }
  base::Status Close() override { return {}; }

 private:
  std::vector<std::string> cols_{"n"};
  int left_;
};

class FakeConn final : public DriverConn {
 public:
  FakeConn(Counters* c, int id) : c_(c), id_(id) {}
  base::Status Ping(const Context&) override { return {}; }
  base::Result<ExecResult> Exec(const Context&, std::string_view q, std::span<const Value>) override {
    if (auto st = MaybeDie(); !st) return base::Err(st.error());
    std::lock_guard lk(c_->mu);
    c_->statements.push_back(std::to_string(id_) + ":" + std::string(q));
    return ExecResult{1, 0};
  }
  base::Result<std::unique_ptr<DriverRows>> Query(const Context&, std::string_view q, std::span<const Value>) override {
    if (auto st = MaybeDie(); !st) return base::Err(st.error());
    if (q == "fail") {
      // A statement error that leaves the session usable.
      return base::Err("syntax error");
    }
    return std::unique_ptr<DriverRows>(std::make_unique<FakeRows>(2));
  }
  bool IsValid() const override { return !dead_; }
  base::Status Close() override {
    ++c_->closes;
    return {};
  }

 private:
  base::Status MaybeDie() {
    bool reused = used_;
    used_ = true;
    if (reused && c_->die_after_idle.load() > 0) {
      --c_->die_after_idle;
      dead_ = true;
      return base::Err(base::Error("server has gone away").WithDetail(BadConnection{true}));
    }
    return {};
  }
  Counters* c_;
  int id_;
  bool dead_ = false;
  bool used_ = false;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(Counters* c) : c_(c) {}
  base::Result<std::unique_ptr<DriverConn>> Connect(const Context&) override {
    if (c_->fail_connects.load() > 0) {
      --c_->fail_connects;
      return base::Err("connection refused");
    }
    return std::unique_ptr<DriverConn>(std::make_unique<FakeConn>(c_, ++c_->connects));
  }
  std::string DriverName() const override { return "fake"; }

 private:
  Counters* c_;
};

DB OpenFake(Counters& c) {
  auto db = DB::Open(Context::Background(), std::make_shared<FakeConnector>(&c));
  EXPECT_TRUE(db);
  return *db;
}

Rows MustQuery(const DB& db, const Context& ctx = Context::Background()) {
  auto r = db.Query(ctx, "q");
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

TEST(PoolTest, CallersWaitForAFreeConnectionAsLongAsTheirContextAllows) {
  Counters c;
  DB db = OpenFake(c);
  db.SetMaxOpenConns(2);
  Rows a = MustQuery(db);
  Rows b = MustQuery(db);
  EXPECT_EQ(db.Stats().open, 2);

  // A caller whose context ends while it waits gives up with its error; it
  // is cancelled once it is seen waiting.
  auto [short_ctx, cancel] = base::WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(orvane::testing::WaitUntil([&] { return db.Stats().waits == 1; }));
    cancel();
  });
  auto timed_out = db.Query(short_ctx, "q");
  canceller.join();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrCanceled()));

  // A waiter is handed the connection that the next caller releases.
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    Rows r = MustQuery(db);
    got = true;
  });
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return db.Stats().waits == 2; })) << "the caller never waited";
  EXPECT_FALSE(got.load());
  (void)a.Close();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(c.connects.load(), 2);
  EXPECT_EQ(db.Stats().waits, 2);
  (void)b.Close();
}

TEST(PoolTest, IdleLimitAndLifetime) {
  Counters c;
  DB db = OpenFake(c);
  db.SetMaxIdleConns(1);
  {
    Rows a = MustQuery(db), b = MustQuery(db), d = MustQuery(db);
  }
  EXPECT_EQ(db.Stats().idle, 1);
  EXPECT_EQ(db.Stats().open, 1);
  EXPECT_EQ(c.closes.load(), 2);

  // The pool's clock moves only when told: past the lifetime, the idle
  // connection is too old.
  struct FakeSteady {
    std::mutex mu;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  };
  auto clock = std::make_shared<FakeSteady>();
  db.SetClock([clock] {
    std::lock_guard lk(clock->mu);
    return clock->now;
  });
  db.SetConnMaxLifetime(20ms);
  {
    std::lock_guard lk(clock->mu);
    clock->now += 30ms;
  }
  int before = c.connects.load();
  {
    Rows r = MustQuery(db);  // the idle connection is too old: a new one replaces it
    // The new one is kept when released, however slow the machine is.
    db.SetConnMaxLifetime(0ms);
  }
  EXPECT_EQ(c.connects.load(), before + 1);
  EXPECT_EQ(c.closes.load(), 3);

  db.SetMaxIdleConns(0);
  (void)MustQuery(db);
  EXPECT_EQ(db.Stats().open, 0);
}

TEST(PoolTest, SessionInitRunsOnceOnEveryConnection) {
  Counters c;
  DB db = OpenFake(c);  // session 1 is idle already
  db.SetSessionInit({"PRAGMA a", "PRAGMA b"});
  {
    Rows r1 = MustQuery(db), r2 = MustQuery(db);  // session 1 reused, session 2 new
  }
  ASSERT_TRUE(db.Exec(Context::Background(), "x"));
  std::lock_guard lk(c.mu);
  for (const char* want : {"1:PRAGMA a", "1:PRAGMA b", "2:PRAGMA a", "2:PRAGMA b"}) {
    EXPECT_EQ(std::count(c.statements.begin(), c.statements.end(), want), 1) << want;
  }
  EXPECT_EQ(c.statements.size(), 5u);
}

TEST(PoolTest, DeadIdleSessionIsReplacedAndTheStatementRetried) {
  Counters c;
  DB db = OpenFake(c);
  ASSERT_TRUE(db.Exec(Context::Background(), "warm"));
  c.die_after_idle = 1;
  auto r = db.Exec(Context::Background(), "insert");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(c.connects.load(), 2);
  EXPECT_EQ(db.Stats().open, 1);

  // A statement error is returned as it is, and the session kept.
  auto bad = db.Query(Context::Background(), "fail");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "syntax error");
  EXPECT_EQ(db.Stats().idle, 1);
  EXPECT_EQ(c.connects.load(), 2);
}

TEST(PoolTest, ASessionKeepsItsConnectionUntilClosedOrDiscarded) {
  Counters c;
  DB db = OpenFake(c);  // connection 1 is idle
  auto s = db.OpenSession(Context::Background());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->Exec(Context::Background(), "BEGIN"));
  ASSERT_TRUE(db.Exec(Context::Background(), "elsewhere"));  // another caller: a connection of its own
  {
    auto rows = s->Query(Context::Background(), "q");
    ASSERT_TRUE(rows) << rows.error().message();
    // Its rows hold the session: the next statement waits for them.
    auto busy = s->Exec(Context::Background(), "COMMIT");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "sql: the rows of the session's last statement are still open");
    while (rows->Next()) {
    }
    EXPECT_EQ(rows->RowsRead(), 2u);  // told also once the rows are closed
  }
  ASSERT_TRUE(s->Exec(Context::Background(), "COMMIT"));
  {
    std::lock_guard lk(c.mu);
    EXPECT_EQ(c.statements, (std::vector<std::string>{"1:BEGIN", "2:elsewhere", "1:COMMIT"}));
  }
  s->Close();
  EXPECT_EQ(db.Stats().idle, 2);
  EXPECT_FALSE(s->Exec(Context::Background(), "x"));

  // Discarded, its connection is closed rather than handed to the next caller.
  auto d = db.OpenSession(Context::Background());
  ASSERT_TRUE(d);
  d->Discard();
  EXPECT_EQ(c.closes.load(), 1);
  EXPECT_EQ(db.Stats().open, 1);
}

TEST(PoolTest, FailedConnectFreesItsSlot) {
  Counters c;
  DB db = OpenFake(c);
  db.SetMaxOpenConns(1);
  Rows held = MustQuery(db);
  c.fail_connects = 1;
  db.SetMaxOpenConns(2);
  auto r = db.Query(Context::Background(), "q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection refused");
  EXPECT_EQ(db.Stats().open, 1);
  Rows second = MustQuery(db);
  EXPECT_EQ(db.Stats().open, 2);
}

TEST(PoolTest, CloseWakesWaitersAndRefusesWork) {
  Counters c;
  DB db = OpenFake(c);
  db.SetMaxOpenConns(1);
  Rows held = MustQuery(db);
  std::optional<base::Error> waiter_error;
  std::jthread waiter([&] {
    auto r = db.Query(Context::Background(), "q");
    if (!r) waiter_error = r.error();
  });
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return db.Stats().waits > 0; }));
  ASSERT_TRUE(db.Close());
  waiter.join();
  ASSERT_TRUE(waiter_error);
  EXPECT_TRUE(base::Is(*waiter_error, ErrDBClosed()));
  EXPECT_FALSE(db.Exec(Context::Background(), "x"));
  EXPECT_EQ(c.closes.load(), 0);  // the busy one closes when released
  (void)held.Close();
  EXPECT_EQ(c.closes.load(), 1);
  EXPECT_EQ(db.Stats().open, 0);
}

TEST(PoolTest, ManyThreadsNeverExceedTheLimit) {
  Counters c;
  DB db = OpenFake(c);
  db.SetMaxOpenConns(3);
  db.SetMaxIdleConns(3);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 12; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto rows = db.Query(Context::Background(), "q");
          if (!rows || db.Stats().open > 3) ++failures;
          if (rows) {
            while (rows->Next()) {
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(c.connects.load(), 3);
}

}  // namespace
}  // namespace orvane::platform::sql

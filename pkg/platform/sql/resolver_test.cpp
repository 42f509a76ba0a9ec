// The database clients' host-name look-up: inside the connection's limit,
// ended at once by cancellation, and its addresses tried in turn, for MySQL
// and PostgreSQL alike. A resolver of the test's own answers; nothing asks
// the machine's.
#include "pkg/platform/sql/resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/mysql_driver.h"
#include "testing/support/event.h"
#include "testing/support/service_env.h"

namespace orvane::platform::sql {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Names the test gives addresses; one name that is never answered until the
// look-up's context ends; anything else does not resolve.
class TestResolver final : public Resolver {
 public:
  base::Result<std::vector<std::string>> Lookup(const Context& ctx, const std::string& host) override {
    {
      std::lock_guard lk(mu_);
      asked_.push_back(host);
    }
    if (host == kHeld) {
      held_.Set();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      ctx.Wait(cv, lk, [] { return false; });
      return base::Err(*ctx.Err());
    }
    if (auto it = names.find(host); it != names.end()) return it->second;
    return base::Err(base::Errorf("lookup {}: no such host", host));
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  static constexpr const char* kHeld = "slow.test";
  std::map<std::string, std::vector<std::string>> names;
  orvane::testing::Event held_;

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultResolver(resolver_); }
  void TearDown() override { SetDefaultResolver(nullptr); }

  // One opening through each driver, with the host (and port) given.
  struct Driver {
    const char* name;
    std::function<base::Result<DB>(const Context&, const std::string& host, int port, int limit_s)> open;
  };
  static std::vector<Driver> Drivers(const orvane::testing::DBTestServer* my, const orvane::testing::DBTestServer* pg) {
    return {
        {"mysql",
         [my](const Context& ctx, const std::string& host, int port, int limit_s) {
           MySQLConfig cfg;
           cfg.host = host;
           cfg.port = port;
           cfg.user = my ? my->user : "u";
           cfg.password = my ? my->password : "pw";
           cfg.connect_timeout = std::chrono::seconds(limit_s);
           return DB::Open(ctx, NewMySQLConnector(cfg));
         }},
        {"postgres",
         [pg](const Context& ctx, const std::string& host, int port, int limit_s) {
           std::string dsn = fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable connect_timeout={}",
                                         host, port, pg ? pg->user : "u", pg ? pg->password : "pw",
                                         pg ? pg->database : "d", limit_s);
           return DB::Open(ctx, "postgres", dsn);
         }},
    };
  }

  std::shared_ptr<TestResolver> resolver_ = std::make_shared<TestResolver>();
};

TEST_F(ResolverTest, ALookUpThatDoesNotAnswerEndsWithTheCancellationOrTheLimit) {
  for (const Driver& d : Drivers(nullptr, nullptr)) {
    SCOPED_TRACE(d.name);
    auto resolver = std::make_shared<TestResolver>();
    SetDefaultResolver(resolver);
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::jthread canceller([&, cancel = cancel] {
      EXPECT_TRUE(resolver->held_.Wait());
      cancel();
    });
    auto db = d.open(ctx, TestResolver::kHeld, 5432, 30);
    canceller.join();
    ASSERT_FALSE(db);
    EXPECT_TRUE(base::Is(db.error(), base::ErrCanceled())) << db.error().message();

    db = d.open(Context::Background(), TestResolver::kHeld, 5432, 1);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "lookup slow.test: no answer within the connection's limit of 1s");
  }
}

// The addresses of a name are tried in turn: one that refuses the
// connection is passed over; numeric hosts and sockets are never looked up.
TEST_F(ResolverTest, TheAddressesOfANameAreTriedInTurn) {
  ORVANE_REQUIRE_DB_SERVER(my, MYSQL);
  ORVANE_REQUIRE_DB_SERVER(pg, POSTGRES);
  for (const Driver& d : Drivers(&my, &pg)) {
    SCOPED_TRACE(d.name);
    const auto& server = std::string(d.name) == "mysql" ? my : pg;
    ASSERT_TRUE(IsNumericHost(server.host)) << "the test servers listen on a numeric address";
    // Nothing listens on 127.0.0.3: the first address refuses.
    resolver_->names["db.test"] = {"127.0.0.3", server.host};
    auto db = d.open(Context::Background(), "db.test", std::stoi(server.port), 30);
    ASSERT_TRUE(db) << db.error().message();
    int one = 0;
    ASSERT_TRUE(db->QueryRow(Context::Background(), "SELECT 1").Scan(one));
    EXPECT_EQ(one, 1);
    (void)db->Close();

    auto nowhere = d.open(Context::Background(), "nowhere.test", std::stoi(server.port), 30);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(), "lookup nowhere.test: no such host");

    auto direct = d.open(Context::Background(), server.host, std::stoi(server.port), 30);
    ASSERT_TRUE(direct) << direct.error().message();
    (void)direct->Close();
  }
  EXPECT_EQ(resolver_->Asked(),
            (std::vector<std::string>{"db.test", "nowhere.test", "db.test", "nowhere.test"}));

  // A list of PostgreSQL hosts passes over a name that does not resolve, as
  // the client itself does.
  auto db = DB::Open(Context::Background(), "postgres",
                     fmt::format("host=nowhere.test,db.test port={} user={} password={} dbname={} sslmode=disable",
                                 pg.port, pg.user, pg.password, pg.database));
  ASSERT_TRUE(db) << db.error().message();
  (void)db->Close();
}

TEST(SystemResolverTest, NumericHostsNeedNoLookUp) {
  for (const char* h : {"127.0.0.1", "::1", "10.1.2.3", "fe80::1"}) EXPECT_TRUE(IsNumericHost(h)) << h;
  for (const char* h : {"localhost", "db.example", "", "127.0.0.1:3306", "[::1]"}) EXPECT_FALSE(IsNumericHost(h)) << h;
  auto addrs = SystemResolver()->Lookup(Context::Background(), "127.0.0.1");
  ASSERT_TRUE(addrs) << addrs.error().message();
  EXPECT_EQ(*addrs, std::vector<std::string>{"127.0.0.1"});
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto done = SystemResolver()->Lookup(ctx, "127.0.0.1");
  ASSERT_FALSE(done);
  EXPECT_TRUE(base::Is(done.error(), base::ErrCanceled()));
}

}  // namespace
}  // namespace orvane::platform::sql

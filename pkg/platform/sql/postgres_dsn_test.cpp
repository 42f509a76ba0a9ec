// The "postgres" driver's connection texts, read without a server.
#include "pkg/platform/sql/postgres_dsn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform::sql {
namespace {

bool Holds(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(PostgresDSNTest, ReadsWhereTheTextPointsTheClient) {
  struct Case {
    std::string dsn;
    std::string host, hostaddr, port;
    bool service, encoding_given;
    std::optional<int> timeout;
    std::vector<std::string> secrets;  // among those to mask
  } cases[] = {
      {"host=db1,db2 port=5432,5433 dbname=x connect_timeout=7 client_encoding=LATIN1", "db1,db2", "", "5432,5433",
       false, true, 7, {}},
      // libpq's reading of the password, and the text's own spelling of it.
      {"postgres://u:p%40ss@127.0.0.1:5433/db?hostaddr=127.0.0.2", "127.0.0.1", "127.0.0.2", "5433", false, false,
       std::nullopt, {"p@ss", "p%40ss"}},
      {"service=mine password=pw", "", "", "", true, false, std::nullopt, {"pw"}},
      {"dbname=x connect_timeout=soon", "", "", "", false, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto r = ParsePostgresDSN(c.dsn);
    ASSERT_TRUE(r) << c.dsn << ": " << r.error().message();
    EXPECT_EQ(r->dsn, c.dsn);
    EXPECT_EQ(r->host, c.host) << c.dsn;
    EXPECT_EQ(r->hostaddr, c.hostaddr) << c.dsn;
    EXPECT_EQ(r->port, c.port) << c.dsn;
    EXPECT_EQ(r->service, c.service) << c.dsn;
    EXPECT_EQ(r->encoding_given, c.encoding_given) << c.dsn;
    EXPECT_EQ(r->connect_timeout, c.timeout) << c.dsn;
    for (const auto& s : c.secrets) {
      EXPECT_TRUE(Holds(r->secrets, s)) << c.dsn << ": " << s;
    }
    if (c.secrets.empty()) {
      EXPECT_TRUE(r->secrets.empty()) << c.dsn;
    }
  }
}

// libpq quotes a text it cannot read; the password never shows.
TEST(PostgresDSNTest, AnUnreadableTextFailsWithThePasswordMasked) {
  for (const std::string dsn : {"postgres://u:SuperSecret99@[::1:5432/db", "host=h password=SuperSecret99 port"}) {
    auto r = ParsePostgresDSN(dsn);
    ASSERT_FALSE(r) << dsn;
    EXPECT_TRUE(r.error().message().starts_with("invalid connection string: ")) << r.error().message();
    EXPECT_EQ(r.error().message().find("SuperSecret99"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace orvane::platform::sql

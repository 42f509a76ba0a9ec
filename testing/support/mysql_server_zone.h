// Sets the zone a MySQL server starts new sessions in (its global
// time_zone) for a scope and puts the previous one back. The test programs
// run at once against one server, so the scope holds a server-wide lock:
// two scopes never interleave their save and restore.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/platform/sql/db.h"

namespace orvane::testing {

class MySQLServerZone {
 public:
  MySQLServerZone(platform::sql::DB admin, const std::string& zone) : admin_(std::move(admin)) {
    // One connection, so that the lock is released on the one that took it.
    admin_.SetMaxOpenConns(1);
    std::int64_t locked = 0;
    EXPECT_TRUE(admin_.QueryRow(base::Context::Background(), "SELECT GET_LOCK('orvane_test_server_zone', 300)")
                    .Scan(locked));
    EXPECT_EQ(locked, 1);
    EXPECT_TRUE(admin_.QueryRow(base::Context::Background(), "SELECT @@global.time_zone").Scan(saved_));
    EXPECT_TRUE(admin_.Exec(base::Context::Background(), "SET GLOBAL time_zone = '" + zone + "'"));
  }
  ~MySQLServerZone() {
    (void)admin_.Exec(base::Context::Background(), "SET GLOBAL time_zone = '" + saved_ + "'");
    (void)admin_.Exec(base::Context::Background(), "DO RELEASE_LOCK('orvane_test_server_zone')");
  }
  MySQLServerZone(const MySQLServerZone&) = delete;
  MySQLServerZone& operator=(const MySQLServerZone&) = delete;

 private:
  platform::sql::DB admin_;
  std::string saved_;
};

}  // namespace orvane::testing

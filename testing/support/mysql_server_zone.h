// Sets the zone a MySQL server starts new sessions in (its global
// time_zone) for a scope and puts the previous one back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/platform/sql/db.h"

namespace orvane::testing {

class MySQLServerZone {
 public:
  MySQLServerZone(platform::sql::DB admin, const std::string& zone) : admin_(std::move(admin)) {
    EXPECT_TRUE(admin_.QueryRow(base::Context::Background(), "SELECT @@global.time_zone").Scan(saved_));
    EXPECT_TRUE(admin_.Exec(base::Context::Background(), "SET GLOBAL time_zone = '" + zone + "'"));
  }
  ~MySQLServerZone() { (void)admin_.Exec(base::Context::Background(), "SET GLOBAL time_zone = '" + saved_ + "'"); }
  MySQLServerZone(const MySQLServerZone&) = delete;
  MySQLServerZone& operator=(const MySQLServerZone&) = delete;

 private:
  platform::sql::DB admin_;
  std::string saved_;
};

}  // namespace orvane::testing

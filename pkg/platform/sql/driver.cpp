#include "pkg/platform/sql/driver.h"

#include <map>
#include <mutex>

#include "pkg/platform/sql/mysql_driver.h"
#include "pkg/platform/sql/postgres_driver.h"
#include "pkg/platform/sql/sqlite_driver.h"

namespace orvane::platform::sql {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

Registry& GetRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: drivers may be looked up during exit
    reg->drivers.emplace("mysql", NewMySQLDriver());
    reg->drivers.emplace("postgres", NewPostgresDriver());
    reg->drivers.emplace("sqlite3", NewSQLiteDriver());
    return reg;
  }();
  return *r;
}

}  // namespace

base::Status RegisterDriver(std::string name, std::shared_ptr<Driver> driver) {
  if (!driver) return base::Err(base::Errorf("sql: driver \"{}\" is missing", name));
  auto& r = GetRegistry();
  std::lock_guard lk(r.mu);
  if (r.drivers.contains(name)) return base::Err(base::Errorf("sql: driver \"{}\" is registered twice", name));
  r.drivers.emplace(std::move(name), std::move(driver));
  return {};
}

base::Result<std::shared_ptr<Driver>> LookupDriver(std::string_view name) {
  auto& r = GetRegistry();
  std::lock_guard lk(r.mu);
  auto it = r.drivers.find(name);
  if (it == r.drivers.end()) return base::Err(base::Errorf("sql: unknown driver \"{}\"", name));
  return it->second;
}

std::vector<std::string> Drivers() {
  auto& r = GetRegistry();
  std::lock_guard lk(r.mu);
  std::vector<std::string> names;
  for (const auto& [name, d] : r.drivers) names.push_back(name);
  return names;
}

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "********");
    pos += 8;
  }
  return text;
}

}  // namespace orvane::platform::sql

/*
 * Keeps the process-wide table of drivers by name and lets callers register, look up and list
 * them, all under one mutex. The table is filled with the three built-in drivers on first use. The
 * file also builds the connect-limit error and turns on TCP keepalive for driver sockets.
 */
#include "pkg/platform/sql/driver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "pkg/platform/sql/mysql_driver.h"
#include "pkg/platform/sql/postgres_driver.h"
#include "pkg/platform/sql/sqlite_driver.h"

namespace orvane::platform::sql {

namespace {

struct Registry {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

Registry& GetRegistry() {
  // A function-local static is initialised once, even when threads race. The built-in names are
  // present before any RegisterDriver call, so registering "mysql" fails as a duplicate.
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
  // The check and the insert happen under one lock, so of two threads registering one name,
  // exactly one succeeds.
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
  // The map keeps keys ordered, so the names come out sorted.
  for (const auto& [name, d] : r.drivers) names.push_back(name);
  return names;
}

base::Error ConnectLimitError(std::chrono::seconds limit) {
  return base::Errorf("the server did not complete the connection within {}s", limit.count());
}

void SetKeepAlive(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // An invalid fd or a non-socket makes getsockname fail, and the function returns without
  // changes.
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return;
  // Each setsockopt result is discarded, so keepalive is best effort.
  int on = 1, idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, probes = kKeepAliveProbes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef __APPLE__
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#else
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#endif
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace orvane::platform::sql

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

namespace {

bool IsWordByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_';
}

bool IsDelimiter(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' || c == '"' || c == '`'; }

}  // namespace

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  const bool has_word = std::any_of(secret.begin(), secret.end(), IsWordByte);
  // Whether the character next to an occurrence ends it there.
  auto ends = [&](std::string_view s, std::size_t at, char edge) {
    if (at >= s.size()) return true;
    if (!has_word) return IsDelimiter(s[at]);
    return !IsWordByte(edge) || !IsWordByte(s[at]);
  };
  std::string out;
  std::size_t from = 0, pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    std::size_t end = pos + secret.size();
    bool whole = (pos == 0 || ends(text, pos - 1, secret.front())) && ends(text, end, secret.back());
    if (!whole) {
      ++pos;
      continue;
    }
    out.append(text, from, pos - from);
    out.append("********");
    from = pos = end;
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

base::Error ConnectLimitError(std::chrono::seconds limit) {
  return base::Errorf("the server did not complete the connection within {}s", limit.count());
}

void SetKeepAlive(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return;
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

#include "pkg/platform/sql/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace orvane::platform::sql {

namespace {

// One look-up, shared by its thread and whoever waits for it.
struct LookupState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int rc = 0;
  int sys_errno = 0;
  std::vector<std::string> addrs;
};

std::vector<std::string> Numeric(const addrinfo* list) {
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* at = nullptr;
    if (ai->ai_family == AF_INET) {
      at = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      at = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(ai->ai_family, at, buf, sizeof buf) == nullptr) continue;
    std::string a = buf;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

class System final : public Resolver {
 public:
  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, const std::string& host) override {
    if (auto err = ctx.Err()) return base::Err(*err);
    auto state = std::make_shared<LookupState>();
    // getaddrinfo cannot be interrupted: a wait given up leaves its thread
    // to finish on its own (within the resolver's own timeouts), so the
    // thread is detached, and ending the process never waits for a
    // look-up nobody waits for.
    std::thread([state, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      addrinfo* res = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      const int sys_errno = errno;
      std::vector<std::string> addrs = rc == 0 ? Numeric(res) : std::vector<std::string>();
      if (res != nullptr) ::freeaddrinfo(res);
      {
        std::lock_guard lk(state->mu);
        state->rc = rc;
        state->sys_errno = sys_errno;
        state->addrs = std::move(addrs);
        state->done = true;
      }
      state->cv.notify_all();
    }).detach();
    std::unique_lock lk(state->mu);
    if (!ctx.Wait(state->cv, lk, [&] { return state->done; })) return base::Err(ctx.Err().value_or(base::ErrCanceled()));
    if (state->rc != 0) {
      const char* why = state->rc == EAI_SYSTEM ? std::strerror(state->sys_errno) : ::gai_strerror(state->rc);
      return base::Err(base::Errorf("lookup {}: {}", host, why));
    }
    if (state->addrs.empty()) return base::Err(base::Errorf("lookup {}: no address", host));
    return state->addrs;
  }
};

std::mutex g_resolver_mu;
std::shared_ptr<Resolver> g_resolver;

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  static const std::shared_ptr<Resolver> system = std::make_shared<System>();
  return system;
}

std::shared_ptr<Resolver> DefaultResolver() {
  std::lock_guard lk(g_resolver_mu);
  return g_resolver ? g_resolver : SystemResolver();
}

void SetDefaultResolver(std::shared_ptr<Resolver> resolver) {
  std::lock_guard lk(g_resolver_mu);
  g_resolver = std::move(resolver);
}

bool IsNumericHost(std::string_view host) {
  const std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

base::Result<std::vector<std::string>> LookupForConnect(const base::Context& ctx, const std::string& host,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::seconds limit) {
  if (IsNumericHost(host)) return std::vector<std::string>{host};
  auto [within, release] = base::WithDeadline(ctx, deadline);
  auto addrs = DefaultResolver()->Lookup(within, host);
  const bool limit_passed = within.Done();
  release();
  if (addrs) return addrs;
  if (auto err = ctx.Err()) return base::Err(*err);
  if (limit_passed)
    return base::Err(
        base::Errorf("lookup {}: no answer within the connection's limit of {}s", host, limit.count()));
  return base::Err(addrs.error());
}

}  // namespace orvane::platform::sql

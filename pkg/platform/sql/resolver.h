// The host-name look-ups of the database clients. The clients' own look-up
// blocks, outside any limit and deaf to cancellation; ours runs inside the
// connection's limit and ends at once when its Context does, and the clients
// are then handed numeric addresses.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace orvane::platform::sql {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The numeric addresses of host, in the order to try them. Ends with the
  // context's error as soon as ctx is done (its deadline included); a name
  // that does not resolve fails with "lookup HOST: REASON".
  virtual base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, const std::string& host) = 0;
};

// The system's resolver (the same sources as the clients': hosts file, DNS),
// asked asynchronously, so that a wait for it can be given up.
std::shared_ptr<Resolver> SystemResolver();

// The resolver the clients use: the system's unless replaced (tests put
// one of their own here; nullptr restores the system's).
std::shared_ptr<Resolver> DefaultResolver();
void SetDefaultResolver(std::shared_ptr<Resolver> resolver);

// Whether host is an IPv4 or IPv6 address in numeric form, which needs no
// look-up.
bool IsNumericHost(std::string_view host);

// The addresses to connect to for a connection whose limit (of `limit`)
// ends at deadline, through DefaultResolver: a numeric host as it is; else
// the look-up's addresses, the context's own error when ctx ends first,
// "lookup HOST: no answer within the connection's limit of Ns" when the
// limit passes first, or the look-up's failure.
base::Result<std::vector<std::string>> LookupForConnect(const base::Context& ctx, const std::string& host,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::seconds limit);

}  // namespace orvane::platform::sql

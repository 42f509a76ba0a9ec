#include "cmd/orvane-sync/placeholder.h"

#include <fmt/format.h>

namespace orvane::cli {

Handler PrintIdPending(std::string prefix, std::string pending) {
  return [prefix = std::move(prefix), pending = std::move(pending)](const Invocation& inv) -> base::Status {
    fmt::print("{}: {}\n{}\n", prefix, inv.Args()[0], pending);
    return {};
  };
}

}  // namespace orvane::cli

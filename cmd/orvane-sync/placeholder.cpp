/*
 * Holds the shared pieces of the announced commands that cannot run yet. NotAvailableYet is the
 * failure naming the command, and PrintIdPending's handler prints an identifier and a pending line
 * before returning it. Announced appends the not-available sentence to the long help of a command
 * and its subcommands.
 */
#include "cmd/orvane-sync/placeholder.h"

#include <fmt/format.h>

namespace orvane::cli {

namespace {
constexpr const char* kNotAvailable =
    "This operation is not available from the command line yet; schedules in the configuration file run with "
    "'orvane-sync serve'.";
}  // namespace

base::Status NotAvailableYet(const Invocation& inv) {
  std::string what = inv.Path();
  // Keeps what follows the first space, dropping the path's first word; a path with no space is
  // kept whole.
  if (auto sp = what.find(' '); sp != std::string::npos) what = what.substr(sp + 1);
  return base::Err(base::Errorf("{} is not available from the command line yet; schedules run with 'orvane-sync serve'",
                                what)
                       .WithDetail(NoUsage{}));
}

Handler PrintIdPending(std::string prefix, std::string pending) {
  return [prefix = std::move(prefix), pending = std::move(pending)](const Invocation& inv) -> base::Status {
    // Reads Args()[0], so the command must take at least one argument.
    fmt::print("{}: {}\n{}\n", prefix, inv.Args()[0], pending);
    return NotAvailableYet(inv);
  };
}

Command Announced(Command c) {
  c.long_text = c.short_text + "\n\n" + kNotAvailable;
  // Recursion reaches every level, so nested subcommands get the sentence too.
  for (Command& sub : c.subcommands) sub = Announced(std::move(sub));
  return c;
}

}  // namespace orvane::cli

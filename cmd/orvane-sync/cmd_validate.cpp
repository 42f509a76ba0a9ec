/*
 * Defines the validate subcommand, whose --source and --destination flags are required at parse
 * time while --config is optional. The handler echoes the two names with an arrow, echoes the
 * config path only when it is non-empty, prints a notice line and returns NotAvailableYet's
 * status; the command is wrapped by Announced.
 */
#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/placeholder.h"

namespace orvane::cli {

Command validateCmd() {
  Command c;
  c.use = "validate";
  c.short_text = "Validate source and destination connectivity";
  c.flags = {StringFlag("source", 's', "", "Source configuration name").Required(),
             StringFlag("destination", 'd', "", "Destination configuration name").Required(),
             StringFlag("config", 'c', "", "Configuration file path")};
  c.run = [](const Invocation& inv) -> base::Status {
    fmt::print("Validating connectivity: '{}' -> '{}'\n", inv.String("source"), inv.String("destination"));
    if (!inv.String("config").empty()) fmt::print("Using config: {}\n", inv.String("config"));
    fmt::print("Validation implementation pending (Phase 3)\n");
    return NotAvailableYet(inv);
  };
  return Announced(std::move(c));
}

}  // namespace orvane::cli

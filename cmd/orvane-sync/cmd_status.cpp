/*
 * Defines the status subcommand with one --output flag (shorthand -o, default human); its handler
 * prints the chosen format and a notice line, returns NotAvailableYet's status, and the command is
 * wrapped by Announced.
 */
#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/placeholder.h"

namespace orvane::cli {

Command statusCmd() {
  Command c;
  c.use = "status";
  c.short_text = "Show status of migrations";
  c.flags = {StringFlag("output", 'o', "human", "Output format (human, json)")};
  c.run = [](const Invocation& inv) -> base::Status {
    fmt::print("Migration status (format: {})\n", inv.String("output"));
    fmt::print("Status implementation pending (Phase 3)\n");
    return NotAvailableYet(inv);
  };
  return Announced(std::move(c));
}

}  // namespace orvane::cli

/*
 * Defines the sync subcommand, which CLI parsing rejects unless both --source and --destination
 * are given, while --config stays optional. The handler echoes source and destination, echoes the
 * config path only when it is non-empty, prints a notice line and returns NotAvailableYet's
 * status; the finished command is wrapped by Announced.
 */
#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/placeholder.h"

namespace orvane::cli {

Command syncCmd() {
  Command c;
  c.use = "sync";
  c.short_text = "Run incremental sync";
  c.flags = {StringFlag("source", 's', "", "Source configuration name").Required(),
             StringFlag("destination", 'd', "", "Destination configuration name").Required(),
             StringFlag("config", 'c', "", "Configuration file path")};
  c.run = [](const Invocation& inv) -> base::Status {
    fmt::print("Starting incremental sync from '{}' to '{}'\n", inv.String("source"), inv.String("destination"));
    if (!inv.String("config").empty()) fmt::print("Using config: {}\n", inv.String("config"));
    fmt::print("Sync implementation pending (Phase 5)\n");
    return NotAvailableYet(inv);
  };
  return Announced(std::move(c));
}

}  // namespace orvane::cli

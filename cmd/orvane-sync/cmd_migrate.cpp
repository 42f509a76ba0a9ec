/*
 * Defines the `migrate` command, passed through Announced. Its run echoes the names it was given
 * and returns NotAvailableYet's status.
 */
#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/placeholder.h"

namespace orvane::cli {

Command migrateCmd() {
  Command c;
  c.use = "migrate";
  c.short_text = "Run one-time migration";
  // Only source and destination are marked Required, so name and config may arrive empty, which
  // the run checks before echoing them.
  c.flags = {StringFlag("source", 's', "", "Source configuration name").Required(),
             StringFlag("destination", 'd', "", "Destination configuration name").Required(),
             StringFlag("name", 'n', "", "Migration name/label"),
             StringFlag("config", 'c', "", "Configuration file path")};
  c.run = [](const Invocation& inv) -> base::Status {
    fmt::print("Starting migration from '{}' to '{}'\n", inv.String("source"), inv.String("destination"));
    if (!inv.String("name").empty()) fmt::print("Migration name: {}\n", inv.String("name"));
    if (!inv.String("config").empty()) fmt::print("Using config: {}\n", inv.String("config"));
    fmt::print("Migration implementation pending (Phase 3)\n");
    return NotAvailableYet(inv);
  };
  return Announced(std::move(c));
}

}  // namespace orvane::cli

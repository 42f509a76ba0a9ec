/*
 * Defines the `schedule` command group, passed through Announced, with list, create, delete,
 * enable and disable leaves. list and create print what they were given followed by one shared
 * pending text and return NotAvailableYet's status. delete, enable and disable each take exactly
 * one argument and print through PrintIdPending with that same text.
 */
#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/placeholder.h"

namespace orvane::cli {

namespace {
// Shared by every subcommand's output, so one change updates all five.
constexpr const char* kPending = "Schedule implementation pending (Phase 5)";
}  // namespace

Command scheduleCmd() {
  Command list = Leaf("list", "List all schedules", [](const Invocation& inv) -> base::Status {
    fmt::print("Listing schedules...\n{}\n", kPending);
    return NotAvailableYet(inv);
  });

  Command create = Leaf("create", "Create new schedule", [](const Invocation& inv) -> base::Status {
    fmt::print("Creating schedule '{}': {} -> {} ({})\n", inv.String("name"), inv.String("source"),
               inv.String("destination"), inv.String("cron"));
    fmt::print("Mode: {}\n", inv.String("mode"));
    fmt::print("{}\n", kPending);
    return NotAvailableYet(inv);
  });
  // name, source, destination and cron are marked Required; mode defaults to "incremental" and is
  // echoed as given.
  create.flags = {StringFlag("name", 'n', "", "Schedule name").Required(),
                  StringFlag("source", 's', "", "Source configuration name").Required(),
                  StringFlag("destination", 'd', "", "Destination configuration name").Required(),
                  StringFlag("cron", 'c', "", "Cron expression").Required(),
                  StringFlag("mode", 'm', "incremental", "Mode: initial or incremental")};

  Command c;
  c.use = "schedule";
  c.short_text = "Schedule management";
  c.subcommands = {
      std::move(list), std::move(create),
      Leaf("delete [id]", "Delete schedule", PrintIdPending("Deleting schedule", kPending), ArgRule::kExactlyOne),
      Leaf("enable [id]", "Enable schedule", PrintIdPending("Enabling schedule", kPending), ArgRule::kExactlyOne),
      Leaf("disable [id]", "Disable schedule", PrintIdPending("Disabling schedule", kPending), ArgRule::kExactlyOne)};
  return Announced(std::move(c));
}

}  // namespace orvane::cli

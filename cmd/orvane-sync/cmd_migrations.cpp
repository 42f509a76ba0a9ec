/*
 * Defines the `migrations` command group, passed through Announced. It has a list leaf that echoes
 * its optional state filter and returns NotAvailableYet's status. It also has resume, pause and
 * cancel leaves, each taking exactly one argument and printing through PrintIdPending with its own
 * messages.
 */
#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/placeholder.h"

namespace orvane::cli {

Command migrationsCmd() {
  Command list = Leaf("list", "List migrations", [](const Invocation& inv) -> base::Status {
    if (!inv.String("state").empty()) {
      fmt::print("Listing migrations with state: {}\n", inv.String("state"));
    } else {
      fmt::print("Listing all migrations\n");
    }
    fmt::print("Migration list pending (Phase 3)\n");
    return NotAvailableYet(inv);
  });
  // The state flag is attached after Leaf builds the command; left empty, list reports all
  // migrations.
  list.flags = {StringFlag("state", 's', "", "Filter by state")};

  Command c;
  c.use = "migrations";
  c.short_text = "Migration job management";
  c.subcommands = {std::move(list),
                   Leaf("resume [id]", "Resume paused migration",
                        PrintIdPending("Resuming migration", "Resume implementation pending (Phase 4)"), ArgRule::kExactlyOne),
                   Leaf("pause [id]", "Pause in-progress migration",
                        PrintIdPending("Pausing migration", "Pause implementation pending (Phase 3)"), ArgRule::kExactlyOne),
                   Leaf("cancel [id]", "Cancel migration",
                        PrintIdPending("Cancelling migration", "Cancel implementation pending (Phase 3)"), ArgRule::kExactlyOne)};
  return Announced(std::move(c));
}

}  // namespace orvane::cli

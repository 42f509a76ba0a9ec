#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"

namespace orvane::cli {

namespace {

Command OneIdCommand(std::string use, std::string short_text, std::string first, std::string pending) {
  Command c;
  c.use = std::move(use);
  c.short_text = std::move(short_text);
  c.args = ArgRule::kExactlyOne;
  c.run = [first = std::move(first), pending = std::move(pending)](const Invocation& inv) -> base::Status {
    fmt::print("{}: {}\n{}\n", first, inv.Args()[0], pending);
    return {};
  };
  return c;
}

}  // namespace

Command migrationsCmd() {
  Command list;
  list.use = "list";
  list.short_text = "List migrations";
  list.flags = {StringFlag("state", 's', "", "Filter by state")};
  list.run = [](const Invocation& inv) -> base::Status {
    if (!inv.String("state").empty()) {
      fmt::print("Listing migrations with state: {}\n", inv.String("state"));
    } else {
      fmt::print("Listing all migrations\n");
    }
    fmt::print("Migration list pending (Phase 3)\n");
    return {};
  };

  Command c;
  c.use = "migrations";
  c.short_text = "Migration job management";
  c.subcommands = {
      std::move(list),
      OneIdCommand("resume [id]", "Resume paused migration", "Resuming migration", "Resume implementation pending (Phase 4)"),
      OneIdCommand("pause [id]", "Pause in-progress migration", "Pausing migration", "Pause implementation pending (Phase 3)"),
      OneIdCommand("cancel [id]", "Cancel migration", "Cancelling migration", "Cancel implementation pending (Phase 3)")};
  return c;
}

}  // namespace orvane::cli

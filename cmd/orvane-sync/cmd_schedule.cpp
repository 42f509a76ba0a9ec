#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"

namespace orvane::cli {

namespace {

constexpr const char* kPending = "Schedule implementation pending (Phase 5)\n";

Command OneIdCommand(std::string use, std::string short_text, std::string verb) {
  Command c;
  c.use = std::move(use);
  c.short_text = std::move(short_text);
  c.args = ArgRule::kExactlyOne;
  c.run = [verb = std::move(verb)](const Invocation& inv) -> base::Status {
    fmt::print("{} schedule: {}\n", verb, inv.Args()[0]);
    fmt::print("{}", kPending);
    return {};
  };
  return c;
}

}  // namespace

Command scheduleCmd() {
  Command list;
  list.use = "list";
  list.short_text = "List all schedules";
  list.run = [](const Invocation&) -> base::Status {
    fmt::print("Listing schedules...\n{}", kPending);
    return {};
  };

  Command create;
  create.use = "create";
  create.short_text = "Create new schedule";
  create.flags = {StringFlag("name", 'n', "", "Schedule name").Required(),
                  StringFlag("source", 's', "", "Source configuration name").Required(),
                  StringFlag("destination", 'd', "", "Destination configuration name").Required(),
                  StringFlag("cron", 'c', "", "Cron expression").Required(),
                  StringFlag("mode", 'm', "incremental", "Mode: initial or incremental")};
  create.run = [](const Invocation& inv) -> base::Status {
    fmt::print("Creating schedule '{}': {} -> {} ({})\n", inv.String("name"), inv.String("source"),
               inv.String("destination"), inv.String("cron"));
    fmt::print("Mode: {}\n", inv.String("mode"));
    fmt::print("{}", kPending);
    return {};
  };

  Command c;
  c.use = "schedule";
  c.short_text = "Schedule management";
  c.subcommands = {std::move(list), std::move(create), OneIdCommand("delete [id]", "Delete schedule", "Deleting"),
                   OneIdCommand("enable [id]", "Enable schedule", "Enabling"),
                   OneIdCommand("disable [id]", "Disable schedule", "Disabling")};
  return c;
}

}  // namespace orvane::cli

#include "cmd/orvane-sync/commands.h"

namespace orvane::cli {

namespace {

Command Leaf(std::string use, std::string short_text) {
  Command c;
  c.use = std::move(use);
  c.short_text = std::move(short_text);
  c.run = [](const Invocation&) -> base::Status {
    return base::Err("the configuration commands are not part of this build yet");
  };
  return c;
}

}  // namespace

Command configCmd() {
  Command init = Leaf("init", "Initialize default configuration file");
  init.flags = {BoolFlag("force", 'f', "Overwrite existing configuration")};
  Command show = Leaf("show", "Show current configuration");
  show.flags = {StringFlag("output", 'o', "human", "Output format (human, json)"),
                BoolFlag("show-secrets", 0, "Show secret values (passwords, keys)")};
  Command reset = Leaf("reset", "Reset configuration to defaults (removes all sources, destinations, schedules)");
  reset.flags = {BoolFlag("force", 'f', "Skip confirmation prompt")};

  Command c;
  c.use = "config";
  c.short_text = "Configuration management";
  c.subcommands = {std::move(init), std::move(show), Leaf("validate", "Validate configuration file"),
                   Leaf("path", "Show configuration file path"), Leaf("edit", "Open configuration file in editor"),
                   std::move(reset)};
  return c;
}

}  // namespace orvane::cli

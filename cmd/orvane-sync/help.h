// What the help and usage of a command read like, made from the tree.
#pragma once

#include <string>

#include "cmd/orvane-sync/command.h"
#include "cmd/orvane-sync/command_node.h"

namespace orvane::cli {

// The "help [command]" command that every tree with subcommands gets.
Command HelpCommand();

// The command's description, a blank line and its usage.
std::string RenderHelp(const Node& n);

// "Usage:", its use lines, its subcommands, its flags and, for a group, the
// hint to ask a subcommand for its help.
std::string RenderUsage(const Node& n);

}  // namespace orvane::cli

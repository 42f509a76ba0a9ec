// Shell-completion scripts generated from the command tree: each script holds
// the tree's commands, subcommands and flags as data and walks the words typed
// so far to find the command the cursor is in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/orvane-sync/command.h"

namespace orvane::cli {

// One command of the tree as completion sees it.
struct CompletionEntry {
  std::string path;  // the words after the program name: "", "config", "config show"
  std::vector<std::pair<std::string, std::string>> subs;  // name, short text
  std::vector<Flag> flags;  // the help and version flags included
};

std::string BashCompletion(const std::string& program, const std::vector<CompletionEntry>& entries);
std::string ZshCompletion(const std::string& program, const std::vector<CompletionEntry>& entries);
std::string FishCompletion(const std::string& program, const std::vector<CompletionEntry>& entries);

}  // namespace orvane::cli

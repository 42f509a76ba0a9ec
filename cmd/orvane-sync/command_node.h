// One command of the tree as the parser layer holds it: the command, the
// CLI11 app standing for it and the storage its flags parse into. Shared by
// the tree, the rewriting of flag words and the help rendering.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/orvane-sync/command.h"

namespace CLI {
class App;
}

namespace orvane::cli {

struct Node {
  const Command* cmd = nullptr;
  Node* parent = nullptr;
  CLI::App* app = nullptr;
  std::string path;
  bool is_help = false;
  std::vector<std::string> rest;
  std::map<std::string, std::string, std::less<>> text;  // text and whole-number flags, as typed
  std::map<std::string, bool, std::less<>> bools;
  std::vector<std::unique_ptr<Node>> children;

  bool Runnable() const { return static_cast<bool>(cmd->run) || is_help; }
  bool HasSubcommands() const { return !children.empty(); }
};

}  // namespace orvane::cli

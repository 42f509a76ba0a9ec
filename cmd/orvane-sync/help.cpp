/*
 * Builds a command's help and usage text from its node in the command tree. RenderHelp puts the
 * long description, or the short one when the long is empty, above RenderUsage's text. RenderUsage
 * writes the use lines, the children's names padded to the widest name, then the flags. The flags
 * are the command's own plus a help flag and, on a root with a version, a version flag, each left
 * column padded to the widest. HelpCommand only fills in text and sets no handler here.
 */
#include "cmd/orvane-sync/help.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace orvane::cli {

namespace {

std::string UseLine(const Node& n) {
  // A node with no parent uses its own use text. A child's is prefixed with the parent's path:
  // parent path "a b" and use "c" give "a b c [flags]".
  std::string line = n.parent ? n.parent->path + " " + n.cmd->use : n.cmd->use;
  return line + " [flags]";
}

}  // namespace

Command HelpCommand() {
  Command c;
  c.use = "help [command]";
  c.short_text = "Help about any command";
  c.long_text = "Help provides help for any command in the application.\nType the command's path after help for its full details.";
  return c;
}

std::string RenderHelp(const Node& n) {
  std::string desc = n.cmd->long_text.empty() ? n.cmd->short_text : n.cmd->long_text;
  std::string s;
  if (!desc.empty()) s = desc + "\n\n";
  return s + RenderUsage(n);
}

std::string RenderUsage(const Node& n) {
  std::string s = "Usage:\n";
  if (n.Runnable()) s += "  " + UseLine(n) + "\n";
  if (n.HasSubcommands()) s += "  " + n.path + " [command]\n";

  if (n.HasSubcommands()) {
    size_t w = 0;
    // w is the longest child name, so each short text starts in the same column.
    for (auto& c : n.children) w = std::max(w, c->cmd->Name().size());
    s += "\nAvailable Commands:\n";
    for (auto& c : n.children) s += fmt::format("  {:<{}}  {}\n", c->cmd->Name(), w, c->cmd->short_text);
  }

  // The help and version flags go into this copy only, so the command's own flag list is never
  // changed.
  std::vector<Flag> flags = n.cmd->flags;
  flags.push_back(BoolFlag("help", 'h', "help for " + n.cmd->Name()));
  if (n.parent == nullptr && !n.cmd->version.empty())
    flags.push_back(BoolFlag("version", 'v', "version for " + n.cmd->Name()));
  std::vector<std::string> left;
  size_t w = 0;
  for (const Flag& f : flags) {
    // Without a shorthand, six spaces stand in for "  -x, " so every "--" lines up.
    std::string l = f.shorthand ? fmt::format("  -{}, --{}", f.shorthand, f.name) : "      --" + f.name;
    if (f.type == FlagType::kString) l += " string";
    if (f.type == FlagType::kInt) l += " int";
    w = std::max(w, l.size());
    left.push_back(std::move(l));
  }
  s += "\nFlags:\n";
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = flags[i];
    std::string right = f.usage;
    if (f.type == FlagType::kString && !f.default_value.empty()) right += fmt::format(" (default \"{}\")", f.default_value);
    // An int default of "0" is left unsaid, as is an empty string default.
    if (f.type == FlagType::kInt && f.default_value != "0") right += fmt::format(" (default {})", f.default_value);
    if (f.required) right += " (required)";
    // Three spaces follow the padded left column, whose width w is the longest left part.
    s += fmt::format("{:<{}}   {}\n", left[i], w, right);
  }

  if (n.HasSubcommands()) s += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", n.path);
  return s;
}

}  // namespace orvane::cli

// The command tree as data: each command is a name, its texts, flags, an
// argument rule and a handler. Execute hands the tree to CLI11 and keeps what
// users see (help, usage, error reports, argument checks) in our hands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace orvane::cli {

enum class FlagType { kBool, kString, kInt };

struct Flag {
  std::string name;     // long name, without "--"
  char shorthand = 0;   // one-letter name, or 0
  FlagType type = FlagType::kString;
  std::string default_value;  // as typed: "", "human", "50"; bools: "false"
  std::string usage;
  bool required = false;
  // The values the flag accepts, offered by shell completion (empty: any).
  std::vector<std::string> values;

  Flag& Required() {
    required = true;
    return *this;
  }
  Flag& Values(std::vector<std::string> accepted) {
    values = std::move(accepted);
    return *this;
  }
};

Flag BoolFlag(std::string name, char shorthand, std::string usage);
Flag StringFlag(std::string name, char shorthand, std::string default_value, std::string usage);
Flag IntFlag(std::string name, char shorthand, std::int64_t default_value, std::string usage);

enum class ArgRule {
  kAny,         // extra words are accepted and ignored
  kExactlyOne,  // "accepts 1 arg(s), received N" otherwise
  kNone,        // "accepts 0 arg(s), received N" for any word
};

struct Command;

// What a handler receives: its positional arguments and its flags' values.
class Invocation {
 public:
  const std::vector<std::string>& Args() const { return args_; }
  bool Bool(std::string_view name) const;
  const std::string& String(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
  const Command& command() const { return *command_; }
  // "orvane-sync config show"
  const std::string& Path() const { return path_; }

 private:
  friend class Tree;
  const Command* command_ = nullptr;
  std::string path_;
  std::vector<std::string> args_;
  std::map<std::string, std::string, std::less<>> text_;
  std::map<std::string, bool, std::less<>> bools_;
  std::map<std::string, std::int64_t, std::less<>> ints_;
};

using Handler = std::function<base::Status(const Invocation&)>;

// Detail of a handler's error that needs no usage text after it: the command
// was typed right and has said what happened. The entry still reports the
// error and ends with status 1.
struct NoUsage {};

struct Command {
  std::string use;         // name, then an optional argument hint: "delete [id]"
  std::string short_text;  // one line, shown in command lists
  std::string long_text;   // shown in the command's own help
  std::string version;     // root only: enables -v/--version
  ArgRule args = ArgRule::kAny;
  Handler run;             // empty for groups
  std::vector<Flag> flags;
  std::vector<Command> subcommands;

  std::string Name() const;
};

// A command that runs a handler.
Command Leaf(std::string use, std::string short_text, Handler run, ArgRule args = ArgRule::kAny);

// Parses args (without the program name) against the tree rooted at root and
// runs the chosen handler. Help and the version go to out. A failure is
// reported on err as "Error: <text>", then the failing command's usage (or,
// for an unknown command, a hint to ask for help), and returned.
base::Status Execute(const Command& root, const std::vector<std::string>& args, std::FILE* out = stdout,
                     std::FILE* err = stderr);

// The shell-completion script ("bash", "zsh" or "fish") for the tree rooted at
// root, as `completion <shell>` prints it; empty for any other shell.
std::string CompletionScript(const Command& root, const std::string& shell);

// The help text of the command at path ({} for the root), for tests and docs.
std::string HelpText(const Command& root, const std::vector<std::string>& path);

}  // namespace orvane::cli

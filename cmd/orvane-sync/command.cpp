/*
 * Turns a tree of Command values into a CLI11 parser and runs it. Tree mirrors each Command with a
 * Node that holds its CLI11 subcommand, the variables CLI11 writes flag values into, and the
 * leftover words; when the root has subcommands, it also gets completion and help. Run rewrites
 * flag words and parses them, then finds the deepest selected Node, copies its values into an
 * Invocation, checks the argument count and calls the handler. Failures go through Fail as an
 * "Error:" line plus usage or a hint. Execute, CompletionScript and HelpText each build a fresh
 * Tree.
 */
#include "cmd/orvane-sync/command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "cmd/orvane-sync/arguments.h"
#include "cmd/orvane-sync/command_node.h"
#include "cmd/orvane-sync/completion.h"
#include "cmd/orvane-sync/help.h"
#include "pkg/base/text.h"

namespace orvane::cli {

Flag BoolFlag(std::string name, char shorthand, std::string usage) {
  return Flag{std::move(name), shorthand, FlagType::kBool, "false", std::move(usage), false, {}};
}

Flag StringFlag(std::string name, char shorthand, std::string default_value, std::string usage) {
  return Flag{std::move(name), shorthand, FlagType::kString, std::move(default_value), std::move(usage), false, {}};
}

// The default is kept as decimal text like string defaults and only becomes a number through
// ParseDecimal when the command runs.
Flag IntFlag(std::string name, char shorthand, std::int64_t default_value, std::string usage) {
  return Flag{std::move(name), shorthand, FlagType::kInt, std::to_string(default_value), std::move(usage), false, {}};
}

Command Leaf(std::string use, std::string short_text, Handler run, ArgRule args) {
  Command c;
  c.use = std::move(use);
  c.short_text = std::move(short_text);
  c.args = args;
  c.run = std::move(run);
  return c;
}

// The name is the first word of use, so "completion <shell>" gives "completion"; a use without a
// space is returned whole.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

namespace {
// Unknown names get a reference to one static value-initialized entry, so lookups never insert and
// yield false, an empty string or 0.
template <class M>
const typename M::mapped_type& Lookup(const M& m, std::string_view name) {
  static const typename M::mapped_type empty{};
  auto it = m.find(name);
  return it == m.end() ? empty : it->second;
}
}  // namespace

bool Invocation::Bool(std::string_view name) const { return Lookup(bools_, name); }
const std::string& Invocation::String(std::string_view name) const { return Lookup(text_, name); }
std::int64_t Invocation::Int(std::string_view name) const { return Lookup(ints_, name); }

namespace {

// Builds CLI11's name list, e.g. "-o,--output" with a shorthand, or only "--check" when shorthand
// is 0.
std::string FlagNames(const Flag& f) {
  std::string s;
  if (f.shorthand) s = fmt::format("-{},", f.shorthand);
  return s + "--" + f.name;
}

// Whole numbers are read in decimal only: CLI11 would take "010" as octal and
// "0x10" as hexadecimal.
base::Result<std::int64_t> ParseDecimal(const std::string& s) {
  std::int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // One leading plus is allowed, so "+42" gives 42, while "+" alone, an empty string or a lone
  // minus is rejected before from_chars.
  if (b != e && *b == '+') ++b;
  if (b == e || (*b == '-' && b + 1 == e)) return base::Err("not a decimal whole number");
  auto [p, ec] = std::from_chars(b, e, v, 10);
  if (ec == std::errc::result_out_of_range) return base::Err("value out of range");
  // Trailing characters fail as well: "12a" stops at 'a' and is rejected instead of being read as
  // 12.
  if (ec != std::errc() || p != e) return base::Err("not a decimal whole number");
  return v;
}

}  // namespace

// Nodes point to the Commands of the tree given to the constructor and to help_ and completion_,
// so none of them may move or be destroyed while the Tree is in use.
class Tree {
 public:
  Tree(const Command& root) : help_(HelpCommand()), completion_(CompletionCommand(root.Name())) {
    app_ = std::make_unique<CLI::App>(root.short_text, root.Name());
    root_.cmd = &root;
    root_.app = app_.get();
    root_.path = root.Name();
    Configure(root_);
    if (!root.version.empty()) app_->set_version_flag("-v,--version", root.use + " version " + root.version);
    // Completion is added first and help second. Both go through Configure like any other command,
    // which gives completion its bash, zsh and fish leaves.
    if (!root.subcommands.empty()) {
      auto c = std::make_unique<Node>();
      c->cmd = &completion_;
      c->parent = &root_;
      c->path = root_.path + " completion";
      c->app = app_->add_subcommand(completion_.Name(), completion_.short_text);
      Configure(*c);
      root_.children.push_back(std::move(c));
      auto h = std::make_unique<Node>();
      h->cmd = &help_;
      h->is_help = true;
      h->parent = &root_;
      h->path = root_.path + " help";
      h->app = app_->add_subcommand(help_.Name(), help_.short_text);
      Configure(*h);
      root_.children.push_back(std::move(h));
    }
  }

  base::Status Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    out_ = out;
    stderr_ = err;
    auto words = RewriteFlagWords(root_, args);
    // A rewrite error names the node whose usage is printed with it.
    if (!words) return Fail(*words.error().node, words.error().error, false, err);
    // CLI11's vector overload of parse consumes words from the back, so they are passed in
    // reverse.
    std::vector<std::string> rev(words->rbegin(), words->rend());
    try {
      app_->parse(rev);
    } catch (const CLI::CallForHelp&) {
      // Help flags print the help of the deepest command parsed so far and end with success.
      std::fputs(RenderHelp(Selected()).c_str(), out);
      return {};
    } catch (const CLI::CallForAllHelp&) {
      std::fputs(RenderHelp(Selected()).c_str(), out);
      return {};
    } catch (const CLI::CallForVersion& e) {
      fmt::print(out, "{}\n", e.what());
      return {};
    } catch (const CLI::ParseError& e) {
      return ParseFailure(e, err);
    }

    Node& n = Selected();
    if (n.is_help) return RunHelp(n, out);
    // A node that is not Runnable prints its help and succeeds instead of failing.
    if (!n.Runnable()) {
      std::fputs(RenderHelp(n).c_str(), out);
      return {};
    }
    Invocation inv;
    inv.command_ = n.cmd;
    inv.path_ = n.path;
    inv.args_ = n.rest;
    // Values come from the storage Configure bound to CLI11, so defaults and given values look
    // alike; the kEmptyValue marker becomes an empty string.
    for (const Flag& f : n.cmd->flags) {
      switch (f.type) {
        case FlagType::kBool:
          inv.bools_[f.name] = n.bools[f.name];
          break;
        case FlagType::kString:
          inv.text_[f.name] = n.text[f.name] == kEmptyValue ? std::string() : n.text[f.name];
          break;
        case FlagType::kInt: {
          const std::string typed = n.text[f.name] == kEmptyValue ? std::string() : n.text[f.name];
          // An int flag given "010" yields 10, while "0x10" or an empty value fails with an
          // invalid argument error naming the flag, printed with usage.
          auto v = ParseDecimal(typed);
          if (!v)
            return Fail(n, base::Errorf("invalid argument \"{}\" for \"{}\" flag: {}", typed, FlagDisplay(f), v.error()),
                        false, err);
          inv.ints_[f.name] = *v;
          break;
        }
      }
    }
    // Only kExactlyOne and kNone limit the leftover words here; e.g. two words for a kExactlyOne
    // command give "accepts 1 arg(s), received 2".
    if (n.cmd->args == ArgRule::kExactlyOne && n.rest.size() != 1)
      return Fail(n, base::Errorf("accepts 1 arg(s), received {}", n.rest.size()), false, err);
    if (n.cmd->args == ArgRule::kNone && !n.rest.empty())
      return Fail(n, base::Errorf("accepts 0 arg(s), received {}", n.rest.size()), false, err);
    auto st = n.cmd->run(inv);
    // A handler error carrying NoUsage is returned without printing; any other error is printed
    // with the command's usage.
    if (!st && st.error().As<NoUsage>() != nullptr) return st;
    if (!st) return Fail(n, st.error(), false, err);
    return {};
  }

  // The script of `completion <shell>`, made from the whole tree.
  std::string Completion(const std::string& shell) const {
    std::vector<CompletionEntry> entries;
    Collect(root_, "", entries);
    if (shell == "bash") return BashCompletion(root_.path, entries);
    if (shell == "zsh") return ZshCompletion(root_.path, entries);
    if (shell == "fish") return FishCompletion(root_.path, entries);
    return std::string();
  }

  // The help of the command at path.
  std::string HelpAt(const std::vector<std::string>& path) {
    Node* n = Find(path);
    return n ? RenderHelp(*n) : std::string();
  }

 private:
  // Each shell leaf captures this and writes to out_, so it works only while this Tree is alive.
  Command CompletionCommand(const std::string& program) {
    Command c;
    c.use = "completion";
    c.short_text = "Generate the autocompletion script for the specified shell";
    c.long_text = fmt::format(
        "Generate the autocompletion script for {0} for the specified shell.\n"
        "See each sub-command's help for details on how to use the generated script.",
        program);
    struct Shell {
      const char* name;
      std::string how;
    };
    // The {0} placeholders all take the program name, and the doubled braces in the zsh text print
    // a literal ${fpath[1]}.
    const std::vector<Shell> shells = {
        {"bash", fmt::format("To load completions in your current shell session:\n\n"
                             "  source <({0} completion bash)\n\n"
                             "To load completions for every new session, write the script where bash-completion\n"
                             "finds it, once:\n\n"
                             "  {0} completion bash > ~/.local/share/bash-completion/completions/{0}\n\n"
                             "(on macOS with Homebrew: $(brew --prefix)/etc/bash_completion.d/{0}).\n"
                             "The script needs the bash-completion package.",
                             program)},
        {"zsh", fmt::format("If shell completion is not already enabled in your environment, enable it once:\n\n"
                            "  echo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
                            "To load completions in your current shell session:\n\n"
                            "  source <({0} completion zsh)\n\n"
                            "To load completions for every new session, write the script into a folder of\n"
                            "your fpath, once, and start a new shell:\n\n"
                            "  {0} completion zsh > \"${{fpath[1]}}/_{0}\"",
                            program)},
        {"fish", fmt::format("To load completions in your current shell session:\n\n"
                             "  {0} completion fish | source\n\n"
                             "To load completions for every new session, once:\n\n"
                             "  {0} completion fish > ~/.config/fish/completions/{0}.fish",
                             program)},
    };
    for (const Shell& sh : shells) {
      std::string name = sh.name;
      Command s = Leaf(name, "Generate the autocompletion script for " + name, [this, name](const Invocation&) {
        std::fputs(Completion(name).c_str(), out_);
        return base::Status{};
      });
      s.long_text = fmt::format("Generate the autocompletion script for {}.\n\n{}", name, sh.how);
      c.subcommands.push_back(std::move(s));
    }
    return c;
  }

  // Walks depth first. The root's path is empty, and each child's path is its parent's path plus
  // its name, e.g. "completion bash". Every entry also lists -h/--help, and the root adds
  // -v/--version when a version is set.
  void Collect(const Node& n, const std::string& path, std::vector<CompletionEntry>& out) const {
    CompletionEntry e;
    e.path = path;
    // "help" takes a command's path: offer the top-level commands.
    const Node& listed = n.is_help ? root_ : n;
    for (const auto& c : listed.children) e.subs.emplace_back(c->cmd->Name(), c->cmd->short_text);
    e.flags = n.cmd->flags;
    e.flags.push_back(BoolFlag("help", 'h', "help for " + n.cmd->Name()));
    if (n.parent == nullptr && !n.cmd->version.empty())
      e.flags.push_back(BoolFlag("version", 'v', "version for " + n.cmd->Name()));
    out.push_back(std::move(e));
    for (const auto& c : n.children) Collect(*c, path.empty() ? c->cmd->Name() : path + " " + c->cmd->Name(), out);
  }

  // Recursively creates a CLI11 subcommand and a Node for each child, then binds each flag to an
  // entry inside the Node that CLI11 writes into during parse.
  void Configure(Node& n) {
    CLI::App* app = n.app;
    app->set_help_flag("-h,--help", "help for " + n.cmd->Name());
    for (const Command& sub : n.cmd->subcommands) {
      auto child = std::make_unique<Node>();
      child->cmd = &sub;
      child->parent = &n;
      child->path = n.path + " " + sub.Name();
      child->app = app->add_subcommand(sub.Name(), sub.short_text);
      Configure(*child);
      n.children.push_back(std::move(child));
    }
    if (!n.cmd->subcommands.empty()) {
      // Groups accept at most one subcommand and need none, so naming only a group selects the
      // group itself.
      app->require_subcommand(0, 1);
    } else {
      // Leaves take every word; the argument rule is checked by us.
      app->add_option("args", n.rest)->group("");
    }
    for (const Flag& f : n.cmd->flags) {
      CLI::Option* o = nullptr;
      if (f.type == FlagType::kBool) {
        bool& b = n.bools[f.name];
        // Only the exact default text "true" starts a bool flag as set.
        b = f.default_value == "true";
        o = app->add_flag(FlagNames(f), b, f.usage);
      } else {
        std::string& s = n.text[f.name];
        s = f.default_value;
        o = app->add_option(FlagNames(f), s, f.usage);
      }
      // A repeated flag keeps its last value, so "-o json -o human" gives human.
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      if (f.required) o->required();
    }
  }

  // Follows the subcommands CLI11 parsed, from the root down; the first is taken because each
  // level allows at most one.
  Node& Selected() {
    Node* n = &root_;
    for (;;) {
      auto subs = n->app->get_subcommands();
      if (subs.empty()) return *n;
      Node* next = nullptr;
      for (auto& c : n->children)
        if (c->app == subs.front()) next = c.get();
      if (next == nullptr) return *n;
      n = next;
    }
  }

  // Matches exact command names level by level; an empty path gives the root, and any unmatched
  // name gives null.
  Node* Find(const std::vector<std::string>& path) {
    Node* n = &root_;
    for (const auto& name : path) {
      Node* next = nullptr;
      for (auto& c : n->children)
        if (c->cmd->Name() == name) next = c.get();
      if (next == nullptr) return nullptr;
      n = next;
    }
    return n;
  }

  base::Status ParseFailure(const CLI::ParseError& e, std::FILE* err) {
    Node& sel = Selected();
    // Leftover words are searched for from the selected node up to the root, and the first node
    // holding some is blamed. "--bogus=1" gives "unknown flag: --bogus", "-x" gives "unknown
    // shorthand flag: 'x' in -x", and a plain word is an unknown command with a hint.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      for (Node* n = &sel; n != nullptr; n = n->parent) {
        auto extra = n->app->remaining();
        if (extra.empty()) continue;
        const std::string& w = extra.front();
        if (w.starts_with("--")) return Fail(*n, base::Errorf("unknown flag: {}", w.substr(0, w.find('='))), false, err);
        if (w.size() > 1 && w.front() == '-')
          return Fail(*n, base::Errorf("unknown shorthand flag: '{}' in {}", w[1], w), false, err);
        return Fail(*n, base::Errorf("unknown command \"{}\" for \"{}\"", w, n->path), true, err);
      }
    }
    std::string text = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && text.ends_with(" missing")) {
      // "--output: 1 required TEXT missing"
      text = "flag needs an argument: " + text.substr(0, text.find(':'));
    }
    // Any other parse error keeps CLI11's text and is reported against the selected node.
    return Fail(sel, base::Error(text), false, err);
  }

  // When hint is set, only a pointer to the node's --help follows the message; otherwise the
  // node's full usage does. The error is returned unchanged.
  base::Status Fail(const Node& n, const base::Error& e, bool hint, std::FILE* err) {
    // What the command printed comes before the report, also when both
    // streams go to one file.
    std::fflush(nullptr);
    fmt::print(err, "Error: {}\n", base::PrintableError(e));
    if (hint) {
      fmt::print(err, "Run '{} --help' for usage.\n", n.path);
    } else {
      fmt::print(err, "{}\n", RenderUsage(n));
    }
    return base::Err(e);
  }

  base::Status RunHelp(const Node& n, std::FILE* out) {
    // n.rest holds the words after help; with no words, Find returns the root.
    Node* target = Find(n.rest);
    if (target == nullptr) {
      // Like a mistyped command: the nearest command's hint, status 1.
      Node* near = &root_;
      std::string unknown;
      // Walks as far as the names match, so "help completion pwsh" reports pwsh as unknown for the
      // completion command, on stderr_ since only out is passed in.
      for (const auto& name : n.rest) {
        Node* next = nullptr;
        for (auto& c : near->children)
          if (c->cmd->Name() == name) next = c.get();
        if (next == nullptr) {
          unknown = name;
          break;
        }
        near = next;
      }
      return Fail(*near, base::Errorf("unknown command \"{}\" for \"{}\"", unknown, near->path), true, stderr_);
    }
    std::fputs(RenderHelp(*target).c_str(), out);
    return {};
  }

  Command help_;
  Command completion_;
  std::FILE* out_ = stdout;
  std::FILE* stderr_ = stderr;
  // app_ is declared before root_, so the Nodes, which point into the app, are destroyed first.
  std::unique_ptr<CLI::App> app_;
  Node root_;
};

// A tree that CLI11 refuses is reported with its message but no usage.
base::Status Execute(const Command& root, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  try {
    Tree tree(root);
    return tree.Run(args, out, err);
  } catch (const CLI::Error& e) {
    // A tree that CLI11 refuses (two flags of one name): a fault of ours.
    std::fflush(nullptr);
    fmt::print(err, "Error: {}\n", e.what());
    return base::Err(base::Errorf("invalid command tree: {}", e.what()));
  }
}

// Returns an empty script for an unknown shell or for a tree that CLI11 refuses.
std::string CompletionScript(const Command& root, const std::string& shell) {
  try {
    Tree tree(root);
    return tree.Completion(shell);
  } catch (const CLI::Error& e) {
    return std::string();
  }
}

// Returns empty text for a path that names no command or for a tree that CLI11 refuses.
std::string HelpText(const Command& root, const std::vector<std::string>& path) {
  try {
    Tree tree(root);
    return tree.HelpAt(path);
  } catch (const CLI::Error& e) {
    return std::string();
  }
}

}  // namespace orvane::cli

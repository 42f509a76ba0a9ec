#include "cmd/orvane-sync/command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "pkg/base/text.h"

namespace orvane::cli {

Flag BoolFlag(std::string name, char shorthand, std::string usage) {
  return Flag{std::move(name), shorthand, FlagType::kBool, "false", std::move(usage), false};
}

Flag StringFlag(std::string name, char shorthand, std::string default_value, std::string usage) {
  return Flag{std::move(name), shorthand, FlagType::kString, std::move(default_value), std::move(usage), false};
}

Flag IntFlag(std::string name, char shorthand, std::int64_t default_value, std::string usage) {
  return Flag{std::move(name), shorthand, FlagType::kInt, std::to_string(default_value), std::move(usage), false};
}

Command Leaf(std::string use, std::string short_text, Handler run, ArgRule args) {
  Command c;
  c.use = std::move(use);
  c.short_text = std::move(short_text);
  c.args = args;
  c.run = std::move(run);
  return c;
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

namespace {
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

// One command of the tree with the CLI11 app standing for it and the storage
// its flags parse into.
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

std::string FlagNames(const Flag& f) {
  std::string s;
  if (f.shorthand) s = fmt::format("-{},", f.shorthand);
  return s + "--" + f.name;
}

// "-n, --lines" as error texts name a flag.
std::string FlagDisplay(const Flag& f) {
  return f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
}

// Whole numbers are read in decimal only: CLI11 would take "010" as octal and
// "0x10" as hexadecimal.
base::Result<std::int64_t> ParseDecimal(const std::string& s) {
  std::int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e || (*b == '-' && b + 1 == e)) return base::Err("not a decimal whole number");
  auto [p, ec] = std::from_chars(b, e, v, 10);
  if (ec == std::errc::result_out_of_range) return base::Err("value out of range");
  if (ec != std::errc() || p != e) return base::Err("not a decimal whole number");
  return v;
}

Command HelpCommand() {
  Command c;
  c.use = "help [command]";
  c.short_text = "Help about any command";
  c.long_text = "Help provides help for any command in the application.\nType the command's path after help for its full details.";
  return c;
}

}  // namespace

class Tree {
 public:
  Tree(const Command& root) : help_(HelpCommand()) {
    app_ = std::make_unique<CLI::App>(root.short_text, root.Name());
    root_.cmd = &root;
    root_.app = app_.get();
    root_.path = root.Name();
    Configure(root_);
    if (!root.version.empty()) app_->set_version_flag("-v,--version", root.use + " version " + root.version);
    if (!root.subcommands.empty()) {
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
    std::vector<std::string> rev(args.rbegin(), args.rend());
    try {
      app_->parse(rev);
    } catch (const CLI::CallForHelp&) {
      std::fputs(Help(Selected()).c_str(), out);
      return {};
    } catch (const CLI::CallForAllHelp&) {
      std::fputs(Help(Selected()).c_str(), out);
      return {};
    } catch (const CLI::CallForVersion& e) {
      fmt::print(out, "{}\n", e.what());
      return {};
    } catch (const CLI::ParseError& e) {
      return ParseFailure(e, err);
    }

    Node& n = Selected();
    if (n.is_help) return RunHelp(n, out);
    if (!n.Runnable()) {
      std::fputs(Help(n).c_str(), out);
      return {};
    }
    Invocation inv;
    inv.command_ = n.cmd;
    inv.path_ = n.path;
    inv.args_ = n.rest;
    for (const Flag& f : n.cmd->flags) {
      switch (f.type) {
        case FlagType::kBool:
          inv.bools_[f.name] = n.bools[f.name];
          break;
        case FlagType::kString:
          inv.text_[f.name] = n.text[f.name];
          break;
        case FlagType::kInt: {
          const std::string& typed = n.text[f.name];
          auto v = ParseDecimal(typed);
          if (!v)
            return Fail(n, base::Errorf("invalid argument \"{}\" for \"{}\" flag: {}", typed, FlagDisplay(f), v.error()),
                        false, err);
          inv.ints_[f.name] = *v;
          break;
        }
      }
    }
    if (n.cmd->args == ArgRule::kExactlyOne && n.rest.size() != 1)
      return Fail(n, base::Errorf("accepts 1 arg(s), received {}", n.rest.size()), false, err);
    auto st = n.cmd->run(inv);
    if (!st) return Fail(n, st.error(), false, err);
    return {};
  }

  // The help of the command at path.
  std::string HelpAt(const std::vector<std::string>& path) {
    Node* n = Find(path);
    return n ? Help(*n) : std::string();
  }

 private:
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
      app->require_subcommand(0, 1);
    } else {
      // Leaves take every word; the argument rule is checked by us.
      app->add_option("args", n.rest)->group("");
    }
    for (const Flag& f : n.cmd->flags) {
      CLI::Option* o = nullptr;
      if (f.type == FlagType::kBool) {
        bool& b = n.bools[f.name];
        b = f.default_value == "true";
        o = app->add_flag(FlagNames(f), b, f.usage);
      } else {
        std::string& s = n.text[f.name];
        s = f.default_value;
        o = app->add_option(FlagNames(f), s, f.usage);
      }
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      if (f.required) o->required();
    }
  }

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
    return Fail(sel, base::Error(text), false, err);
  }

  base::Status Fail(const Node& n, const base::Error& e, bool hint, std::FILE* err) {
    fmt::print(err, "Error: {}\n", e.message());
    if (hint) {
      fmt::print(err, "Run '{} --help' for usage.\n", n.path);
    } else {
      fmt::print(err, "{}\n", Usage(n));
    }
    return base::Err(e);
  }

  base::Status RunHelp(const Node& n, std::FILE* out) {
    Node* target = Find(n.rest);
    if (target == nullptr) {
      fmt::print(out, "Unknown help topic \"{}\"\n{}", base::Join(n.rest, " "), Usage(root_));
      return {};
    }
    std::fputs(Help(*target).c_str(), out);
    return {};
  }

  static std::string UseLine(const Node& n) {
    std::string line = n.parent ? n.parent->path + " " + n.cmd->use : n.cmd->use;
    return line + " [flags]";
  }

  std::string Help(const Node& n) const {
    std::string desc = n.cmd->long_text.empty() ? n.cmd->short_text : n.cmd->long_text;
    std::string s;
    if (!desc.empty()) s = desc + "\n\n";
    return s + Usage(n);
  }

  std::string Usage(const Node& n) const {
    std::string s = "Usage:\n";
    if (n.Runnable()) s += "  " + UseLine(n) + "\n";
    if (n.HasSubcommands()) s += "  " + n.path + " [command]\n";

    if (n.HasSubcommands()) {
      size_t w = 0;
      for (auto& c : n.children) w = std::max(w, c->cmd->Name().size());
      s += "\nAvailable Commands:\n";
      for (auto& c : n.children) s += fmt::format("  {:<{}}  {}\n", c->cmd->Name(), w, c->cmd->short_text);
    }

    std::vector<Flag> flags = n.cmd->flags;
    flags.push_back(BoolFlag("help", 'h', "help for " + n.cmd->Name()));
    if (n.parent == nullptr && !n.cmd->version.empty())
      flags.push_back(BoolFlag("version", 'v', "version for " + n.cmd->Name()));
    std::vector<std::string> left;
    size_t w = 0;
    for (const Flag& f : flags) {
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
      if (f.type == FlagType::kInt && f.default_value != "0") right += fmt::format(" (default {})", f.default_value);
      if (f.required) right += " (required)";
      s += fmt::format("{:<{}}   {}\n", left[i], w, right);
    }

    if (n.HasSubcommands()) s += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", n.path);
    return s;
  }

  Command help_;
  std::unique_ptr<CLI::App> app_;
  Node root_;
};

base::Status Execute(const Command& root, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  try {
    Tree tree(root);
    return tree.Run(args, out, err);
  } catch (const CLI::Error& e) {
    // A tree that CLI11 refuses (two flags of one name): a fault of ours.
    fmt::print(err, "Error: {}\n", e.what());
    return base::Err(base::Errorf("invalid command tree: {}", e.what()));
  }
}

std::string HelpText(const Command& root, const std::vector<std::string>& path) {
  try {
    Tree tree(root);
    return tree.HelpAt(path);
  } catch (const CLI::Error& e) {
    return std::string();
  }
}

}  // namespace orvane::cli

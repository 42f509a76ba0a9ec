/*
 * Rewrites the flag words before CLI11 parses them, walking the arguments once while following the
 * command in effect: each positional word that names a child of the current node moves down to it,
 * so flags are looked up against the right command. Words after "--" are copied untouched. Flags
 * written with "=" become "--name=value", the empty value turned into kEmptyValue; other words
 * pass through, and a separated value is copied with its flag so it is never taken for a
 * subcommand or a flag.
 */
#include "cmd/orvane-sync/arguments.h"

#include <fmt/format.h>

#include <optional>

namespace orvane::cli {

namespace {

// A name no flag has gives null, and the word is then passed on for CLI11 to report.
const Flag* FindFlag(const Command& c, std::string_view name) {
  for (const Flag& f : c.flags)
    if (f.name == name) return &f;
  return nullptr;
}

const Flag* FindShorthand(const Command& c, char letter) {
  for (const Flag& f : c.flags)
    if (f.shorthand == letter) return &f;
  return nullptr;
}

}  // namespace

std::string FlagDisplay(const Flag& f) {
  return f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
}

std::expected<std::vector<std::string>, ArgumentFault> RewriteFlagWords(const Node& root,
                                                                        const std::vector<std::string>& args) {
  std::vector<std::string> words;
  const Node* n = &root;
  bool positional_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // "-" alone is shorter than two characters and counts as a positional word.
    if (positional_only || w.size() < 2 || w[0] != '-') {
      if (!positional_only)
        for (auto& c : n->children)
          if (c->cmd->Name() == w) {
            n = c.get();
            break;
          }
      words.push_back(w);
      continue;
    }
    if (w == "--") {
      positional_only = true;
      words.push_back(w);
      continue;
    }
    const Flag* f = nullptr;
    std::optional<std::string> value;
    if (w[1] == '-') {
      size_t eq = w.find('=');
      // The name ends at the first "=", so "--name=x=y" gives the name "name" and the value "x=y".
      f = FindFlag(*n->cmd, std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      if (eq != std::string::npos) value = w.substr(eq + 1);
    } else {
      f = FindShorthand(*n->cmd, w[1]);
      // Only "-s=a" carries a value here; "-sa" has none and is passed on as it is.
      if (f != nullptr && w.size() > 2 && w[2] == '=') value = w.substr(3);
    }
    if (f == nullptr || !value) {
      words.push_back(w);
      // "--name value", "-n value": the next word is the value, whatever it is.
      if (f != nullptr && f->type != FlagType::kBool && w.size() == (w[1] == '-' ? f->name.size() + 2 : 2) &&
          i + 1 < args.size())
        words.push_back(args[++i]);
      continue;
    }
    // An empty value is refused only for a boolean flag; other types get kEmptyValue and are
    // judged later.
    if (value->empty() && f->type == FlagType::kBool)
      return std::unexpected(ArgumentFault{
          n, base::Errorf("invalid argument \"\" for \"{}\" flag: not true or false", FlagDisplay(*f))});
    words.push_back("--" + f->name + "=" + (value->empty() ? std::string(kEmptyValue) : *value));
  }
  return words;
}

}  // namespace orvane::cli

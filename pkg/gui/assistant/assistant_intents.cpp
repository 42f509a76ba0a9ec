/*
 * Recognises assistant intents in free text with a fixed table of case-insensitive RE2 patterns,
 * each paired with a builder that turns the match groups into a ChatAction. ParseActions walks the
 * table in its order and takes only each pattern's leftmost unanchored match. The builder may drop
 * that match, as navigation does for a word that names no screen. The table is compiled on first
 * use and only read afterwards. normalizeScreenName serves the navigation builder.
 */
#include "pkg/gui/assistant/assistant_actions.h"

#include <functional>
#include <memory>
#include <optional>

#include <re2/re2.h>

#include "pkg/base/text.h"

namespace orvane::gui {

std::string normalizeScreenName(std::string_view word) {
  // Keys are lowercase and the lookup trims and lowercases the word first, so "  Data Sources "
  // finds "data sources". Punctuation is not stripped: "Logs!" names no screen.
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"home", "Dashboard"},      {"main", "Dashboard"},         {"overview", "Dashboard"},
      {"dashboard", "Dashboard"}, {"source", "Sources"},         {"sources", "Sources"},
      {"data sources", "Sources"}, {"dest", "Destinations"},     {"targets", "Destinations"},
      {"destination", "Destinations"}, {"destinations", "Destinations"}, {"jobs", "Migrations"},
      {"transfers", "Migrations"}, {"migration", "Migrations"},  {"migrations", "Migrations"},
      {"cron", "Schedule"},       {"schedule", "Schedule"},      {"schedules", "Schedule"},
      {"scheduling", "Schedule"}, {"log", "Logs"},               {"logs", "Logs"},
      {"history", "Logs"},        {"activity", "Logs"},          {"config", "Settings"},
      {"setting", "Settings"},    {"settings", "Settings"},      {"preferences", "Settings"},
      {"configuration", "Settings"},
  };
  auto it = kWords.find(base::ToLower(base::TrimSpace(word)));
  return it == kWords.end() ? std::string() : it->second;
}

namespace {

// Builds the action from the whole match and its groups; none when the
// match does not make one.
using Builder = std::function<std::optional<ChatAction>(const std::vector<std::string_view>& groups)>;

struct Intent {
  std::unique_ptr<RE2> pattern;
  Builder build;
};

// The action is built once here and copied into each result; the match groups are ignored.
Builder Fixed(std::string_view type, bool destructive, std::string_view description) {
  ChatAction a{std::string(type), {}, {}, destructive, std::string(description)};
  return [a](const std::vector<std::string_view>&) { return std::optional<ChatAction>(a); };
}

std::vector<Intent> MakeIntents() {
  std::vector<Intent> t;
  auto add = [&](std::string_view pattern, Builder b) {
    t.push_back({std::make_unique<RE2>(pattern), std::move(b)});
  };
  // Only one \w+ word is captured, so two-word keys such as "data sources" never come from this
  // pattern: "go to data sources" captures "data", which names no screen. The trailing
  // tab/screen/page word is optional.
  add(R"((?i)(?:go to|navigate to|show|open|switch to)\s+(?:the\s+)?(\w+)\s*(?:tab|screen|page)?)",
      [](const std::vector<std::string_view>& g) -> std::optional<ChatAction> {
        // g[1] is the captured word. The size check keeps the index in range, handing over an
        // empty word that names no screen.
        std::string screen = normalizeScreenName(g.size() > 1 ? g[1] : std::string_view());
        if (screen.empty()) return std::nullopt;
        return ChatAction{std::string(actions::kNavigate), screen, {}, false, "Navigate to " + screen};
      });
  add(R"((?i)(?:add|create|new)\s+(?:a\s+)?(?:new\s+)?source)",
      Fixed(actions::kOpenAddSource, false, "Open Add Source dialog"));
  add(R"((?i)(?:add|create|new)\s+(?:a\s+)?(?:new\s+)?destination)",
      Fixed(actions::kOpenAddDestination, false, "Open Add Destination dialog"));
  // "start" is in this pattern and in the run pattern, so "start migration" gives both an
  // open-new-migration action and a destructive run action.
  add(R"((?i)(?:add|create|new|start)\s+(?:a\s+)?(?:new\s+)?migration)",
      Fixed(actions::kOpenNewMigration, false, "Open New Migration dialog"));
  add(R"((?i)(?:add|create|new)\s+(?:a\s+)?(?:new\s+)?schedule)",
      Fixed(actions::kOpenAddSchedule, false, "Open Add Schedule dialog"));
  // Destructive actions go through the confirmation queue in WindowAssistant::ExecuteAction before
  // anything is done.
  add(R"((?i)(?:run|start|execute)\s+(?:the\s+)?migration)", Fixed(actions::kRunMigration, true, "Run migration"));
  add(R"((?i)(?:stop|cancel|abort)\s+(?:the\s+)?migration)",
      Fixed(actions::kStopMigration, true, "Stop running migration"));
  add(R"((?i)(?:delete|remove)\s+(?:the\s+)?source)", Fixed(actions::kDeleteSource, true, "Delete source"));
  add(R"((?i)(?:delete|remove)\s+(?:the\s+)?destination)",
      Fixed(actions::kDeleteDestination, true, "Delete destination"));
  add(R"((?i)(?:delete|remove)\s+(?:the\s+)?migration)", Fixed(actions::kDeleteMigration, true, "Delete migration"));
  add(R"((?i)(?:refresh|reload|update)\s*(?:the\s+)?(?:data|screen|page)?)",
      Fixed(actions::kRefresh, false, "Refresh current view"));
  return t;
}

// Compiled once; only read afterwards, so any task may use it.
const std::vector<Intent>& actionPatterns() {
  // A function-local static is initialised exactly once even when several threads call at the same
  // time, and nothing writes to the table afterwards.
  static const std::vector<Intent> table = MakeIntents();
  return table;
}

}  // namespace

std::vector<ChatAction> ParseActions(std::string_view text) {
  std::vector<ChatAction> out;
  for (const auto& intent : actionPatterns()) {
    // Slot 0 holds the whole match, so the piece count is the capturing groups plus one.
    const int n = 1 + intent.pattern->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
    // An unanchored match over the whole text returns only the leftmost match. If the builder
    // rejects it, no later position is tried: "show me the logs" yields nothing.
    if (!intent.pattern->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                               pieces.data(), n)) {
      continue;
    }
    std::vector<std::string_view> groups;
    groups.reserve(pieces.size());
    // The views point into the caller's text and live only as long as it does; the builders copy
    // what they keep. An optional group that did not take part has size 0.
    for (const auto& p : pieces) groups.emplace_back(p.data(), p.size());
    if (auto a = intent.build(groups)) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace orvane::gui

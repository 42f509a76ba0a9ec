// Intents the assistant recognises in a text (going to a tab, adding a
// source, ...) and the actions they stand for. An action only navigates or
// tells the user which button to press; nothing here creates, runs, stops or
// deletes anything.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::gui {

using ActionType = std::string;

namespace actions {
inline constexpr std::string_view kNavigate = "navigate";
inline constexpr std::string_view kOpenAddSource = "open_add_source";
inline constexpr std::string_view kOpenAddDestination = "open_add_destination";
inline constexpr std::string_view kOpenNewMigration = "open_new_migration";
inline constexpr std::string_view kOpenAddSchedule = "open_add_schedule";
inline constexpr std::string_view kRunMigration = "run_migration";
inline constexpr std::string_view kStopMigration = "stop_migration";
inline constexpr std::string_view kDeleteSource = "delete_source";
inline constexpr std::string_view kDeleteDestination = "delete_destination";
inline constexpr std::string_view kDeleteMigration = "delete_migration";
inline constexpr std::string_view kRefresh = "refresh";
}  // namespace actions

struct ChatAction {
  ActionType Type;
  std::string Target;  // the screen's text for "navigate"; empty otherwise
  std::map<std::string, std::string> Params;
  bool Destructive = false;  // asks the user before it runs
  std::string Description;

  friend bool operator==(const ChatAction&, const ChatAction&) = default;
};

// The screen text a word names ("logs" -> "Logs"), or "" when it names none.
std::string normalizeScreenName(std::string_view word);

// At most one action per intent, in the intent table's order; each intent is
// looked for at its leftmost match only. Safe on any thread.
std::vector<ChatAction> ParseActions(std::string_view text);

}  // namespace orvane::gui

/*
 * Table-driven checks of ParseActions and normalizeScreenName. They cover which actions a sentence
 * yields and in which order, the leftmost-match-only rule, the full fields of the actions, and
 * behaviour on invalid UTF-8 and very long input. Types flattens each action to "type" or
 * "type:target", so expectations read as short strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/gui/assistant/assistant_actions.h"

namespace orvane::gui {
namespace {

using ::testing::IsEmpty;

std::vector<std::string> Types(const std::vector<ChatAction>& actions) {
  std::vector<std::string> out;
  // The target is appended only when it is set, so navigation shows as "navigate:Sources" and the
  // other actions as their bare type.
  for (const auto& a : actions) out.push_back(a.Type + (a.Target.empty() ? "" : ":" + a.Target));
  return out;
}

TEST(IntentTest, RecognisedIntents) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"go to sources", {"navigate:Sources"}},
      {"open the settings tab", {"navigate:Settings"}},
      {"switch to cron", {"navigate:Schedule"}},
      {"GO TO LOGS", {"navigate:Logs"}},
      {"show logs", {"navigate:Logs"}},
      {"Navigate to the home page please", {"navigate:Dashboard"}},
      // The leftmost match captures "me", which names no screen; no later
      // position is tried.
      {"show me the logs", {}},
      // "add" is captured by the navigation pattern and names no screen.
      {"open add source", {"open_add_source"}},
      {"create a new destination", {"open_add_destination"}},
      {"new schedule", {"open_add_schedule"}},
      {"start migration", {"open_new_migration", "run_migration"}},
      {"Stop the migration", {"stop_migration"}},
      {"delete the source", {"delete_source"}},
      {"remove destination", {"delete_destination"}},
      {"delete migration", {"delete_migration"}},
      // The refresh words match anywhere, also inside other words.
      {"how do I update a source?", {"refresh"}},
      {"reload", {"refresh"}},
      {"what is a migration?", {}},
      {"", {}},
      {"go to\tdestinations", {"navigate:Destinations"}},
  };
  // The text is streamed with each failure so the failing case can be told apart in the table.
  for (const auto& c : cases) EXPECT_EQ(Types(ParseActions(c.text)), c.want) << c.text;
}

TEST(IntentTest, ActionsCarryTheirDescriptionsAndConfirmation) {
  // Results follow the intent table's order, not the sentence's. Here the two agree: navigate,
  // then open_add_source, then delete_destination.
  auto a = ParseActions("go to migrations and then add a source, then delete the destination");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], (ChatAction{"navigate", "Migrations", {}, false, "Navigate to Migrations"}));
  EXPECT_EQ(a[1], (ChatAction{"open_add_source", "", {}, false, "Open Add Source dialog"}));
  EXPECT_EQ(a[2], (ChatAction{"delete_destination", "", {}, true, "Delete destination"}));

  a = ParseActions("start migration");
  // One phrase gives two actions because "start" appears in both the new-migration and the run
  // patterns.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Description, "Open New Migration dialog");
  EXPECT_FALSE(a[0].Destructive);
  EXPECT_EQ(a[1].Description, "Run migration");
  EXPECT_TRUE(a[1].Destructive);
  // Indexing [0] relies on "abort migration" matching only the stop pattern.
  EXPECT_EQ(ParseActions("abort migration")[0].Description, "Stop running migration");
  EXPECT_EQ(ParseActions("refresh the page")[0].Description, "Refresh current view");
}

TEST(IntentTest, ScreenWords) {
  struct Case {
    const char* word;
    const char* screen;
  } cases[] = {
      {"home", "Dashboard"}, {"Overview", "Dashboard"}, {"  data sources ", "Sources"}, {"dest", "Destinations"},
      {"TARGETS", "Destinations"}, {"transfers", "Migrations"}, {"scheduling", "Schedule"}, {"activity", "Logs"},
      {"preferences", "Settings"}, {"configuration", "Settings"}, {"me", ""}, {"", ""}, {"Logs!", ""},
  };
  // "me", "" and "Logs!" name no screen: a word that is not a key, an empty word, and a word whose
  // trailing punctuation is kept.
  for (const auto& c : cases) EXPECT_EQ(normalizeScreenName(c.word), c.screen) << c.word;
}

TEST(IntentTest, AnyTextIsSafe) {
  // Invalid UTF-8 and very long texts neither crash nor match falsely.
  EXPECT_THAT(ParseActions(std::string("\xff\xfe go to \xc3", 10)), IsEmpty());
  std::string long_text(200000, 'a');
  long_text += " go to logs";
  // 200000 leading letters check that a match at the very end is still found.
  EXPECT_EQ(Types(ParseActions(long_text)), std::vector<std::string>{"navigate:Logs"});
}

}  // namespace
}  // namespace orvane::gui

/*
 * Drives the Schedule tab through TabTest. Tests open the screen, find widgets by object name and
 * press them, then read the window's lists, the log, the recorded dialogs and the saved
 * configuration. They cover adding, the order of the add checks, cancel and rebuild, toggling with
 * duplicate identifiers, confirmed deletion, identifiers made within one second, width with a very
 * long name, and the edit dialog. The expected identifiers begin at sch-1750000000.
 */
#include <QApplication>
#include <QFontMetrics>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

#include "pkg/gui/common/text_fit.h"

#include "pkg/gui/common/screen.h"
#include "pkg/platform/cron/schedule.h"
#include "testing/support/gui/tab_test_helpers.h"

namespace orvane::gui {
namespace {

using testing::RecordedDialog;
using testing::TabTest;

class ScheduleTabTest : public TabTest {
 protected:
  QWidget* AddCard() { return AddCardWidget("addScheduleCard"); }
  // Unfolds the add card before returning it, because the form's buttons are hidden while it is
  // folded.
  QWidget* UnfoldedForm() {
    QWidget* card = AddCard();
    Press(card, "unfold");
    return card;
  }
  // Option texts in list order, so duplicate names can be seen.
  static std::vector<std::string> Options(const QComboBox* c) {
    std::vector<std::string> out;
    for (int i = 0; i < c->count(); ++i) out.push_back(S(c->itemText(i)));
    return out;
  }
  // Two sources of one name, one other, and a destination.
  void AddLists(GUI& g) {
    for (auto [id, name] : {std::pair{"src-1", "Same"}, {"src-2", "Same"}, {"src-3", "Files"}}) {
      core::DataSourceConfig s;
      s.ID = id;
      s.Name = name;
      s.SourceType = "FileSystem";
      g.sources.push_back(s);
    }
    core::DestinationConfig d;
    d.ID = "dst-1";
    d.Name = "Bucket";
    d.DestType = "S3";
    g.destinations.push_back(d);
  }
  // A paused or active schedule from "Files" (src-3) to dst-1, with a six-field cron.
  static core::ScheduleConfig Schedule(std::string id, std::string name, bool enabled) {
    core::ScheduleConfig s;
    s.ID = std::move(id);
    s.Name = std::move(name);
    s.SourceID = "src-3";
    s.DestinationID = "dst-1";
    s.CronExpression = "0 0 2 * * *";
    s.Enabled = enabled;
    s.Mode = "initial";
    return s;
  }
};

TEST_F(ScheduleTabTest, AddsAScheduleTheDaemonCanRun) {
  GUI& g = Open(ScreenSchedule);
  EXPECT_TRUE(testing::HasLabel(Screen(), "Migration Schedules"));
  EXPECT_TRUE(testing::HasLabel(Screen(), "Automate your data migrations"));
  QWidget* card = AddCard();
  EXPECT_EQ(S(Child<QPushButton>(card, "unfold")->text()), "Add New Schedule");
  // The lists change after the tab was built; unfolding offers them as they are now.
  AddLists(g);
  Press(card, "unfold");
  // Both sources named "Same" are offered, in list order, and the first option is preselected.
  EXPECT_EQ(Options(Child<QComboBox>(card, "source")), (std::vector<std::string>{"Same", "Same", "Files"}));
  EXPECT_EQ(Text(card, "source"), "Same");
  EXPECT_EQ(Text(card, "destination"), "Bucket");
  EXPECT_EQ(Text(card, "preset"), "Custom");
  EXPECT_EQ(Text(card, "mode"), "initial");
  EXPECT_EQ(S(Child<QLineEdit>(card, "cron")->placeholderText()), "0 0 * * * (daily at midnight)");

  // A preset writes its expression; "Custom" leaves the entry alone.
  Set(card, "preset", "Daily at 6am (0 6 * * *)");
  // The preset writes the five-field form; the stored expression gains its seconds field later.
  EXPECT_EQ(Text(card, "cron"), "0 6 * * *");
  Set(card, "preset", "Custom");
  EXPECT_EQ(Text(card, "cron"), "0 6 * * *");

  Set(card, "name", "Nightly");
  // Picking the second "Same" still stores src-1, because choices are resolved by name.
  Child<QComboBox>(card, "source")->setCurrentIndex(1);  // the second "Same"
  Set(card, "mode", "incremental");
  Press(card, "add");
  EXPECT_TRUE(dialogs().Errors().empty());
  ASSERT_EQ(g.schedules.size(), 1);
  core::ScheduleConfig want;
  want.ID = "sch-1750000000";
  want.Name = "Nightly";
  want.SourceID = "src-1";  // names are looked up: the first of them wins
  want.DestinationID = "dst-1";
  want.CronExpression = "0 0 6 * * *";
  want.Enabled = true;
  want.Mode = "incremental";
  EXPECT_EQ(g.schedules[0], want);
  EXPECT_NE(LogText().find("Added schedule: Nightly"), std::string::npos);

  const auto cards = Cards("scheduleCard");
  ASSERT_EQ(cards.size(), 1);
  EXPECT_EQ(Text(cards[0], "symbol"), "▶️");
  EXPECT_EQ(Text(cards[0], "name"), "Nightly");
  EXPECT_EQ(Text(cards[0], "route"), "Same → Bucket");
  EXPECT_EQ(Text(cards[0], "timing"), "⏰ 0 0 6 * * *  |  incremental");
  EXPECT_EQ(Text(cards[0], "state"), "ACTIVE");
  // A new add card, folded and reset.
  QWidget* fresh = AddCard();
  EXPECT_FALSE(Visible(Child<QPushButton>(fresh, "add")));
  Press(fresh, "unfold");
  EXPECT_EQ(Text(fresh, "name"), "");
  EXPECT_EQ(Text(fresh, "cron"), "");

  // The saved configuration holds the same record, and the daemon's cron parser accepts its
  // expression.
  const config::ConfigData saved = Saved();
  ASSERT_EQ(saved.Schedules.size(), 1);
  EXPECT_EQ(saved.Schedules[0], want);
  EXPECT_TRUE(platform::cron::Parse(saved.Schedules[0].CronExpression));
}

// The window has no sources or destinations, so a valid name and cron stop at the source check.
TEST_F(ScheduleTabTest, AddChecksInOrderAndKeepsTheForm) {
  GUI& g = Open(ScreenSchedule);
  struct Case {
    const char* name;
    const char* cron;
    const char* error;
  } cases[] = {
      {"", "", "schedule name is required"},
      {"n", "", "cron expression is required"},
      {"n", "0 0 * *",
       "invalid cron expression: expected 5 or 6 fields ([seconds] minutes hours day-of-month month day-of-week), "
       "found 4"},
      {"n", "@every 1h", "please select a source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    dialogs().Clear();
    QWidget* card = UnfoldedForm();
    Set(card, "name", c.name);
    Set(card, "cron", c.cron);
    Press(card, "add");
    EXPECT_EQ(dialogs().Errors(), std::vector<std::string>{c.error});
    // After an error the cron entry still holds what was typed.
    EXPECT_EQ(Text(card, "cron"), c.cron);
    // Cancel folds and resets the form before the next row unfolds it.
    Press(card, "cancel");
  }

  // With a source but no destination, the destination check is reported and nothing is added.
  core::DataSourceConfig s;
  s.ID = "src-1";
  s.Name = "Only source";
  g.sources.push_back(s);
  dialogs().Clear();
  QWidget* card = UnfoldedForm();
  Set(card, "name", "n");
  Set(card, "cron", "@every 1h");
  Press(card, "add");
  EXPECT_EQ(dialogs().Errors(), std::vector<std::string>{"please select a destination"});
  EXPECT_TRUE(g.schedules.empty());
}

// Cancel restores every default, choices included. A later Refresh replaces the unfolded,
// half-typed card with a fresh folded one.
TEST_F(ScheduleTabTest, CancelResetsAndARebuildClosesTheForm) {
  GUI& g = Open(ScreenSchedule);
  AddLists(g);
  QWidget* card = UnfoldedForm();
  Set(card, "name", "half");
  Set(card, "preset", "Weekly Sunday (0 0 * * 0)");
  Set(card, "mode", "incremental");
  Child<QComboBox>(card, "source")->setCurrentIndex(2);
  Press(card, "cancel");
  EXPECT_FALSE(Visible(Child<QPushButton>(card, "add")));
  Press(card, "unfold");
  for (auto [field, want] : {std::pair{"name", ""}, {"cron", ""}, {"preset", "Custom"}, {"mode", "initial"},
                             {"source", "Same"}, {"destination", "Bucket"}})
    EXPECT_EQ(Text(card, field), want) << field;

  Set(card, "name", "half again");
  Refresh();
  QWidget* fresh = AddCard();
  EXPECT_FALSE(Visible(Child<QPushButton>(fresh, "add")));
  EXPECT_EQ(Text(fresh, "name"), "");
}

TEST_F(ScheduleTabTest, ToggleFlipsTheCardsOwnScheduleAndSaves) {
  GUI& g = Open(ScreenSchedule);
  AddLists(g);
  // A hand-edited file may repeat an identifier; each card still acts on
  // its own schedule.
  g.schedules = {Schedule("sch-5", "First", true), Schedule("sch-5", "Second", true)};
  Refresh();
  auto cards = Cards("scheduleCard");
  ASSERT_EQ(cards.size(), 2);
  // The outline property reflects Enabled: "success" while active.
  EXPECT_EQ(S(cards[0]->property("outline").toString()), "success");
  EXPECT_EQ(S(Child<QPushButton>(cards[0], "toggleButton")->property("iconName").toString()), "pause");
  EXPECT_EQ(Text(cards[0], "route"), "Files → Bucket");

  // Both cards carry sch-5, yet pressing the second flips only the second schedule.
  Press(cards[1], "toggleButton");
  EXPECT_TRUE(g.schedules[0].Enabled);
  EXPECT_FALSE(g.schedules[1].Enabled);
  EXPECT_NE(LogText().find("Schedule Second paused"), std::string::npos);
  cards = Cards("scheduleCard");
  EXPECT_EQ(S(cards[1]->property("outline").toString()), "separator");
  EXPECT_EQ(Text(cards[1], "state"), "PAUSED");
  EXPECT_EQ(Text(cards[1], "symbol"), "⏸️");
  EXPECT_EQ(GetEmphasis(Child<QLabel>(cards[1], "state")), Emphasis::Subtle);
  EXPECT_EQ(GetEmphasis(Child<QLabel>(cards[0], "state")), Emphasis::Success);
  EXPECT_EQ(S(Child<QPushButton>(cards[1], "toggleButton")->property("iconName").toString()), "play");
  EXPECT_FALSE(Saved().Schedules[1].Enabled);
  EXPECT_TRUE(Saved().Schedules[0].Enabled);

  Press(cards[1], "toggleButton");
  EXPECT_TRUE(g.schedules[1].Enabled);
  EXPECT_NE(LogText().find("Schedule Second activated"), std::string::npos);
  // The cards are fetched again because each change rebuilds them.
  Press(Cards("scheduleCard")[0], "toggleButton");
  EXPECT_FALSE(g.schedules[0].Enabled);
  EXPECT_TRUE(g.schedules[1].Enabled);
  EXPECT_TRUE(Saved().Schedules[1].Enabled);
}

// A declined confirmation changes nothing. After a confirmed one, FlushUi runs pending UI work
// before the lists are checked.
TEST_F(ScheduleTabTest, DeleteAsksFirst) {
  GUI& g = Open(ScreenSchedule);
  g.schedules = {Schedule("sch-1", "A", true), Schedule("sch-2", "B", false)};
  Refresh();
  Press(Cards("scheduleCard")[0], "deleteButton");
  RecordedDialog& no = LastDialog(RecordedDialog::Confirm);
  EXPECT_EQ(no.title, "Delete Schedule");
  // The confirmation names the schedule, in quotes.
  EXPECT_EQ(no.text, "Are you sure you want to delete \"A\"?");
  dialogs().Press(no, false);
  EXPECT_EQ(g.schedules.size(), 2);
  Press(Cards("scheduleCard")[0], "deleteButton");
  dialogs().Press(LastDialog(RecordedDialog::Confirm), true);
  testing::FlushUi();
  ASSERT_EQ(g.schedules.size(), 1);
  EXPECT_EQ(g.schedules[0].ID, "sch-2");
  EXPECT_EQ(Cards("scheduleCard").size(), 1);
  EXPECT_EQ(Saved().Schedules, g.schedules);
}

// Schedules made within one second get identifiers of their own, so that
// deleting the second leaves the first.
TEST_F(ScheduleTabTest, SchedulesAddedInOneSecondStayApart) {
  GUI& g = Open(ScreenSchedule);
  AddLists(g);
  for (const char* name : {"One", "Two"}) {
    QWidget* card = UnfoldedForm();
    Fill(card, {{"name", name}, {"cron", "@hourly"}});
    Press(card, "add");
  }
  ASSERT_EQ(g.schedules.size(), 2);
  // The second schedule's identifier is one second later than the first.
  EXPECT_EQ(g.schedules[0].ID, "sch-1750000000");
  EXPECT_EQ(g.schedules[1].ID, "sch-1750000001");
  Press(Cards("scheduleCard")[1], "deleteButton");
  RecordedDialog& del = LastDialog(RecordedDialog::Confirm);
  EXPECT_EQ(del.text, "Are you sure you want to delete \"Two\"?");
  dialogs().Press(del, true);
  testing::FlushUi();
  ASSERT_EQ(g.schedules.size(), 1);
  EXPECT_EQ(g.schedules[0].Name, "One");
  EXPECT_EQ(Saved().Schedules, g.schedules);
}

// A source name far wider than the window leaves the Schedule tab as wide
// as the window: the card's route ends in "…", the add form's choices and
// the edit dialog keep to a sensible width, the buttons stay in view.
TEST_F(ScheduleTabTest, ALongSourceNameKeepsTheTabInView) {
  GUI& g = Open(ScreenSchedule);
  AddLists(g);
  std::string name;
  // The name is grown until it is at least three times as wide as the window.
  while (QFontMetrics(QApplication::font()).horizontalAdvance(Q(name)) < 3 * g.window->width())
    name += "Quarterly archive of ";
  g.sources[2].Name = name;  // the schedules' source
  g.schedules = {Schedule("sch-1", "Nightly", true)};
  Refresh();
  QWidget* card = UnfoldedForm();
  Set(card, "source", name);
  testing::FlushUi();

  auto* scroll = Screen()->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // A horizontal scroll maximum of 0 means nothing lies beyond the visible width.
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "the tab does not scroll sideways";
  QFrame* schedule = Cards("scheduleCard")[0];
  for (const char* button : {"toggleButton", "editButton", "deleteButton"}) {
    QPushButton* b = Child<QPushButton>(schedule, button);
    // Each button's rectangle, mapped into the viewport, must lie fully inside it.
    EXPECT_TRUE(scroll->viewport()->rect().contains(QRect(b->mapTo(scroll->viewport(), QPoint(0, 0)), b->size())))
        << button;
  }
  // The label keeps the full text and marks itself elided; the tooltip carries the whole name.
  auto* route = dynamic_cast<ShortenedLabel*>(Child<QLabel>(schedule, "route"));
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(S(route->text()), name + " → Bucket");
  EXPECT_TRUE(route->elided());
  EXPECT_NE(S(route->toolTip()).find(name), std::string::npos);

  Press(schedule, "editButton");
  RecordedDialog& d = LastDialog(RecordedDialog::Custom);
  EXPECT_EQ(Text(d.content.get(), "source"), name);
  // The edit dialog's preferred width stays below the window's width.
  EXPECT_LT(d.content->sizeHint().width(), g.window->width());
  dialogs().Press(d, false);
}

TEST_F(ScheduleTabTest, EditWithAMissingSourceAndAnEmptyMode) {
  GUI& g = Open(ScreenSchedule);
  AddLists(g);
  core::ScheduleConfig s = Schedule("sch-1", "Orphan", false);
  s.SourceID = "src-gone";
  s.Mode = "";
  g.schedules = {s};
  Refresh();
  const auto card = Cards("scheduleCard")[0];
  // A source ID that matches no record is shown as "Unknown".
  EXPECT_EQ(Text(card, "route"), "Unknown → Bucket");
  EXPECT_EQ(Text(card, "timing"), "⏰ 0 0 2 * * *  |  ");

  auto open = [&]() -> RecordedDialog& {
    Press(Cards("scheduleCard")[0], "editButton");
    RecordedDialog& d = LastDialog(RecordedDialog::Custom);
    EXPECT_EQ(d.title, "Edit Schedule");
    EXPECT_EQ(d.confirm, "Save");
    EXPECT_EQ(d.dismiss, "Cancel");
    return d;
  };
  RecordedDialog& first = open();
  QWidget* form = first.content.get();
  EXPECT_EQ(Text(form, "name"), "Orphan");
  EXPECT_EQ(Text(form, "source"), "");
  EXPECT_EQ(Text(form, "destination"), "Bucket");
  EXPECT_EQ(Text(form, "cron"), "0 0 2 * * *");
  EXPECT_EQ(Text(form, "mode"), "");
  // The edit dialog offers no preset choice.
  EXPECT_EQ(form->findChild<QComboBox*>("preset"), nullptr);
  // An emptied cron entry is rejected with the edit's shared message, and the schedule stays as it
  // was.
  Child<QLineEdit>(form, "cron")->setText("");
  dialogs().Press(first, true);
  EXPECT_EQ(dialogs().Errors(), std::vector<std::string>{"name and cron are required"});
  EXPECT_EQ(g.schedules[0], s);

  RecordedDialog& second = open();
  // A minute of 99 is rejected with the parser's range message.
  Child<QLineEdit>(second.content.get(), "cron")->setText("99 * * * *");
  dialogs().Press(second, true);
  EXPECT_EQ(dialogs().Errors().back(), "invalid cron expression: minutes field: value 99 out of range 0-59");
  EXPECT_EQ(g.schedules[0], s);

  RecordedDialog& third = open();
  Child<QLineEdit>(third.content.get(), "name")->setText("Renamed");
  Child<QLineEdit>(third.content.get(), "cron")->setText("@daily");
  dialogs().Press(third, true);
  testing::FlushUi();
  core::ScheduleConfig want = s;
  want.Name = "Renamed";
  want.CronExpression = "@daily";
  // Saving with the empty source choice stores an empty SourceID.
  want.SourceID = "";
  EXPECT_EQ(g.schedules[0], want);  // identifier and enabled flag as they were
  EXPECT_EQ(Text(Cards("scheduleCard")[0], "name"), "Renamed");
  EXPECT_EQ(Saved().Schedules, g.schedules);
}

// The dialog preselects "Files" by looking up the stored ID. Choosing "Same" stores the first
// match, src-1, and Enabled is not changed by the edit.
TEST_F(ScheduleTabTest, EditFindsChoicesByName) {
  GUI& g = Open(ScreenSchedule);
  AddLists(g);
  g.schedules = {Schedule("sch-1", "S", true)};
  Refresh();
  Press(Cards("scheduleCard")[0], "editButton");
  RecordedDialog& d = LastDialog(RecordedDialog::Custom);
  EXPECT_EQ(Text(d.content.get(), "source"), "Files");
  EXPECT_EQ(Text(d.content.get(), "mode"), "initial");
  Set(d.content.get(), "source", "Same");
  Set(d.content.get(), "mode", "incremental");
  dialogs().Press(d, true);
  EXPECT_EQ(g.schedules[0].SourceID, "src-1");
  EXPECT_EQ(g.schedules[0].Mode, "incremental");
  EXPECT_TRUE(g.schedules[0].Enabled);
}

}  // namespace
}  // namespace orvane::gui

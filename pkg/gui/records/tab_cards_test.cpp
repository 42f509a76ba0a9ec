#include "pkg/gui/records/tab_cards.h"

#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include "pkg/gui/common/screen.h"
#include "testing/support/gui/tab_test_helpers.h"

namespace orvane::gui {
namespace {

TEST(FreeRecordIDTest, TakesTheNextFreeSecondOrACount) {
  struct Case {
    const char* id;
    std::vector<std::string> taken;
    const char* want;
  } cases[] = {
      {"src-100", {}, "src-100"},
      {"src-100", {"src-99", "dst-100"}, "src-100"},
      {"src-100", {"src-100"}, "src-101"},
      {"sch-100", {"sch-100", "sch-101", "sch-103"}, "sch-102"},
      // Identifiers typed into the file by hand need not end in seconds.
      {"src-share", {"src-share"}, "src-share-2"},
      {"src-share", {"src-share", "src-share-2"}, "src-share-3"},
      {"plain", {"plain"}, "plain-2"},
      // No dash, and longer than a string keeps in place: nothing past its
      // end is read as seconds.
      {"anidentifierwithnodashanywhere", {"anidentifierwithnodashanywhere"}, "anidentifierwithnodashanywhere-2"},
      {"src-9223372036854775807", {"src-9223372036854775807"}, "src-9223372036854775807-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FreeRecordID(c.id, c.taken), c.want) << c.id;
  }
}

struct Rec {
  std::string ID, Name;
};

TEST(FindCardRecordTest, ActsOnTheCardsOwnRecordOrRefuses) {
  const std::vector<Rec> start = {{"src-1", "A"}, {"src-7", "B"}, {"src-7", "C"}};
  struct Case {
    const char* what;
    std::vector<Rec> list;  // as it is when the card's button acts
    CardRef ref;
    int want;  // index, or -1
    bool ambiguous;
  } cases[] = {
      {"by position despite the repeated identifier", start, {2, "src-7", "C"}, 2, false},
      {"by position, the first of the two", start, {1, "src-7", "B"}, 1, false},
      {"moved: the only one with identifier and name", {{"src-7", "C"}, {"src-7", "B"}}, {1, "src-7", "C"}, 0, false},
      {"moved: the only one with the identifier", {{"src-7", "X"}}, {2, "src-7", "C"}, 0, false},
      {"gone", {{"src-1", "A"}}, {2, "src-7", "C"}, -1, false},
      {"cannot be told apart", {{"src-7", "B"}, {"src-7", "D"}, {"src-7", "E"}}, {1, "src-7", "C"}, -1, true},
      {"no card: several with the identifier", start, {-1, "src-7", ""}, -1, true},
      {"no card: the only one", start, {-1, "src-1", ""}, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool ambiguous = false;
    const Rec* got = FindCardRecord(c.list, c.ref, &ambiguous);
    EXPECT_EQ(got ? got - c.list.data() : -1, c.want);
    EXPECT_EQ(ambiguous, c.ambiguous);
  }
}


// A keyboard user's way through an add form: unfold it, type the name, pick
// the kind with the keys, then Tab through every field to the add button.
class AddFormKeysTest : public testing::TabTest {
 protected:
  static QWidget* Focus() { return QApplication::focusWidget(); }
  static std::string Name(const QWidget* w) { return w ? S(w->objectName()) : "(nothing)"; }
  static QPoint At(const QWidget* w) { return w->mapTo(w->window(), QPoint(0, 0)); }

  // Tabs from the focus through the stops named, checking that each is a
  // control the user sees, below or right of the one before, and types
  // into the entries given on the way. Ends on the last stop.
  void TabThrough(const std::vector<std::string>& stops, const std::map<std::string, std::string>& typed) {
    QWidget* previous = Focus();
    for (const auto& stop : stops) {
      QTest::keyClick(Focus(), Qt::Key_Tab);
      QWidget* w = Focus();
      ASSERT_EQ(Name(w), stop);
      EXPECT_TRUE(w->isVisible() && w->width() > 0 && w->height() > 0) << stop;
      const QPoint here = At(w), there = At(previous);
      EXPECT_TRUE(here.y() > there.y() || (here.y() == there.y() && here.x() > there.x()))
          << stop << " comes before " << Name(previous) << " on screen";
      testing::FlushUi();
      EXPECT_EQ(w->visibleRegion().boundingRect(), w->rect()) << stop << " is not wholly in view";
      if (auto it = typed.find(stop); it != typed.end()) QTest::keyClicks(w, Q(it->second));
      previous = w;
    }
  }
};

TEST_F(AddFormKeysTest, EveryTabStopOfTheAddSourceFormIsAVisibleFieldInReadingOrder) {
  struct Case {
    const char* kind;
    std::vector<Qt::Key> choose;  // keys on the kind selection, from "MySQL"
    std::vector<std::string> stops;
    std::map<std::string, std::string> typed;
  } cases[] = {
      {"DuckDB", {Qt::Key_Down, Qt::Key_Down}, {"filePath", "format", "cancel", "add"},
       {{"filePath", "/data/app.duckdb"}}},
      {"FileSystem", {Qt::Key_F}, {"directory", "cancel", "add"}, {{"directory", "/srv/share"}}},
      {"PostgreSQL", {Qt::Key_Down},
       {"host", "port", "database", "username", "password", "sslMode", "format", "cancel", "add"},
       {{"host", "pg"}, {"database", "crm"}}},
      {"S3", {Qt::Key_End}, {"accessKey", "secretKey", "profile", "region", "bucket", "prefix", "cancel", "add"},
       {{"bucket", "logs"}}},
      {"MySQL", {}, {"host", "port", "database", "username", "password", "format", "cancel", "add"},
       {{"host", "db"}, {"database", "shop"}}},
  };
  GUI& g = Open(ScreenSources);
  // Enough cards that the add card lies below the view.
  for (int i = 0; i < 20; ++i) g.sources.push_back(testing::MakeSource("src-" + std::to_string(i), "share"));
  Refresh();
  QApplication::setActiveWindow(g.window);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    QWidget* card = AddCardWidget("addSourceCard");
    auto* unfold = Child<QPushButton>(card, "unfold");
    // Shift+Tab from the tab strip: the last control of the page, brought
    // into view.
    g.tabs->tabBar()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return g.tabs->tabBar()->hasFocus(); }));
    QTest::keyClick(Focus(), Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_EQ(Focus(), unfold);
    testing::FlushUi();
    EXPECT_EQ(unfold->visibleRegion().boundingRect(), unfold->rect()) << "the unfold button is not wholly in view";
    QTest::keyClick(unfold, Qt::Key_Space);
    ASSERT_EQ(Name(Focus()), "name");  // the form begins where the button was
    testing::FlushUi();
    EXPECT_EQ(Focus()->visibleRegion().boundingRect(), Focus()->rect()) << "the name is not wholly in view";
    QTest::keyClicks(Focus(), Q(std::string("My ") + c.kind));
    QTest::keyClick(Focus(), Qt::Key_Tab);
    ASSERT_EQ(Name(Focus()), "type");
    for (Qt::Key k : c.choose) QTest::keyClick(Focus(), k);
    ASSERT_EQ(Text(card, "type"), c.kind);
    TabThrough(c.stops, c.typed);
    QTest::keyClick(Focus(), Qt::Key_Space);  // "Add Source"
    testing::FlushUi();
    EXPECT_TRUE(dialogs().Errors().empty()) << (dialogs().Errors().empty() ? "" : dialogs().Errors().back());
    ASSERT_FALSE(g.sources.empty());
    const auto& added = g.sources.back();
    EXPECT_EQ(added.Name, std::string("My ") + c.kind);
    EXPECT_EQ(added.SourceType, c.kind);
    // What was typed after choosing the kind reached the record.
    const std::map<std::string, std::string> stored = {{"filePath", added.FilePath},
                                                       {"directory", added.Path},
                                                       {"bucket", added.BucketName},
                                                       {"host", added.Host},
                                                       {"database", added.Database}};
    for (const auto& [field, value] : c.typed) EXPECT_EQ(stored.at(field), value) << field;
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(g.sources.size(), 20 + std::size(cases));
}

// The list around the cards is no stop of its own, where the focus would
// show nowhere: from the tab strip, Tab goes to the first card's control,
// and from the last one back to the strip.
TEST_F(AddFormKeysTest, TheCardListIsNoTabStop) {
  GUI& g = Open(ScreenSources);
  QApplication::setActiveWindow(g.window);
  QWidget* card = AddCardWidget("addSourceCard");
  auto* unfold = Child<QPushButton>(card, "unfold");
  g.tabs->tabBar()->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return g.tabs->tabBar()->hasFocus(); }));
  QTest::keyClick(Focus(), Qt::Key_Tab);
  EXPECT_EQ(Focus(), unfold);
  QTest::keyClick(Focus(), Qt::Key_Tab);
  EXPECT_EQ(Focus(), g.tabs->tabBar());
}

class CardListPointerTest : public testing::TabTest {};

// A click on a card's button that the list's edge cuts acts, as anywhere
// else: the list does not scroll between the press and the release, which
// would take the button from under the pointer.
TEST_F(CardListPointerTest, AButtonCutByTheListsEdgeTakesTheClick) {
  GUI& g = Open(ScreenSources);
  for (int i = 0; i < 20; ++i) g.sources.push_back(testing::MakeSource("src-" + std::to_string(i), "share"));
  Refresh();
  QApplication::setActiveWindow(g.window);
  auto* scroll = Screen()->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  QWidget* view = scroll->viewport();
  // The first card whose delete button the bottom edge cuts in half.
  QPushButton* cut = nullptr;
  for (QFrame* card : Cards("sourceCard")) {
    auto* b = Child<QPushButton>(card, "deleteButton");
    const int top = b->mapTo(view, QPoint(0, 0)).y();
    if (top + b->height() > view->height()) {
      scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->value() + top + b->height() / 2 -
                                            view->height());
      testing::FlushUi();
      cut = b;
      break;
    }
  }
  ASSERT_NE(cut, nullptr);
  const QRect shown(cut->mapTo(view, QPoint(0, 0)), cut->size());
  ASSERT_TRUE(shown.intersects(view->rect()) && !view->rect().contains(shown));
  // The pointer stays where it is on the screen while the user presses and
  // lets go; the window's events run in between.
  const QPoint at = cut->mapTo(g.window, QPoint(cut->width() / 2, 2));
  QTest::mousePress(g.window->windowHandle(), Qt::LeftButton, {}, at);
  testing::FlushUi();
  QTest::mouseRelease(g.window->windowHandle(), Qt::LeftButton, {}, at);
  testing::FlushUi();
  ASSERT_NE(dialogs().Last(), nullptr) << "the click did not reach the button";
  EXPECT_EQ(dialogs().Last()->kind, testing::RecordedDialog::Confirm);
}

}  // namespace
}  // namespace orvane::gui

/*
 * Tests the Logs tab against a real migrations.log in the logs folder. The fixture deletes that
 * file before and after each test, writes it with WriteLog and then rebuilds the tab with
 * Screen(), because the tab reads the file only when it is built, refreshed, shown or on its
 * timer. The tests cover how lines of several layouts become Time/Level/Message rows, how stack
 * lines fold into a tooltip, the 500-line limit, the empty state, reloading without losing the
 * reader's place, column sizing, and the three toolbar buttons.
 */
#include <sys/stat.h>

#include <QFontMetrics>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QTableWidget>
#include <QTabWidget>
#include <QTextDocumentFragment>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "pkg/gui/common/config_store.h"
#include "pkg/gui/common/theme.h"
#include "testing/support/gui/gui_test_support.h"
#include "testing/support/service_env.h"

namespace orvane::gui {
namespace {

namespace fs = std::filesystem;
using testing::FlushUi;
using testing::RecordedDialog;
using testing::TestWindow;

class LogsTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = getLogsDir();
    // The logs folder must resolve, or every test stops here; path_ sits inside it, so the tab
    // under test reads this file.
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
    path_ = dir_ / "migrations.log";
    // Each test starts with no log file; MissingOrUnreadableFilesShowTheEmptyState counts on this.
    fs::remove(path_);
  }
  void TearDown() override { fs::remove(path_); }

  void WriteLog(const std::string& text) { orvane::testing::WriteFile(path_, text); }

  // The window is made once per test, but the tab is rebuilt on every call, so each call shows the
  // file as it is at that moment.
  QWidget* Screen() {
    if (!gui_) gui_ = &w_.Make();
    return testing::RebuildTab(*gui_, ScreenLogs);
  }
  static QTableWidget* Table(QWidget* screen) { return screen->findChild<QTableWidget*>("logsTable"); }
  // Page 1 of "logsContent" is the empty state; all three checks must hold, so a stale page index
  // with the table's labels still fails.
  static bool ShowsEmptyState(QWidget* screen) {
    auto* content = screen->findChild<QStackedWidget*>("logsContent");
    return content && content->currentIndex() == 1 && testing::HasLabel(screen, "No logs available yet") &&
           testing::HasLabel(screen, "Logs will appear here when migrations are performed");
  }
  // Cells 0 to 2 are time, level and message; every cell of the row must have an item.
  static std::vector<std::string> Row(QTableWidget* t, int r) {
    return {t->item(r, 0)->text().toStdString(), t->item(r, 1)->text().toStdString(),
            t->item(r, 2)->text().toStdString()};
  }
  // The tab stores the emphasis name in Qt::UserRole, so the look can be compared without matching
  // colours.
  static std::string Look(QTableWidget* t, int r, int c) { return t->item(r, c)->data(Qt::UserRole).toString().toStdString(); }

  TestWindow w_;
  GUI* gui_ = nullptr;
  fs::path dir_, path_;
};

TEST_F(LogsTabTest, ShowsTimeLevelAndMessageWithTheLevelsLook) {
  // One line per layout: a bracketed level, key=value fields, a blank line, a bare level= prefix,
  // tab-separated fields, and text that looks like HTML.
  WriteLog(
      "2025-01-31 12:00:00 [WARN] disk low\n"
      "time=12:00 level=error msg=\"upload\"\n"
      "\n"
      "level=debug checking\n"
      "2025-01-31T12:00:00.000Z\tINFO\tgui/jobs.cpp:10\tStarted\n"
      "<b>not markup</b>\n");
  QWidget* screen = Screen();
  EXPECT_TRUE(testing::HasLabel(screen, "Migration Logs"));
  EXPECT_TRUE(testing::HasLabel(screen, "View migration activity logs"));
  EXPECT_EQ(testing::ButtonTexts(screen), (std::vector<std::string>{"Refresh", "Clear Logs", "Open Logs Folder"}));
  QTableWidget* t = Table(screen);
  ASSERT_TRUE(t);
  EXPECT_FALSE(ShowsEmptyState(screen));
  // Six lines are written and the blank one is dropped, which leaves 5 rows.
  ASSERT_EQ(t->rowCount(), 5);
  const char* headers[] = {"Time", "Level", "Message"};
  for (int c = 0; c < 3; ++c) EXPECT_EQ(t->horizontalHeaderItem(c)->text().toStdString(), headers[c]);
  EXPECT_EQ(Row(t, 0), (std::vector<std::string>{"2025-01-31 12:00:00", "WARN", "disk low"}));
  EXPECT_EQ(Row(t, 1), (std::vector<std::string>{"12:00", "ERROR", "upload"}));
  // A bare level= prefix gives the level, but the message keeps the whole line and the time stays
  // empty.
  EXPECT_EQ(Row(t, 2), (std::vector<std::string>{"", "DEBUG", "level=debug checking"}));
  // The window's own layout: time, level and message (the caller goes to the tooltip).
  EXPECT_EQ(Row(t, 3), (std::vector<std::string>{"2025-01-31T12:00:00.000Z", "INFO", "Started"}));
  // The tooltip is HTML, so it is turned into plain text before comparing.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(t->item(3, 2)->toolTip()).toPlainText().toStdString(), "gui/jobs.cpp:10");
  // Markup in a line is shown as text, and a line with no recognised layout gets no time or level.
  EXPECT_EQ(Row(t, 4), (std::vector<std::string>{"", "", "<b>not markup</b>"}));

  const Theme& theme = customDarkTheme();
  EXPECT_EQ(Look(t, 0, 0), EmphasisName(Emphasis::Subtle));
  EXPECT_EQ(Look(t, 0, 1), EmphasisName(Emphasis::Warning));
  // The expected colours come from customDarkTheme.
  EXPECT_EQ(t->item(0, 1)->foreground().color(), EmphasisColor(theme, Emphasis::Warning));
  EXPECT_EQ(Look(t, 1, 1), EmphasisName(Emphasis::Danger));
  EXPECT_EQ(t->item(1, 1)->foreground().color(), EmphasisColor(theme, Emphasis::Danger));
  // DEBUG is Subtle and INFO is Normal, while WARN and error map to Warning and Danger.
  EXPECT_EQ(Look(t, 2, 1), EmphasisName(Emphasis::Subtle));
  EXPECT_EQ(Look(t, 3, 1), EmphasisName(Emphasis::Normal));
}

// An error's stack trace is shown with it, in the message's tooltip, never
// as rows of its own.
TEST_F(LogsTabTest, AStackTraceFoldsIntoItsEntry) {
  // The two backtrace lines do not start a new entry. They join the ERROR entry's tooltip after
  // its caller, one per line. The fifth tab field (the JSON) is appended to the message after a
  // space.
  WriteLog(
      "2025-01-31T12:00:00.000Z\tERROR\tgui/jobs.cpp:10\tFailed to execute job\t{\"job_id\":\"j\"}\n"
      "./orvane-sync(+0x1a2b) [0x55d0c0]\n"
      "/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x8a) [0x7f00aa]\n"
      "2025-01-31T12:00:01.000Z\tINFO\tgui/jobs.cpp:11\tnext\n");
  QTableWidget* t = Table(Screen());
  ASSERT_TRUE(t);
  // Four lines become two rows: the backtrace adds none.
  ASSERT_EQ(t->rowCount(), 2);
  EXPECT_EQ(Row(t, 0), (std::vector<std::string>{"2025-01-31T12:00:00.000Z", "ERROR", R"(Failed to execute job {"job_id":"j"})"}));
  EXPECT_EQ(Look(t, 0, 1), EmphasisName(Emphasis::Danger));
  EXPECT_EQ(QTextDocumentFragment::fromHtml(t->item(0, 2)->toolTip()).toPlainText().toStdString(),
            "gui/jobs.cpp:10\n./orvane-sync(+0x1a2b) [0x55d0c0]\n/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x8a) [0x7f00aa]");
  EXPECT_EQ(Row(t, 1), (std::vector<std::string>{"2025-01-31T12:00:01.000Z", "INFO", "next"}));
}

TEST_F(LogsTabTest, ShowsTheLast500LinesWithoutBlankOnes) {
  std::string text;
  for (int i = 1; i <= 600; ++i) text += (i > 580) ? "\n" : fmt::format("line {}\n", i);
  WriteLog(text);
  QTableWidget* t = Table(Screen());
  ASSERT_EQ(t->rowCount(), 480);
  EXPECT_EQ(t->item(0, 2)->text().toStdString(), "line 101");
  EXPECT_EQ(t->item(479, 2)->text().toStdString(), "line 580");
  // Row numbers count rows from 1, not the file's line numbers.
  EXPECT_EQ(t->model()->headerData(0, Qt::Vertical).toString().toStdString(), "1");
}

TEST_F(LogsTabTest, MissingOrUnreadableFilesShowTheEmptyState) {
  EXPECT_TRUE(ShowsEmptyState(Screen())) << "no log file";
  // 70,000 bytes with no newline is one line longer than 64 KiB (65,536). The whole file is then
  // treated as unreadable, and no partial row is shown.
  WriteLog(std::string(70'000, 'x'));
  EXPECT_TRUE(ShowsEmptyState(Screen())) << "a single line over 64 KiB";
}

TEST_F(LogsTabTest, RefreshReadsTheFileAgain) {
  WriteLog("2025-01-31 12:00:00 [INFO] first\n");
  QWidget* screen = Screen();
  ASSERT_EQ(Table(screen)->rowCount(), 1);
  // Appended behind the tab's back; without a reload the table keeps its single row.
  std::ofstream(path_, std::ios::app) << "2025-01-31 12:00:01 [ERROR] second\n";
  EXPECT_EQ(Table(screen)->rowCount(), 1) << "the list does not follow the file";
  testing::FindButton(screen, "Refresh")->click();
  ASSERT_EQ(Table(screen)->rowCount(), 2);
  EXPECT_EQ(Table(screen)->item(1, 2)->text().toStdString(), "second");

  // With the file gone, Refresh switches back to the empty state instead of keeping the old rows.
  fs::remove(path_);
  testing::FindButton(screen, "Refresh")->click();
  EXPECT_TRUE(ShowsEmptyState(screen));
}

// The tab is current whenever it is looked at: read when it comes into view
// and again on its timer while it stays there, with the newest line in view.
TEST_F(LogsTabTest, ReadsTheFileWhenShownAndWhileShown) {
  WriteLog("2025-01-31 12:00:00 [INFO] at start\n");
  // Built without Screen(): the 300 lines are appended after the window is up, so 301 rows can
  // only come from a read when the tab is selected.
  gui_ = &w_.Make();
  gui_->window->show();
  FlushUi();
  auto lines = [&] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += fmt::format("2025-01-31 12:00:01 [INFO] later {}\n", i);
    std::ofstream(path_, std::ios::app) << text;
  };
  lines();
  gui_->tabs->setCurrentIndex(ScreenLogs);
  FlushUi();
  QWidget* screen = gui_->tabs->widget(ScreenLogs);
  QTableWidget* t = Table(screen);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->rowCount(), 301) << "read again when shown";
  // True when the last row's message cell lies inside the viewport: its top left is inside and its
  // bottom is not below the viewport's bottom.
  auto newestInView = [&] {
    FlushUi();
    const int last = t->rowCount() - 1;
    const QRect r = t->visualRect(t->model()->index(last, 2));
    return r.isValid() && t->viewport()->rect().contains(r.topLeft()) && t->viewport()->rect().bottom() >= r.bottom();
  };
  EXPECT_TRUE(newestInView());

  auto* timer = screen->findChild<QTimer*>("logsReloadTimer");
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isActive());
  std::ofstream(path_, std::ios::app) << "2025-01-31 12:00:02 [ERROR] newest\n";
  // Emits timeout at once instead of waiting out the timer's interval.
  ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
  ASSERT_EQ(t->rowCount(), 302);
  EXPECT_EQ(t->item(301, 2)->text().toStdString(), "newest");
  EXPECT_TRUE(newestInView());

  // Scrolled back to read older lines, the view stays there, and the line
  // being read stays selected.
  t->verticalScrollBar()->setValue(0);
  // Scrolled to the top with row 5 selected. The file is still under 500 lines, so no row falls
  // off the top and row 5 still holds the same line after the reload.
  t->setCurrentCell(5, 2);
  const std::string reading = t->item(5, 2)->text().toStdString();
  std::ofstream(path_, std::ios::app) << "2025-01-31 12:00:03 [INFO] one more\n";
  ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
  // 301 rows, plus "newest", plus "one more", gives 303.
  EXPECT_EQ(t->rowCount(), 303);
  EXPECT_EQ(t->verticalScrollBar()->value(), 0);
  ASSERT_EQ(t->currentRow(), 5);
  EXPECT_EQ(t->item(5, 2)->text().toStdString(), reading);
  // 300 more lines take the file to 603, so the table is cut to 500 rows, and the view still stays
  // at the top.
  lines();
  ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
  EXPECT_EQ(t->rowCount(), 500);
  EXPECT_EQ(t->verticalScrollBar()->value(), 0);

  // Out of view, the timer rests.
  gui_->tabs->setCurrentIndex(ScreenDashboard);
  FlushUi();
  // Leaving the tab stops the timer, so a hidden tab does not reread the file.
  EXPECT_FALSE(timer->isActive());
}

// Whatever the font: the time and level columns are as wide as their texts,
// the message column takes the rest of the width, and a line's whole message
// is readable in the detail view (its stack stays in the tooltip).
TEST_F(LogsTabTest, ColumnsFitTheirTextsAndTheDetailShowsTheWholeMessage) {
  // A message of 438 characters, far wider than the window.
  const std::string longMessage = "Failed to save configuration: " + std::string(400, 'm') + " the end";
  WriteLog("2026-12-16T20:37:43.123Z\tERROR\tgui/config_store.cpp:10\t" + longMessage +
           "\n./orvane-sync(+0x1a2b) [0x55d0c0]\n2026-12-16T20:37:44.000Z\tWARNING\tgui/x.cpp:1\tshort\n");
  gui_ = &w_.Make();
  gui_->window->show();
  gui_->tabs->setCurrentIndex(ScreenLogs);
  FlushUi();
  QWidget* screen = gui_->tabs->widget(ScreenLogs);
  QTableWidget* t = Table(screen);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->rowCount(), 2);
  const QFontMetrics fm(t->font());
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) {
      // Columns 0 and 1 must be at least as wide as each row's text, as measured in the table's
      // own font.
      EXPECT_GE(t->columnWidth(c), fm.horizontalAdvance(t->item(r, c)->text())) << r << "," << c;
    }
  }
  const int right = t->columnViewportPosition(2) + t->columnWidth(2);
  // The message column's right edge reaches the viewport's edge; one pixel of slack is allowed.
  EXPECT_GE(right, t->viewport()->width() - 1);

  auto* detail = screen->findChild<QPlainTextEdit*>("logDetail");
  ASSERT_NE(detail, nullptr);
  // Selecting the message cell fills the detail view with that entry's time and whole message, but
  // not its stack line.
  t->setCurrentCell(0, 2);
  const std::string shown = detail->toPlainText().toStdString();
  EXPECT_NE(shown.find(longMessage), std::string::npos) << shown;
  EXPECT_NE(shown.find("2026-12-16T20:37:43.123Z"), std::string::npos);
  EXPECT_EQ(shown.find("0x55d0c0"), std::string::npos) << "no stack in the detail";
}

TEST_F(LogsTabTest, ClearLogsAsksThenEmptiesTheFile) {
  WriteLog("2025-01-31 12:00:00 [INFO] kept\n");
  QWidget* screen = Screen();
  testing::FindButton(screen, "Clear Logs")->click();
  RecordedDialog* ask = w_.dialogs->Last(RecordedDialog::Confirm);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->title, "Clear Logs");
  EXPECT_EQ(ask->text, "Are you sure you want to clear all logs?");
  // Answering "No" leaves both the file and the table untouched.
  w_.dialogs->Press(*ask, false);
  EXPECT_EQ(orvane::testing::ReadFile(path_), "2025-01-31 12:00:00 [INFO] kept\n");
  EXPECT_EQ(Table(screen)->rowCount(), 1);

  testing::FindButton(screen, "Clear Logs")->click();
  w_.dialogs->Press(*w_.dialogs->Last(RecordedDialog::Confirm), true);
  // Clearing truncates the file to zero bytes rather than deleting it.
  EXPECT_EQ(fs::file_size(path_), 0u);
  EXPECT_EQ(Table(screen)->rowCount(), 0);
  EXPECT_TRUE(ShowsEmptyState(screen));
  // The action is recorded in the window's own log as a tab-separated entry.
  EXPECT_NE(w_.log->Text().find("\tLogs cleared"), std::string::npos) << w_.log->Text();

  // Without a file, clearing creates an empty one.
  fs::remove(path_);
  testing::FindButton(screen, "Clear Logs")->click();
  w_.dialogs->Press(*w_.dialogs->Last(RecordedDialog::Confirm), true);
  ASSERT_TRUE(fs::exists(path_));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The new file has mode 0644 less the process umask. The lambda reads the umask by setting it to
  // 0 and restoring it at once.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(LogsTabTest, OpenLogsFolderTellsWhereTheyAre) {
  QWidget* screen = Screen();
  testing::FindButton(screen, "Open Logs Folder")->click();
  RecordedDialog* info = w_.dialogs->Last(RecordedDialog::Information);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->title, "Logs Location");
  // The dialog text and the log line both carry the folder that SetUp resolved.
  EXPECT_EQ(info->text, "Logs are stored in:\n" + dir_.string());
  EXPECT_NE(w_.log->Text().find("Logs directory: " + dir_.string()), std::string::npos);
}

TEST_F(LogsTabTest, WithoutALogsFolderTheButtonsDoNothing) {
  WriteLog("2025-01-31 12:00:00 [INFO] unreachable\n");
  // A regular file used as HOME, so no logs folder can exist below it.
  orvane::testing::TempDir tmp;
  orvane::testing::WriteFile(tmp / "not-a-folder", "");
  // Kept so HOME can be restored before the checks.
  std::string home = std::getenv("HOME");
  Screen();  // the window starts with a configuration folder; only the tab is built without
  ::setenv("HOME", (tmp / "not-a-folder").c_str(), 1);
  QWidget* screen = Screen();
  EXPECT_TRUE(ShowsEmptyState(screen));
  // Each button is clicked with no folder to act on; none may open a dialog or touch the real
  // file.
  for (const char* b : {"Refresh", "Open Logs Folder", "Clear Logs"}) testing::FindButton(screen, b)->click();
  // If Clear Logs asked at all, "Yes" is answered, so a clear that went through would show up in
  // the file check below.
  if (RecordedDialog* ask = w_.dialogs->Last(RecordedDialog::Confirm)) w_.dialogs->Press(*ask, true);
  ::setenv("HOME", home.c_str(), 1);
  // The screen built without a folder keeps its empty state after HOME is restored, since nothing
  // rebuilt it.
  EXPECT_TRUE(ShowsEmptyState(screen));
  EXPECT_EQ(w_.dialogs->Last(RecordedDialog::Information), nullptr);
  EXPECT_EQ(w_.dialogs->Last(RecordedDialog::Error), nullptr);
  // The log in the real folder keeps its contents, so Clear Logs reached no file.
  EXPECT_EQ(orvane::testing::ReadFile(path_), "2025-01-31 12:00:00 [INFO] unreachable\n");
}

}  // namespace
}  // namespace orvane::gui

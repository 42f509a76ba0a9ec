#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>
#include <QTabWidget>
#include <gtest/gtest.h>

#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/gui/jobs/dashboard_tab.h"
#include "pkg/gui/jobs/migrations_tab.h"
#include "pkg/gui/shell/shell.h"
#include "testing/support/gui/gui_test_support.h"

namespace orvane::gui {
namespace {

using models::MigrationMode;
using testing::FlushUi;
using testing::RecordedDialog;
using testing::TestWindow;

class MigrationsTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GUI& g = w_.Make();
    gui_ = &g;
  }

  std::shared_ptr<models::MigrationJob> AddJob(const std::string& name, MigrationMode mode = MigrationMode::InitialMigration) {
    auto job = models::NewMigrationJob(name, mode, "src-1", "dst-1");
    gui_->jobsController().jobs[job->ID()] = job;
    return job;
  }

  // The Migrations tab, selected and rebuilt from the job table.
  QWidget* Screen() { return testing::RebuildTab(*gui_, ScreenMigrations); }

  static std::string CellText(QTableWidget* t, int row, int col) {
    std::string out;
    for (const std::string& s : testing::LabelTexts(t->cellWidget(row, col))) out += (out.empty() ? "" : " ") + s;
    return out;
  }
  static std::vector<std::string> Row(QTableWidget* t, int row) {
    std::vector<std::string> out;
    for (int c = 0; c < 7; ++c) out.push_back(CellText(t, row, c));
    return out;
  }
  static std::vector<std::string> Actions(QTableWidget* t, int row) {
    std::vector<std::string> out;
    for (QPushButton* b : t->cellWidget(row, 7)->findChildren<QPushButton*>()) {
      EXPECT_TRUE(b->text().isEmpty()) << "action buttons show their icon only";
      EXPECT_EQ(GetEmphasis(b), Emphasis::Subtle);
      out.push_back(b->objectName().toStdString());
    }
    return out;
  }
  static QPushButton* Action(QTableWidget* t, int row, const char* name) {
    return t->cellWidget(row, 7)->findChild<QPushButton*>(name);
  }
  static QLabel* StatusLabel(QTableWidget* t, int row) { return t->cellWidget(row, 1)->findChild<QLabel*>(); }

  TestWindow w_;
  GUI* gui_ = nullptr;
};

TEST_F(MigrationsTabTest, NoJobShowsTheEmptyState) {
  QWidget* screen = Screen();
  EXPECT_TRUE(testing::HasLabel(screen, "Migration Jobs"));
  EXPECT_TRUE(testing::HasLabel(screen, "No migration jobs yet"));
  EXPECT_TRUE(testing::HasLabel(screen, "Click 'New Migration' to create your first job"));
  ASSERT_TRUE(gui_->shell().migrations().migrationsTable);
  EXPECT_TRUE(gui_->shell().migrations().migrationsTable->isHidden());
  EXPECT_FALSE(gui_->shell().migrations().migrationsTable->isWindow()) << "the hidden table stays inside the screen";
  EXPECT_EQ(testing::ButtonTexts(screen), (std::vector<std::string>{"New Migration", "Refresh"}));
}

TEST_F(MigrationsTabTest, RowsAreSortedByNameInByteOrderWithTheirCounters) {
  auto b = AddJob("b", MigrationMode::IncrementalSync);
  auto upper = AddJob("A");
  auto lower = AddJob("a");
  // "A": a running job with totals; "a": a byte total of 0; "b": nothing yet.
  ASSERT_TRUE(upper->Start());
  upper->SetTotals(2048, 10, 3);
  ASSERT_TRUE(upper->UpdateProgress(1536, 4, 37.25));
  upper->SetFilesTransferred(1);
  lower->SetTotals(0, 0, 0);
  ASSERT_TRUE(lower->Start());
  ASSERT_TRUE(lower->UpdateProgress(5, 0, 10));
  ASSERT_TRUE(lower->Complete());

  QWidget* screen = Screen();
  QTableWidget* t = gui_->shell().migrations().migrationsTable;
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->isHidden());
  EXPECT_FALSE(testing::HasLabel(screen, "No migration jobs yet"));
  ASSERT_EQ(t->rowCount(), 3);
  ASSERT_EQ(t->columnCount(), 8);
  const std::vector<std::pair<std::string, int>> headers = {{"Name", 150},  {"Status", 120}, {"Mode", 100},
                                                            {"Progress", 80}, {"Bytes", 120}, {"Rows", 80},
                                                            {"Files", 80},  {"Actions", 150}};
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(t->horizontalHeaderItem(c)->text().toStdString(), headers[c].first);
    // At least the standard width, and wide enough for what the cells show
    // ("InitialMigration" is not clipped).
    EXPECT_GE(t->columnWidth(c), headers[c].second);
    for (int r = 0; r < t->rowCount(); ++r) {
      EXPECT_LE(t->cellWidget(r, c)->sizeHint().width(), t->columnWidth(c)) << "row " << r << " column " << c;
    }
  }
  EXPECT_EQ(t->model()->headerData(0, Qt::Vertical).toString().toStdString(), "1");

  // The percentage is what the bytes beside it say (1.5 of 2 KB), whatever
  // figure the engine reported with them.
  EXPECT_EQ(Row(t, 0), (std::vector<std::string>{"A", "InProgress", "InitialMigration", "75.0%", "1.5 KB / 2.0 KB",
                                                 "4/10", "1/3"}));
  EXPECT_EQ(Row(t, 1), (std::vector<std::string>{"a", "Completed", "InitialMigration", "100.0%", "5 B", "0", "0"}));
  EXPECT_EQ(Row(t, 2), (std::vector<std::string>{"b", "Pending", "IncrementalSync", "0.0%", "0 B", "0", "0"}));
  EXPECT_TRUE(t->cellWidget(0, 0)->findChild<QLabel*>()->font().bold());
}

TEST_F(MigrationsTabTest, StatusLooksAndActionsFollowTheState) {
  auto pending = AddJob("1 pending");
  auto running = AddJob("2 running");
  auto paused = AddJob("3 paused");
  auto completed = AddJob("4 completed");
  auto failed = AddJob("5 failed");
  ASSERT_TRUE(running->Start());
  ASSERT_TRUE(paused->Start());
  ASSERT_TRUE(paused->Pause());
  ASSERT_TRUE(completed->Start());
  ASSERT_TRUE(completed->Complete());
  ASSERT_TRUE(failed->Fail("boom"));

  Screen();
  QTableWidget* t = gui_->shell().migrations().migrationsTable;
  struct Case {
    Emphasis look;
    bool busy;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {Emphasis::Normal, false, {"play", "delete"}}, {Emphasis::Normal, true, {"pause"}},
      {Emphasis::Warning, false, {"play", "delete"}}, {Emphasis::Success, false, {"delete"}},
      {Emphasis::Danger, false, {"delete"}},
  };
  for (int r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(GetEmphasis(StatusLabel(t, r)), cases[r].look);
    QProgressBar* busy = t->cellWidget(r, 1)->findChild<QProgressBar*>("activity");
    EXPECT_EQ(busy != nullptr, cases[r].busy);
    if (busy) {
      EXPECT_EQ(busy->maximum(), 0) << "an endless activity indicator";
    }
    EXPECT_EQ(Actions(t, r), cases[r].actions);
  }
}

TEST_F(MigrationsTabTest, ButtonsRunTheJobOperations) {
  auto running = AddJob("running");
  auto pending = AddJob("waiting");
  ASSERT_TRUE(running->Start());
  Screen();

  // Pausing rebuilds the tab: the row now offers play and delete.
  Action(gui_->shell().migrations().migrationsTable, 0, "pause")->click();
  FlushUi();
  EXPECT_EQ(running->State(), models::MigrationState::Paused);
  EXPECT_EQ(Actions(gui_->shell().migrations().migrationsTable, 0), (std::vector<std::string>{"play", "delete"}));
  EXPECT_EQ(gui_->jobsController().activeJobs->Get(), "1");

  Action(gui_->shell().migrations().migrationsTable, 0, "play")->click();
  FlushUi();
  EXPECT_EQ(running->State(), models::MigrationState::InProgress);

  // Play on a pending job starts it; its source is not configured.
  Action(gui_->shell().migrations().migrationsTable, 1, "play")->click();
  FlushUi();
  EXPECT_EQ(w_.dialogs->Errors(), (std::vector<std::string>{"source configuration not found"}));
  EXPECT_EQ(pending->State(), models::MigrationState::Pending);

  // Delete asks first; "No" keeps the job.
  Action(gui_->shell().migrations().migrationsTable, 1, "delete")->click();
  RecordedDialog* confirm = w_.dialogs->Last(RecordedDialog::Confirm);
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->title, "Confirm Delete");
  w_.dialogs->Press(*confirm, false);
  EXPECT_EQ(gui_->jobsController().jobs.size(), 2u);
}

TEST_F(MigrationsTabTest, DeletingTheLastJobShowsTheEmptyState) {
  AddJob("only");
  QWidget* screen = Screen();
  ASSERT_FALSE(testing::HasLabel(screen, "No migration jobs yet"));
  Action(gui_->shell().migrations().migrationsTable, 0, "delete")->click();
  w_.dialogs->Press(*w_.dialogs->Last(RecordedDialog::Confirm), true);
  FlushUi();
  EXPECT_TRUE(gui_->jobsController().jobs.empty());
  EXPECT_TRUE(testing::HasLabel(gui_->tabs->widget(ScreenMigrations), "No migration jobs yet"));
  EXPECT_EQ(gui_->jobsController().totalJobs->Get(), "0");
}

// Every cell's text fits its column after each build and redraw, in whatever
// font the machine has (here also one half again as large).
TEST_F(MigrationsTabTest, ColumnsFitTheirTextsAfterEveryRebuild) {
  const QFont original = QApplication::font();
  QFont big = original;
  big.setPointSizeF(original.pointSizeF() * 1.5);
  for (const QFont& font : {original, big}) {
    QApplication::setFont(font);
    gui_->jobsController().jobs.clear();
    auto job = AddJob("a folder job, long name");
    const std::int64_t total = 216'216'371;
    job->SetTotals(total, std::nullopt, 151);
    auto fits = [&](const char* when) {
      FlushUi();
      QTableWidget* t = gui_->shell().migrations().migrationsTable;
      ASSERT_TRUE(t);
      for (int c = 0; c < 7; ++c) {
        for (QLabel* l : t->cellWidget(0, c)->findChildren<QLabel*>()) {
          l->ensurePolished();
          EXPECT_GE(t->columnWidth(c), l->fontMetrics().horizontalAdvance(l->text()))
              << when << ": column " << c << " \"" << l->text().toStdString() << "\"";
        }
      }
    };
    Screen();
    fits("built");
    ASSERT_TRUE(job->Start());
    ASSERT_TRUE(job->RecordTransfer(6'501'171, 0, 3));
    gui_->jobsController().pauseJob(job->ID());  // a state change rebuilds the tab
    fits("after pausing");
    ASSERT_TRUE(job->RecordTransfer(total - 6'501'171, 0, 100));
    gui_->shell().applyJobProgress(job->ID());  // figures redrawn in place
    EXPECT_EQ(CellText(gui_->shell().migrations().migrationsTable, 0, 4), "206.2 MB / 206.2 MB");
    fits("after a progress redraw");
  }
  QApplication::setFont(original);
}

// A long name ends in "…" with the whole name in its tooltip, and widens the
// Name column no more than a name of two dozen characters does, so the
// row's buttons stay in view.
TEST_F(MigrationsTabTest, ALongNameIsShortenedAndWidensItsColumnNoFurther) {
  AddJob(std::string(24, 'n'));
  Screen();
  FlushUi();
  const int room = gui_->shell().migrations().migrationsTable->columnWidth(0);
  gui_->jobsController().jobs.clear();
  const std::string name = std::string(160, 'n') + " the end";
  AddJob(name);
  Screen();
  FlushUi();
  QTableWidget* t = gui_->shell().migrations().migrationsTable;
  EXPECT_EQ(t->columnWidth(0), room);
  auto* label = dynamic_cast<ShortenedLabel*>(t->cellWidget(0, 0)->findChild<QLabel*>());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text().toStdString(), name);
  EXPECT_TRUE(label->elided());
  EXPECT_NE(label->toolTip().toStdString().find(name), std::string::npos);
}

// Jobs made, paused or deleted elsewhere (the Dashboard, the tray) show in
// the Migrations tab as soon as it comes into view, and the Dashboard shows
// what was done on the Migrations tab.
TEST_F(MigrationsTabTest, EveryViewShowsTheJobTableAsItIs) {
  auto rows = [&] { return gui_->shell().migrations().migrationsTable ? gui_->shell().migrations().migrationsTable->rowCount() : -1; };
  QWidget* migrations = gui_->tabs->widget(ScreenMigrations);
  // The tab was built with no job; the first one is made on the Dashboard.
  ASSERT_TRUE(testing::HasLabel(migrations, "No migration jobs yet"));
  gui_->jobsController().createJob("job 1", MigrationMode::InitialMigration, "src-1", "dst-1");
  FlushUi();
  gui_->tabs->setCurrentIndex(ScreenMigrations);
  FlushUi();
  ASSERT_EQ(rows(), 1);
  EXPECT_FALSE(testing::HasLabel(migrations, "No migration jobs yet"));
  EXPECT_FALSE(gui_->shell().migrations().migrationsTable->isHidden());

  AddJob("job 2");
  Screen();
  ASSERT_EQ(rows(), 2);

  gui_->tabs->setCurrentIndex(ScreenDashboard);
  for (const char* name : {"job 3", "job 4", "job 5", "job 6"})
    gui_->jobsController().createJob(name, MigrationMode::InitialMigration, "src-1", "dst-1");
  FlushUi();
  gui_->tabs->setCurrentIndex(ScreenMigrations);
  FlushUi();
  ASSERT_EQ(rows(), 6);
  EXPECT_EQ(CellText(gui_->shell().migrations().migrationsTable, 5, 0), "job 6");
  migrations = gui_->tabs->widget(ScreenMigrations);
  EXPECT_FALSE(testing::HasLabel(migrations, "No migration jobs yet"));

  // The tray pauses every running job with no tab rebuilt.
  auto running = gui_->jobsController().jobs.begin()->second;
  ASSERT_TRUE(running->Start());
  gui_->shell().migrations().refreshMigrationsTable();
  gui_->pauseAllJobs();
  FlushUi();
  int row = -1;
  for (int r = 0; r < rows(); ++r)
    if (CellText(gui_->shell().migrations().migrationsTable, r, 0) == running->Snapshot().Name) row = r;
  ASSERT_GE(row, 0);
  EXPECT_EQ(CellText(gui_->shell().migrations().migrationsTable, row, 1), "Paused");
  EXPECT_EQ(Actions(gui_->shell().migrations().migrationsTable, row), (std::vector<std::string>{"play", "delete"}));

  // Deleted on the Migrations tab: gone from the Dashboard when it comes
  // into view, and its counters agree.
  Action(gui_->shell().migrations().migrationsTable, 0, "delete")->click();
  w_.dialogs->Press(*w_.dialogs->Last(RecordedDialog::Confirm), true);
  FlushUi();
  gui_->tabs->setCurrentIndex(ScreenDashboard);
  FlushUi();
  EXPECT_EQ(gui_->tabs->widget(ScreenDashboard)->findChildren<QFrame*>("jobCard").size(), 5);
  EXPECT_EQ(gui_->jobsController().totalJobs->Get(), "5");
}

// Column widths follow what a column can show for the jobs as they are (the
// names, totals and errors), not the figures of the moment: they stay put
// while a job runs and across rebuilds, so its buttons stay under the
// pointer; and every text still fits.
TEST_F(MigrationsTabTest, ColumnWidthsStayWhileTheJobsDoNotChange) {
  auto job = AddJob("growing");
  AddJob("waiting");
  const std::int64_t total = 5'260'000'000;
  job->SetTotals(total, std::nullopt, 12'345);
  auto widths = [&] {
    FlushUi();
    std::vector<int> w;
    for (int c = 0; c < 8; ++c) w.push_back(gui_->shell().migrations().migrationsTable->columnWidth(c));
    return w;
  };
  Screen();
  const std::vector<int> first = widths();

  ASSERT_TRUE(job->Start());
  const std::int64_t steps[] = {1, 999, 1'048'575, 214'748'364, total / 2, total - 1};
  std::int64_t sent = 0;
  int files = 0;
  for (std::int64_t to : steps) {
    SCOPED_TRACE(to);
    ASSERT_TRUE(job->RecordTransfer(static_cast<std::uint64_t>(to - sent), 0, 0));
    job->SetFilesTransferred(files += 1111);
    sent = to;
    gui_->shell().applyJobProgress(job->ID());
    EXPECT_EQ(widths(), first) << "redrawn in place";
    Screen();
    EXPECT_EQ(widths(), first) << "rebuilt";
  }
  gui_->jobsController().pauseJob(job->ID());
  EXPECT_EQ(widths(), first) << "paused";
  gui_->jobsController().resumeJob(job->ID());
  EXPECT_EQ(widths(), first) << "resumed";

  QTableWidget* t = gui_->shell().migrations().migrationsTable;
  for (int r = 0; r < t->rowCount(); ++r) {
    for (int c = 0; c < 8; ++c) {
      EXPECT_LE(t->cellWidget(r, c)->sizeHint().width(), t->columnWidth(c)) << "row " << r << " column " << c;
    }
  }

  // A job that fails with its reason needs room for it: that changes the
  // Status column, and nothing is cut.
  ASSERT_TRUE(job->Fail("failed to upload: the connection was reset by the peer"));
  gui_->shell().onJobFinished(job->ID());
  FlushUi();
  t = gui_->shell().migrations().migrationsTable;
  for (QLabel* l : t->cellWidget(0, 1)->findChildren<QLabel*>()) {
    EXPECT_GE(t->columnWidth(1), l->sizeHint().width()) << l->text().toStdString();
  }
}

TEST_F(MigrationsTabTest, ProgressShowsOnlyAfterARedraw) {
  auto job = AddJob("job");
  ASSERT_TRUE(job->Start());
  QWidget* screen = Screen();
  ASSERT_TRUE(job->UpdateProgress(100, 0, 42));
  EXPECT_EQ(CellText(gui_->shell().migrations().migrationsTable, 0, 3), "0.0%") << "a progress report redraws nothing";
  testing::FindButton(screen, "Refresh")->click();
  FlushUi();
  EXPECT_EQ(CellText(gui_->shell().migrations().migrationsTable, 0, 3), "42.0%");
  EXPECT_EQ(CellText(gui_->shell().migrations().migrationsTable, 0, 4), "100 B");
  EXPECT_EQ(gui_->jobsController().totalJobs->Get(), "1") << "Refresh recounts the counters too";

  // A job added behind the table's back appears at the next redraw, in order.
  AddJob("another");
  gui_->shell().migrations().refreshMigrationsTable();
  ASSERT_EQ(gui_->shell().migrations().migrationsTable->rowCount(), 2);
  EXPECT_EQ(CellText(gui_->shell().migrations().migrationsTable, 0, 0), "another");
}

}  // namespace
}  // namespace orvane::gui

/*
 * Tests the window's migration jobs end to end: the byte and duration formats, the Dashboard cards
 * and counters, the Migrations rows, the New Migration dialog, and the start, pause, resume and
 * delete actions with their errors and log lines. The JobsTest fixture builds a window whose
 * transfers read fake items and write into fake destinations held at a gate, so a test decides
 * when a transfer moves on. Its UI timers are only recorded, so a test fires the coalesced
 * progress updates itself. Most tests change a job's model directly, rebuild or flush the views,
 * and read back labels, buttons, colours and dialogs. The last test runs a real directory into an
 * S3 test server.
 */
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextDocumentFragment>
#include <QVBoxLayout>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/base/clock.h"
#include "pkg/base/text.h"
#include "pkg/gui/jobs/job_figures.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/gui/jobs/dashboard_tab.h"
#include "pkg/gui/jobs/migrations_tab.h"
#include "pkg/gui/shell/shell.h"
#include "testing/support/aws_cli.h"
#include "testing/support/gui/gui_test_support.h"
#include "testing/support/service_env.h"
#include "testing/support/transfer_fakes.h"

namespace orvane::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using models::MigrationState;
using testing::FlushUi;
using testing::RebuildTab;
using testing::RecordedDialog;
using testing::TestWindow;

// Each case pairs a byte count with its text: below 1024 it stays whole bytes, above that each
// unit is 1024 of the one before, with one decimal. 1536 / 1024 = 1.5 gives "1.5 KB". 1048575 is
// one byte short of a MB, so it stays in KB and rounds up to "1024.0 KB". Negative counts stay in
// whole bytes.
TEST(FormatTest, Bytes) {
  struct Case {
    std::int64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {1073741824, "1.0 GB"},
               {1099511627776, "1.0 TB"},
               {1125899906842624, "1024.0 TB"},
               {-5, "-5 B"},
               {-2048, "-2048 B"}};
  // The streamed count tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.text) << c.n;
}

// -1 means no estimate. Under an hour the text gives minutes and seconds; from an hour on it drops
// the seconds, so 90061 s (25 h, 1 m, 1 s) reads "25h 1m".
TEST(FormatTest, Duration) {
  struct Case {
    std::int64_t s;
    const char* text;
  } cases[] = {{-1, "Unknown"}, {0, "0s"},        {59, "59s"},       {60, "1m 0s"},
               {90, "1m 30s"},  {3599, "59m 59s"}, {3600, "1h 0m"}, {90061, "25h 1m"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.s), c.text) << c.s;
}

// A source from the shared helper with a path set. In JobsTest the component factories ignore the
// config they get, so this path is never read there.
core::DataSourceConfig Source(const std::string& id, const std::string& name, const std::string& kind = "FileSystem") {
  auto s = testing::MakeSource(id, name, kind);
  s.Path = "/nonexistent";
  return s;
}

// A destination from the shared helper with a bucket name set. The end-to-end test overwrites the
// bucket with the test server's own.
core::DestinationConfig Destination(const std::string& id, const std::string& name, const std::string& kind = "S3") {
  auto d = testing::MakeDestination(id, name, kind);
  d.BucketName = "bucket";
  return d;
}

// A window whose transfers run on fake sides: `items` files of 10 bytes,
// each write held at a gate until released.
class JobsTest : public ::testing::Test {
 protected:
  // Builds the window with the fake clock, a 10 ms pause poll, recorded UI timers and the fake
  // components, then gives it one source "src-1" and one destination "dst-1". The factories read
  // items_, gated_ and write_errors_ when a transfer starts, so a test sets those first.
  GUI& Make() {
    GUIOptions o = w_.Options();
    o.clock = &clock_;
    o.timing.pause_poll = std::chrono::milliseconds(10);
    // Timers are kept, not run: only FireTimers runs them, which lets a test check the window
    // before and after a coalesced update.
    o.ui_timer = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      timers_.push_back({delay, std::move(fn)});
    };
    // Each transfer gets items_ items of 10 bytes each; 2 unless the test changes it.
    o.components.source = [this](const core::DataSourceConfig&) -> base::Result<std::unique_ptr<core::Source>> {
      auto s = std::make_unique<orvane::testing::FakeSource>();
      s->items = orvane::testing::MakeItems(items_, 10);
      return std::unique_ptr<core::Source>(std::move(s));
    };
    o.components.destination =
        [this](const core::DestinationConfig&) -> base::Result<std::unique_ptr<core::Destination>> {
      // The fake is shared between the transfer and gates_, so the test can still release it after
      // the transfer has taken ownership of its wrapper.
      auto d = std::make_shared<orvane::testing::FakeDestination>();
      d->gated = gated_;
      d->write_errors = write_errors_;
      // The factory may run on a transfer's own thread, so the list of gates is kept under mu_.
      std::lock_guard l(mu_);
      gates_.push_back(d);
      return std::unique_ptr<core::Destination>(std::make_unique<orvane::testing::SharedDestination>(d));
    };
    GUI& gui = w_.Make(std::move(o));
    gui.sources = {Source("src-1", "files")};
    gui.destinations = {Destination("dst-1", "bucket")};
    return gui;
  }

  // Releases every gate still closed, so no transfer stays blocked on a write while the window and
  // its executor are torn down.
  void TearDown() override {
    std::lock_guard l(mu_);
    for (auto& g : gates_) g->Release();
  }

  // Makes a job through the window and returns its identifier.
  std::string NewJob(GUI& gui, const std::string& name, const std::string& src = "src-1",
                     const std::string& dst = "dst-1") {
    // Creates the job through the controller and then moves the fake clock one second, so that
    // jobs made one after another get different times.
    gui.jobsController().createJob(name, models::MigrationMode::InitialMigration, src, dst);
    clock_.Advance(std::chrono::seconds(1));
    // Finds the job by name. If two jobs share a name, the first one in identifier order is
    // returned.
    for (const auto& [id, job] : gui.jobsController().jobs) {
      if (job->Snapshot().Name == name) return id;
    }
    // Reports a failure without ending the test; the empty identifier then fails the lookups that
    // follow.
    ADD_FAILURE() << "no job " << name;
    return {};
  }

  // The Dashboard's cards, in list order.
  std::vector<QWidget*> Cards(GUI& gui) {
    // Lets posted UI work run first, so the list reflects every change reported so far.
    FlushUi();
    std::vector<QWidget*> cards;
    if (!gui.shell().dashboard().jobsList) return cards;
    for (int i = 0; i < gui.shell().dashboard().jobsList->count(); ++i) {
      QWidget* w = gui.shell().dashboard().jobsList->itemAt(i)->widget();
      // The list can also hold widgets that are not cards, such as the empty-state labels, so only
      // widgets named "jobCard" are kept.
      if (w && w->objectName() == "jobCard") cards.push_back(w);
    }
    return cards;
  }

  QWidget* CardOf(GUI& gui, const std::string& id) {
    for (QWidget* c : Cards(gui)) {
      // Each card carries its job's identifier in the "jobID" property.
      if (c->property("jobID").toString().toStdString() == id) return c;
    }
    return nullptr;
  }

  // Fails the current test, rather than crashing, when the card or its button is absent.
  void Press(QWidget* card, const std::string& button) {
    ASSERT_NE(card, nullptr);
    QPushButton* b = testing::FindButton(card, button);
    ASSERT_NE(b, nullptr) << "no button " << button;
    b->click();
  }

  // The newest dialog the window has opened.
  RecordedDialog& LastDialog() { return *w_.dialogs->Last(); }

  // Declared before the window: its transfers use them until it is gone.
  base::FakeClock clock_;
  // Guards gates_ between the factory, which may run on a transfer thread, and the test thread.
  std::mutex mu_;
  std::vector<std::shared_ptr<orvane::testing::FakeDestination>> gates_;
  // Number of items each fake source lists.
  int items_ = 2;
  // When true, each write into the fake destination waits until its gate is released.
  bool gated_ = true;
  // Errors the fake destination returns for the writes of the named items.
  std::map<std::string, base::Error> write_errors_;
  // The window's timers, fired by the tests (UI thread only).
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  std::vector<Timer> timers_;
  // Moves the recorded timers out before running them. A timer that schedules another lands in the
  // emptied list and is not run in this round. clear() is there because a moved-from vector is
  // only valid, not known to be empty.
  void FireTimers() {
    auto due = std::move(timers_);
    timers_.clear();
    for (auto& t : due) t.fn();
  }
  // Declared last, so it is destroyed first, while the clock, gates and timers it uses still
  // exist.
  TestWindow w_;
};

// With no jobs, the list's parent shows the empty-state texts and holds no card.
TEST_F(JobsTest, EmptyDashboardShowsTheEmptyState) {
  GUI& gui = Make();
  ASSERT_TRUE(gui.shell().dashboard().jobsList);
  QWidget* list = gui.shell().dashboard().jobsList->parentWidget();
  EXPECT_TRUE(testing::HasLabel(list, "No migration jobs yet"));
  EXPECT_TRUE(testing::HasLabel(list, "Click 'New Migration' to create your first job"));
  EXPECT_THAT(Cards(gui), IsEmpty());
}

// Five jobs are brought into the five states by calling the model directly. updateStats then
// counts: total 5; active 2, because running and paused both count; completed 1; failed 1. The
// pending job counts only in the total.
TEST_F(JobsTest, CountersFollowTheStates) {
  GUI& gui = Make();
  std::vector<std::string> ids;
  for (const char* n : {"pending", "running", "paused", "done", "broken"}) ids.push_back(NewJob(gui, n));
  auto job = [&](int i) { return gui.jobsController().jobs.at(ids[i]); };
  ASSERT_TRUE(job(1)->Start());
  ASSERT_TRUE(job(2)->Start() && job(2)->Pause());
  ASSERT_TRUE(job(3)->Start() && job(3)->Complete());
  ASSERT_TRUE(job(4)->Fail("boom"));
  gui.jobsController().updateStats();
  EXPECT_EQ(gui.jobsController().totalJobs->Get(), "5");
  EXPECT_EQ(gui.jobsController().activeJobs->Get(), "2");  // a paused job is active
  EXPECT_EQ(gui.jobsController().completedJobs->Get(), "1");
  EXPECT_EQ(gui.jobsController().failedJobs->Get(), "1");

  // The bound counter labels show the new values without a rebuild.
  ASSERT_TRUE(gui.tabs);
  std::vector<std::string> values;
  // The Dashboard is tab 0; its "statValue" labels appear in the order total, active, completed,
  // failed.
  for (QLabel* l : gui.tabs->widget(0)->findChildren<QLabel*>("statValue")) values.push_back(l->text().toStdString());
  EXPECT_THAT(values, ElementsAre("5", "2", "1", "1"));
}

// Rebuilds a card after each state change and checks its texts and buttons. The card shows the
// first 8 characters of the identifier followed by "...".
TEST_F(JobsTest, CardTextsAndButtonsByState) {
  GUI& gui = Make();
  const std::string id = NewJob(gui, "nightly");
  auto job = gui.jobsController().jobs.at(id);
  // A byte total of 0 and no row total: the card shows plain counts, with only the file total as
  // "0 / 4".
  job->SetTotals(0, std::nullopt, 4);
  {
    std::unique_ptr<QWidget> card(gui.shell().dashboard().createJobCard(*job));
    auto labels = testing::LabelTexts(card.get());
    EXPECT_THAT(labels, ::testing::IsSupersetOf(std::vector<std::string>{
                            "nightly", "Pending", "ID: " + id.substr(0, 8) + "...", "Mode: InitialMigration",
                            "Bytes: 0 B", "Rows: 0", "Files: 0 / 4", "Progress: 0.0%"}));
    EXPECT_THAT(testing::ButtonTexts(card.get()), ElementsAre("Start", "Delete"));
    // A pending job has no activity bar.
    EXPECT_EQ(card->findChild<QProgressBar*>("activity"), nullptr);
  }
  ASSERT_TRUE(job->Start());
  {
    std::unique_ptr<QWidget> card(gui.shell().dashboard().createJobCard(*job));
    EXPECT_THAT(testing::ButtonTexts(card.get()), ElementsAre("Pause"));
    EXPECT_NE(card->findChild<QProgressBar*>("activity"), nullptr);
    // Right after the start no bytes have moved, so there is neither a rate nor an estimate and no
    // speed label.
    EXPECT_EQ(card->findChild<QLabel*>("jobSpeed"), nullptr);  // neither rate nor estimate
  }
  job->SetTotals(1000, 50, 4);
  // Ten seconds pass on the fake clock before 100 of the 1000 bytes are reported. That makes 10
  // B/s, and the 900 bytes left take 90 s, shown as "1m 30s".
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(job->UpdateProgress(100, 5, 10));
  {
    std::unique_ptr<QWidget> card(gui.shell().dashboard().createJobCard(*job));
    auto labels = testing::LabelTexts(card.get());
    EXPECT_THAT(labels, ::testing::IsSupersetOf(std::vector<std::string>{
                            "Bytes: 100 B / 1000 B", "Rows: 5 / 50", "Progress: 10.0%", "Speed: 10 B/s  •  ETA: 1m 30s"}));
    // The bar counts tenths of a percent: 10.0% is 100 of 1000.
    EXPECT_EQ(card->findChild<QProgressBar*>("jobProgressBar")->value(), 100);
  }
  ASSERT_TRUE(job->Pause());
  {
    std::unique_ptr<QWidget> card(gui.shell().dashboard().createJobCard(*job));
    EXPECT_THAT(testing::ButtonTexts(card.get()), ElementsAre("Resume", "Delete"));
    // A paused job shows no speed line.
    EXPECT_EQ(card->findChild<QLabel*>("jobSpeed"), nullptr);
  }
  ASSERT_TRUE(job->Fail("disk full"));
  std::unique_ptr<QWidget> card(gui.shell().dashboard().createJobCard(*job));
  // A failed job offers only Delete.
  EXPECT_THAT(testing::ButtonTexts(card.get()), ElementsAre("Delete"));
  EXPECT_TRUE(testing::HasLabel(card.get(), "Failed"));
}

// One state, one colour: the Dashboard card and the Migrations row of a job
// show its state alike, in the theme's colour of that state.
TEST_F(JobsTest, ACardAndItsRowShowTheStateInOneColour) {
  // The names begin with digits, so the Migrations rows come in the same order as ids.
  GUI& gui = Make();
  std::vector<std::string> ids;
  for (const char* n : {"1 pending", "2 running", "3 paused", "4 done", "5 broken"}) ids.push_back(NewJob(gui, n));
  auto job = [&](int i) { return gui.jobsController().jobs.at(ids[i]); };
  ASSERT_TRUE(job(1)->Start());
  ASSERT_TRUE(job(2)->Start() && job(2)->Pause());
  ASSERT_TRUE(job(3)->Start() && job(3)->Complete());
  ASSERT_TRUE(job(4)->Fail("boom"));
  RebuildTab(gui, ScreenDashboard);
  RebuildTab(gui, ScreenMigrations);
  // Pending and running share Normal; paused is Warning, completed Success, failed Danger.
  const Emphasis want[] = {Emphasis::Normal, Emphasis::Normal, Emphasis::Warning, Emphasis::Success, Emphasis::Danger};
  ASSERT_TRUE(gui.shell().migrations().migrationsTable);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    QWidget* card = CardOf(gui, ids[i]);
    ASSERT_NE(card, nullptr);
    QLabel* on_card = card->findChild<QLabel*>("jobState");
    // Column 1 of the Migrations table holds the state label.
    QLabel* in_row = gui.shell().migrations().migrationsTable->cellWidget(i, 1)->findChild<QLabel*>();
    ASSERT_TRUE(on_card && in_row);
    EXPECT_EQ(on_card->text(), in_row->text());
    EXPECT_EQ(GetEmphasis(on_card), want[i]);
    EXPECT_EQ(GetEmphasis(in_row), want[i]);
    // The palette only reflects the stylesheet once the widget is polished, so both labels are
    // polished before their colours are compared.
    on_card->ensurePolished();
    in_row->ensurePolished();
    EXPECT_EQ(on_card->palette().color(QPalette::WindowText), in_row->palette().color(QPalette::WindowText))
        << on_card->palette().color(QPalette::WindowText).name().toStdString() << " on the card, "
        << in_row->palette().color(QPalette::WindowText).name().toStdString() << " in the row";
    EXPECT_TRUE(on_card->font().bold());  // the card's state stands out
  }
}

// The engine's percentage may count reads of items still under way; the
// card and the row show what the bytes beside them say, paused or not.
TEST_F(JobsTest, PercentageFollowsTheBytesShown) {
  GUI& gui = Make();
  const std::string id = NewJob(gui, "folder");
  auto job = gui.jobsController().jobs.at(id);
  // A total of about 206.2 MB, with 151 files.
  const std::int64_t total = 216'216'371;  // 206.2 MB
  job->SetTotals(total, std::nullopt, 151);
  ASSERT_TRUE(job->Start());
  // 6,501,171 of 216,216,371 bytes is about 3.007%, shown as "3.0%" and as 30 on the bar. The
  // engine's own 51.6 is not what is shown while a byte total exists.
  ASSERT_TRUE(job->RecordTransfer(6'501'171, 0, 51.6));  // 6.2 MB, about 3 %
  auto expect = [&](const char* pct, int bar, const char* cell) {
    std::unique_ptr<QWidget> card(gui.shell().dashboard().createJobCard(*job));
    EXPECT_TRUE(testing::HasLabel(card.get(), "Bytes: 6.2 MB / 206.2 MB"));
    EXPECT_TRUE(testing::HasLabel(card.get(), pct)) << ::testing::PrintToString(testing::LabelTexts(card.get()));
    EXPECT_EQ(card->findChild<QProgressBar*>("jobProgressBar")->value(), bar);
    RebuildTab(gui, ScreenMigrations);
    ASSERT_TRUE(gui.shell().migrations().migrationsTable);
    // Column 3 of the Migrations row holds the percentage.
    EXPECT_TRUE(testing::HasLabel(gui.shell().migrations().migrationsTable->cellWidget(0, 3), cell));
  };
  expect("Progress: 3.0%", 30, "3.0%");
  // Pausing, and a report that arrives while paused, change nothing shown.
  ASSERT_TRUE(job->Pause());
  // A report of no bytes with an engine figure of 100 arrives while paused; the bytes stay the
  // same, so the percentage does too.
  ASSERT_TRUE(job->RecordTransfer(0, 0, 100));
  expect("Progress: 3.0%", 30, "3.0%");
  // Without a byte total the engine's figure is all there is; a completed
  // job is whole.
  ASSERT_TRUE(job->Resume());
  ASSERT_TRUE(job->Complete());
  std::unique_ptr<QWidget> done(gui.shell().dashboard().createJobCard(*job));
  // Completion shows 100.0% whatever the bytes say.
  EXPECT_TRUE(testing::HasLabel(done.get(), "Progress: 100.0%"));
}

TEST_F(JobsTest, NewMigrationDialogNeedsSourcesDestinationsAndFields) {
  // With no sources, and then with sources but no destinations, the dialog does not open and an
  // error dialog explains what is missing.
  GUI& gui = Make();
  gui.sources.clear();
  gui.jobsController().showNewJobDialog();
  gui.sources = {Source("src-1", "files")};
  gui.destinations.clear();
  gui.jobsController().showNewJobDialog();
  EXPECT_THAT(w_.dialogs->Errors(), ElementsAre("no data sources configured. Please add a data source first",
                                                "no destinations configured. Please add a destination first"));

  gui.destinations = {Destination("dst-1", "bucket")};
  gui.jobsController().showNewJobDialog();
  RecordedDialog& d = LastDialog();
  ASSERT_EQ(d.kind, RecordedDialog::Custom);
  EXPECT_EQ(d.title, "New Migration");
  EXPECT_EQ(d.confirm, "Create");
  EXPECT_EQ(d.dismiss, "Cancel");
  auto* mode = d.content->findChild<QComboBox*>("mode");
  ASSERT_NE(mode, nullptr);
  // The mode box starts on "initial"; its placeholder is shown only when nothing is chosen.
  EXPECT_EQ(mode->currentText().toStdString(), "initial");
  EXPECT_EQ(mode->placeholderText().toStdString(), "(Select one)");
  // Index 1 is "incremental", which the reopened form must keep.
  d.content->findChild<QComboBox*>("mode")->setCurrentIndex(1);
  // Confirming with an empty name makes no job. The error appears as an error dialog and also
  // inside a reopened form.
  w_.dialogs->Press(d, true);  // the name is empty
  EXPECT_EQ(w_.dialogs->Errors().back(), "all fields are required");
  EXPECT_TRUE(gui.jobsController().jobs.empty());
  // The form is back with what was chosen and its error; nothing is lost.
  RecordedDialog* again = w_.dialogs->Last(RecordedDialog::Custom);
  ASSERT_NE(again, nullptr);
  // The reopened form is a new dialog, not the old one shown again.
  EXPECT_NE(again, &d);
  EXPECT_TRUE(again->open);
  EXPECT_EQ(again->title, "New Migration");
  EXPECT_EQ(again->content->findChild<QComboBox*>("mode")->currentText().toStdString(), "incremental");
  EXPECT_EQ(again->content->findChild<QComboBox*>("source")->currentText().toStdString(), "files");
  ASSERT_NE(again->content->findChild<QLabel*>("formError"), nullptr);
  EXPECT_EQ(again->content->findChild<QLabel*>("formError")->text().toStdString(), "all fields are required");
  again->content->findChild<QLineEdit*>("name")->setText("second try");
  w_.dialogs->Press(*again, true);
  // With a name filled in, the same form creates the job in incremental mode.
  ASSERT_EQ(gui.jobsController().jobs.size(), 1u);
  EXPECT_EQ(gui.jobsController().jobs.begin()->second->Snapshot().Mode, models::MigrationMode::IncrementalSync);
  // Empties the table directly so the cancel check starts from no jobs.
  gui.jobsController().jobs.clear();

  gui.jobsController().showNewJobDialog();
  RecordedDialog& cancel = LastDialog();
  cancel.content->findChild<QLineEdit*>("name")->setText("kept");
  // Dismissing the form creates nothing, even with a name typed in.
  w_.dialogs->Press(cancel, false);
  EXPECT_TRUE(gui.jobsController().jobs.empty());
}

TEST_F(JobsTest, DialogCreatesAJobWithTheFirstSourceOfAName) {
  GUI& gui = Make();
  // Two sources share the name "same" and the form lists both.
  gui.sources = {Source("src-1", "same"), Source("src-2", "same"), Source("src-3", "other")};
  gui.destinations = {Destination("dst-1", "a"), Destination("dst-2", "b")};
  gui.jobsController().showNewJobDialog();
  RecordedDialog& d = LastDialog();
  auto* source = d.content->findChild<QComboBox*>("source");
  ASSERT_EQ(source->count(), 3);  // both "same" are listed
  // The second "same" is picked, but the job still gets src-1: the form passes the name, and the
  // lookup by name returns the first source with it.
  source->setCurrentIndex(1);
  d.content->findChild<QComboBox*>("destination")->setCurrentIndex(1);
  d.content->findChild<QComboBox*>("mode")->setCurrentText("incremental");
  d.content->findChild<QLineEdit*>("name")->setText(" nightly ");
  w_.dialogs->Press(d, true);

  ASSERT_EQ(gui.jobsController().jobs.size(), 1u);
  auto job = gui.jobsController().jobs.begin()->second->Snapshot();
  // The name is not trimmed.
  EXPECT_EQ(job.Name, " nightly ");  // as typed
  EXPECT_EQ(job.SourceID, "src-1");
  EXPECT_EQ(job.DestinationID, "dst-2");
  EXPECT_EQ(job.Mode, models::MigrationMode::IncrementalSync);
  EXPECT_EQ(job.State, MigrationState::Pending);
  RecordedDialog& ok = LastDialog();
  EXPECT_EQ(ok.kind, RecordedDialog::Information);
  EXPECT_EQ(ok.title, "Success");
  // The message puts the name after "job: " as typed, leading space included, hence the two
  // spaces.
  EXPECT_EQ(ok.text, "Created migration job:  nightly ");
  EXPECT_EQ(gui.jobsController().totalJobs->Get(), "1");
  EXPECT_EQ(Cards(gui).size(), 1u);
  // The creation log line is structured and carries the job's identifier under "job_id".
  EXPECT_THAT(w_.log->Text(), HasSubstr("\"job_id\":\"" + job.ID + "\""));
}

TEST_F(JobsTest, StartPauseResumeDeleteFromTheCards) {
  GUI& gui = Make();
  const std::string id = NewJob(gui, "copy");
  // Each press acts on a freshly looked-up card, because every change rebuilds the list.
  Press(CardOf(gui, id), "Start");
  auto job = gui.jobsController().jobs.at(id);
  EXPECT_EQ(job->State(), MigrationState::InProgress);
  EXPECT_EQ(gui.jobsController().activeJobs->Get(), "1");
  // The rebuilt card of a running job offers only Pause.
  EXPECT_THAT(testing::ButtonTexts(CardOf(gui, id)), ElementsAre("Pause"));

  Press(CardOf(gui, id), "Pause");
  EXPECT_EQ(job->State(), MigrationState::Paused);
  Press(CardOf(gui, id), "Resume");
  EXPECT_EQ(job->State(), MigrationState::InProgress);
  // The job is paused again, so the delete below removes a job whose transfer is waiting for its
  // resume.
  Press(CardOf(gui, id), "Pause");

  Press(CardOf(gui, id), "Delete");
  RecordedDialog& ask = LastDialog();
  EXPECT_EQ(ask.kind, RecordedDialog::Confirm);
  EXPECT_EQ(ask.title, "Confirm Delete");
  EXPECT_EQ(ask.text, "Are you sure you want to delete the job \"copy\"?");
  // Declining the confirmation keeps the job.
  w_.dialogs->Press(ask, false);
  EXPECT_EQ(gui.jobsController().jobs.size(), 1u);
  Press(CardOf(gui, id), "Delete");
  w_.dialogs->Press(LastDialog(), true);
  EXPECT_TRUE(gui.jobsController().jobs.empty());
  EXPECT_EQ(gui.jobsController().totalJobs->Get(), "0");
  EXPECT_TRUE(Cards(gui).empty());
  // Nothing along the way showed an error dialog.
  EXPECT_THAT(w_.dialogs->Errors(), IsEmpty());
  const std::string log = w_.log->Text();
  for (const char* line : {"Migration job started successfully", "Pausing migration job: copy",
                           "Migration job paused", "Resuming migration job: copy", "Migration job resumed",
                           "Deleting migration job: copy", "Migration job deleted"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

TEST_F(JobsTest, AStaleCardShowsTheStateError) {
  GUI& gui = Make();
  const std::string id = NewJob(gui, "copy");
  // Started through the controller, so its card is built while it runs.
  gui.jobsController().startJob(id);
  QWidget* card = CardOf(gui, id);
  // The job finishes; the card built before still offers Pause.
  ASSERT_TRUE(gui.jobsController().jobs.at(id)->Complete());
  Press(card, "Pause");
  // The model's state error is shown as it is and logged as a failed pause.
  EXPECT_THAT(w_.dialogs->Errors(), ElementsAre("cannot pause migration in Completed state (expected InProgress)"));
  EXPECT_THAT(w_.log->Text(), HasSubstr("Failed to pause job"));
  // Resume is refused the same way, naming Paused as the expected state.
  gui.jobsController().resumeJob(id);
  EXPECT_EQ(w_.dialogs->Errors().back(), "cannot resume migration in Completed state (expected Paused)");
}

TEST_F(JobsTest, StartFailures) {
  GUI& gui = Make();
  // An unknown identifier only shows "job not found".
  gui.jobsController().startJob("missing");
  EXPECT_EQ(w_.dialogs->Errors().back(), "job not found");

  // A job whose source identifier matches no source stays Pending and logs the missing identifier.
  const std::string orphan = NewJob(gui, "orphan", "src-gone");
  gui.jobsController().startJob(orphan);
  EXPECT_EQ(w_.dialogs->Errors().back(), "source configuration not found");
  EXPECT_EQ(gui.jobsController().jobs.at(orphan)->State(), MigrationState::Pending);
  EXPECT_THAT(w_.log->Text(), HasSubstr("Source src-gone not found"));

  const std::string noDest = NewJob(gui, "nodest", "src-1", "dst-gone");
  gui.jobsController().startJob(noDest);
  EXPECT_EQ(w_.dialogs->Errors().back(), "destination configuration not found");
  EXPECT_THAT(w_.log->Text(), HasSubstr("Destination dst-gone not found"));

  // The executor refuses a MySQL source into a PostgreSQL destination; the
  // job fails with its words.
  gui.sources.push_back(Source("src-my", "db", "MySQL"));
  gui.destinations.push_back(Destination("dst-pg", "pg", "PostgreSQL"));
  const std::string pair = NewJob(gui, "pair", "src-my", "dst-pg");
  gui.jobsController().startJob(pair);
  auto d = gui.jobsController().jobs.at(pair)->Snapshot();
  EXPECT_EQ(d.State, MigrationState::Failed);
  ASSERT_TRUE(d.ErrorMessage);
  EXPECT_EQ(w_.dialogs->Errors().back(), *d.ErrorMessage);
  EXPECT_THAT(w_.log->Text(), HasSubstr("Failed to execute job"));

  // A job that is no longer pending is refused by Start.
  gui.jobsController().startJob(pair);
  EXPECT_THAT(w_.dialogs->Errors().back(), HasSubstr("Failed"));
}

// The end of a transfer reaches the card, the counters and the Migrations
// table at once; a stale card no longer offers Pause for a finished job.
TEST_F(JobsTest, TheEndOfAJobRebuildsItsViews) {
  // One item, so the single gate holds the whole transfer.
  items_ = 1;
  GUI& gui = Make();
  const std::string id = NewJob(gui, "copy");
  gui.jobsController().startJob(id);
  RebuildTab(gui, ScreenMigrations);
  // The Dashboard is made current while the Migrations tab was built before, so the end must reach
  // both.
  gui.tabs->setCurrentIndex(ScreenDashboard);
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(gates_.size(), 1u);
    // Releasing the gate lets the one write finish, and with it the transfer.
    gates_[0]->Release();
  }
  // The end is posted to the UI thread, so events are processed until the completed counter shows
  // it.
  ASSERT_TRUE(testing::ProcessEventsUntil([&] { return gui.jobsController().completedJobs->Get() == "1"; }));
  // Waits until the transfer's tasks are gone before reading the job.
  ASSERT_TRUE(gui.jobsController().executor->Wait(base::Context::Background()));
  EXPECT_EQ(gui.jobsController().jobs.at(id)->State(), MigrationState::Completed);
  QWidget* card = CardOf(gui, id);
  EXPECT_TRUE(testing::HasLabel(card, "Completed"));
  EXPECT_TRUE(testing::HasLabel(card, "Files: 1 / 1"));
  EXPECT_TRUE(testing::HasLabel(card, "Progress: 100.0%"));
  EXPECT_EQ(testing::ButtonTexts(card), std::vector<std::string>{"Delete"});
  EXPECT_EQ(card->findChild<QProgressBar*>("activity"), nullptr);
  EXPECT_EQ(gui.jobsController().activeJobs->Get(), "0");
  ASSERT_TRUE(gui.shell().migrations().migrationsTable);
  EXPECT_EQ(gui.shell().migrations().migrationsTable->cellWidget(0, 1)->property("jobState").toString(), "Completed");
  // Column 6 of the Migrations row holds the files as done/total.
  EXPECT_TRUE(testing::HasLabel(gui.shell().migrations().migrationsTable->cellWidget(0, 6), "1/1"));
}

// Reports of a running job are coalesced: however many come, one update is
// scheduled per interval, and it shows the newest figures. Only the UI
// thread changes a view.
TEST_F(JobsTest, ProgressReportsAreCoalescedOntoTheUiThread) {
  GUI& gui = Make();
  const std::string id = NewJob(gui, "copy");
  auto job = gui.jobsController().jobs.at(id);
  ASSERT_TRUE(job->Start());
  job->SetTotals(1000, std::nullopt, 4);
  // Builds the list, counters and table for the running job, so there is a card to watch.
  gui.shell().dashboard().refreshJobsList();
  gui.jobsController().updateStats();
  RebuildTab(gui, ScreenMigrations);
  QWidget* card = CardOf(gui, id);
  ASSERT_NE(card, nullptr);
  auto cb = gui.jobsController().jobUpdateCallback(job);

  {
    // A jthread joins when this scope ends, so all 50 reports have been made before events are
    // processed.
    std::jthread worker([&] {
      for (int i = 0; i < 50; ++i) {
        // Each report adds 10 bytes; 50 of them make 500 of 1000.
        ASSERT_TRUE(job->UpdateProgress(10, 0, (i + 1) * 1.0));
        cb();
      }
    });
  }
  // The reports reach the UI thread through posted calls; these are processed until a timer has
  // been recorded.
  ASSERT_TRUE(testing::ProcessEventsUntil([&] { return !timers_.empty(); }));
  FlushUi();
  // Fifty reports scheduled a single timer with the interval delay.
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].delay, kJobUpdateInterval);
  EXPECT_TRUE(testing::HasLabel(card, "Bytes: 0 B / 1000 B"));  // nothing changes before the update runs
  // Changed before the timer fires: the update reads the job's figures when it runs, not when they
  // were reported.
  job->SetFilesTransferred(2);
  FireTimers();
  // The same widget is returned, so its labels were updated in place, not rebuilt.
  EXPECT_EQ(CardOf(gui, id), card);  // the same card, its figures in place
  EXPECT_TRUE(testing::HasLabel(card, "Bytes: 500 B / 1000 B"));
  EXPECT_TRUE(testing::HasLabel(card, "Files: 2 / 4"));
  EXPECT_TRUE(testing::HasLabel(card, "Progress: 50.0%"));
  // 500 of 1000 bytes is 50.0%, and 500 on the bar's 0–1000 scale.
  EXPECT_EQ(card->findChild<QProgressBar*>("jobProgressBar")->value(), 500);
  EXPECT_TRUE(testing::HasLabel(gui.shell().migrations().migrationsTable->cellWidget(0, 3), "50.0%"));
  // Column 4 of the Migrations row holds the bytes.
  EXPECT_TRUE(testing::HasLabel(gui.shell().migrations().migrationsTable->cellWidget(0, 4), "500 B / 1000 B"));
  EXPECT_TRUE(testing::HasLabel(gui.shell().migrations().migrationsTable->cellWidget(0, 6), "2/4"));
  EXPECT_EQ(gui.jobsController().activeJobs->Get(), "1");

  // The next report schedules the next update.
  cb();
  FlushUi();
  ASSERT_EQ(timers_.size(), 1u);

  // The end does not wait for the timer.
  ASSERT_TRUE(job->Complete());
  // The end is posted straight away, without the pending timer; two end reports still leave one
  // completed count.
  cb();
  cb();
  FlushUi();
  EXPECT_EQ(gui.jobsController().completedJobs->Get(), "1");
  EXPECT_TRUE(testing::HasLabel(CardOf(gui, id), "Completed"));
  EXPECT_EQ(gui.shell().migrations().migrationsTable->cellWidget(0, 1)->property("jobState").toString(), "Completed");
  // The timer left over from before the end runs afterwards, and the card keeps showing Completed.
  FireTimers();  // the late update finds a finished card and keeps it
  EXPECT_TRUE(testing::HasLabel(CardOf(gui, id), "Completed"));
}

// A job deleted while its transfer still reports is left alone.
TEST_F(JobsTest, ReportsOfADeletedJobTouchNothing) {
  GUI& gui = Make();
  const std::string keep = NewJob(gui, "keep");
  const std::string gone = NewJob(gui, "gone");
  auto job = gui.jobsController().jobs.at(gone);
  ASSERT_TRUE(job->Start());
  // A report from the job to be deleted leaves a scheduled update behind.
  auto cb = gui.jobsController().jobUpdateCallback(job);
  cb();
  FlushUi();
  ASSERT_EQ(timers_.size(), 1u);
  gui.jobsController().deleteJob(gone);
  // Confirms the deletion.
  w_.dialogs->Press(LastDialog(), true);
  FlushUi();
  ASSERT_EQ(gui.jobsController().jobs.count(gone), 0u);
  QWidget* kept = CardOf(gui, keep);
  // The leftover update and a later end report for the deleted job add no card and change no
  // counter; only the kept job remains.
  FireTimers();
  ASSERT_TRUE(job->Complete());
  cb();
  FlushUi();
  EXPECT_EQ(Cards(gui), std::vector<QWidget*>{kept});
  EXPECT_EQ(gui.jobsController().completedJobs->Get(), "0");
  EXPECT_EQ(gui.jobsController().totalJobs->Get(), "1");
}

// A failed job says why on its card and in its Migrations row: one line, cut
// with "...", the whole text in the tooltip.
TEST_F(JobsTest, AFailedJobShowsItsError) {
  items_ = 1;
  // No gate: the transfer runs straight through to its failing write.
  gated_ = false;
  // A 300-character cause inside markup makes the message long and HTML-like.
  const std::string cause(300, 'x');
  write_errors_.emplace("f0000", base::Error("upload refused <b>" + cause + "</b>"));
  GUI& gui = Make();
  const std::string id = NewJob(gui, "copy");
  gui.jobsController().startJob(id);
  RebuildTab(gui, ScreenMigrations);
  // Waits for the failure to reach the counters through the UI thread, then for the transfer's
  // tasks to finish.
  ASSERT_TRUE(testing::ProcessEventsUntil([&] { return gui.jobsController().failedJobs->Get() == "1"; }));
  ASSERT_TRUE(gui.jobsController().executor->Wait(base::Context::Background()));
  const std::string message = *gui.jobsController().jobs.at(id)->Snapshot().ErrorMessage;
  EXPECT_THAT(message, HasSubstr("upload refused <b>x"));
  FlushUi();
  for (QWidget* where : {CardOf(gui, id), gui.shell().migrations().migrationsTable->cellWidget(0, 1)}) {
    ASSERT_NE(where, nullptr);
    auto* error = where->findChild<QLabel*>("jobError");
    ASSERT_NE(error, nullptr);
    // Its start and its end (the cause) with "..." between them.
    const std::string shown = error->text().toStdString();
    const auto cut = shown.find("...");
    ASSERT_NE(cut, std::string::npos) << shown;
    // What comes before "..." begins the message and what comes after ends it, so both the start
    // and the cause stay visible.
    EXPECT_TRUE(message.starts_with(shown.substr(0, cut))) << shown;
    EXPECT_TRUE(message.ends_with(shown.substr(cut + 3))) << shown;
    EXPECT_TRUE(shown.ends_with("x</b>")) << shown;
    EXPECT_GT(shown.size(), 20u) << shown;
    EXPECT_LT(shown.size(), message.size());
    // The label shows the text as plain text, so the markup in the message is shown literally.
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    // Read back as HTML, the tooltip gives the whole message exactly.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(error->toolTip()).toPlainText().toStdString(), message);
  }
}

// A real run from the window: a directory into the S3 test server.
TEST(JobsEndToEnd, DirectoryIntoTheBucket) {
  ORVANE_REQUIRE_S3_SERVER(s3);
  // The process id in the prefix keeps objects from parallel runs apart in the shared bucket.
  const std::string prefix = "gui-directoryintothebucket-" + std::to_string(::getpid());
  // The destination takes its keys from the standard chain.
  orvane::testing::UseS3ServerThroughTheChain(s3);
  // The AWS command-line tool is used to read back and remove what the job wrote.
  orvane::testing::AwsCli aws{s3.endpoint, s3.access_key, s3.secret_key};

  orvane::testing::TempDir root;
  // Two files, one of them in a subdirectory, to check that relative paths carry over into the
  // keys.
  orvane::testing::WriteFile(root / "a/b.txt", "hello b\n");
  orvane::testing::WriteFile(root / "c.txt", "see");

  TestWindow w;
  // A window with its default components, so the job really reads the directory and writes to the
  // server.
  GUI& gui = w.Make();
  core::DataSourceConfig src = Source("src-1", "tree");
  src.Path = root.str();
  core::DestinationConfig dst = Destination("dst-1", "s3");
  dst.BucketName = s3.bucket;
  dst.Prefix = prefix + "/";
  gui.sources = {src};
  gui.destinations = {dst};
  gui.jobsController().createJob("tree", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  const std::string id = gui.jobsController().jobs.begin()->first;
  gui.jobsController().startJob(id);
  // Waits for the transfer to finish before reading the job.
  ASSERT_TRUE(gui.jobsController().executor->Wait(base::Context::Background()));
  auto job = gui.jobsController().jobs.at(id)->Snapshot();
  EXPECT_EQ(job.State, MigrationState::Completed) << job.ErrorMessage.value_or("");
  EXPECT_EQ(job.FilesTransferred, 2);
  // The file's key is its path under the root, after the prefix; its content comes back unchanged.
  EXPECT_EQ(aws.Run("s3 cp --quiet " + orvane::testing::ShellQuote("s3://" + s3.bucket + "/" + prefix + "/a/b.txt") +
                    " -"),
            "hello b\n");
  // Removes everything under the prefix so the bucket is left as it was.
  aws.Run("s3 rm --quiet --recursive " + orvane::testing::ShellQuote("s3://" + s3.bucket + "/" + prefix + "/"));
  EXPECT_THAT(w.dialogs->Errors(), IsEmpty());
}

}  // namespace
}  // namespace orvane::gui

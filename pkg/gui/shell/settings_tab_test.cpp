// The Settings tab's update check and the upgrade dialogs against a loopback
// HTTPS fake of the release server and the public release service.
#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QTest>
#include <QMainWindow>
#include <QScrollArea>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "pkg/base/timefmt.h"
#include "pkg/gui/shell/shell.h"
#include "pkg/upgrade/upgrader.h"
#include "testing/support/digest.h"
#include "testing/support/gui/gui_test_support.h"
#include "testing/support/service_env.h"
#include "testing/support/tls_server.h"

namespace orvane::gui {
namespace {

namespace fs = std::filesystem;
using orvane::testing::Sha256Hex;
using testing::FlushUi;
using testing::RecordedDialog;
using testing::TestWindow;


// Holds a fake's reply until the test lets it go.
class Gate {
 public:
  // After Close, every Wait blocks until Open is called.
  void Close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  // The flag is set under the lock and the notify happens after it is released. The predicate in
  // Wait covers spurious wakeups and an Open that comes before the Wait.
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts open, so replies are held only in tests that call Close.
  bool open_ = true;
};

class SettingsTabTest : public ::testing::Test {
 protected:
  // UTC makes the fake clock print as 12:34:56. TMPDIR and XDG_CACHE_HOME point at temporary
  // folders, so the upgrade's files, including the backups checked later, stay inside the test.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    tzset();
    ::setenv("TMPDIR", tmp_.str().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache_.str().c_str(), 1);
    auto& s = server_.server();
    // Counts each request to the release document, holds the reply at the gate, then answers with
    // the current status and document.
    s.Get("/sync/latest/version.json", [this](const httplib::Request&, httplib::Response& res) {
      ++checks_;
      gate_.Wait();
      res.status = release_status_;
      res.set_content(release_doc_, "application/json");
    });
    // The API fallback always fails with 503. So when the release document also fails, both
    // sources fail and the status mentions that 503.
    s.Get("/api/repos/orvane/sync/releases/latest", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("down", "text/plain");
    });
    // Without a declared length, held open until the gate opens.
    s.Get("/dl/chunked", [this](const httplib::Request&, httplib::Response& res) {
      // The body has no declared length and is sent only once download_gate_ opens, written whole
      // in one chunk.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        download_gate_.Wait();
        sink.write(new_binary_.data(), new_binary_.size());
        sink.done();
        return true;
      });
    });
    // A download URL that always answers 404.
    s.Get("/dl/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Start();

    exe_ = app_ / "orvane-sync";
    orvane::testing::WriteFile(exe_, "#!old executable\n");
    fs::permissions(exe_, fs::perms(0755));

    GUIOptions o = w_.Options();
    o.clock = &clock_;
    // Points the upgrader at the loopback server, trusts the test certificate and reports exe_ as
    // the running executable.
    o.upgrade_settings = [this](upgrade::Settings& us) {
      us.release_url = server_.Url("/sync/latest/version.json");
      us.api_base_url = server_.Url("/api");
      // refused_ is read each time the callback runs, so a test can set it after SetUp and still
      // send the check to a port where nothing listens.
      if (refused_) {  // a loopback port where nothing listens
        us.release_url = "https://127.0.0.1:1/sync/latest/version.json";
        us.api_base_url = "https://127.0.0.1:1/api";
      }
      us.ca_file = cert_.cert_file();
      us.executable_path = [this]() -> base::Result<std::string> { return exe_.string(); };
    };
    gui_ = &w_.Make(std::move(o));
  }
  // Both gates are opened before waiting for tasks; a reply still held at a closed gate would keep
  // waitForTasks from returning.
  void TearDown() override {
    gate_.Open();
    download_gate_.Open();
    if (gui_) gui_->waitForTasks();
    ::unsetenv("TZ");
    tzset();
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_CACHE_HOME");
  }

  // Writes a release document with one download URL and one SHA-256 entry, both keyed by the
  // platform key. The hash is of new_binary_, and the changelog is JSON-escaped with dump().
  void Release(const std::string& version, const std::string& download, const std::string& changelog = "Faster uploads") {
    release_doc_ = fmt::format(
        R"({{"version": "v{}", "release_date": "2025-06-30T23:30:00Z", "download_urls": {{"{}": "{}"}},
             "changelog": {}, "sha256": {{"{}": "{}"}}}})",
        version, upgrade::PlatformKey(), server_.Url(download), nlohmann::json(changelog).dump(), upgrade::PlatformKey(),
        Sha256Hex(new_binary_));
  }

  // Each call builds a fresh Settings screen, so initial card states and stored outcomes can be
  // checked.
  QWidget* Screen() { return testing::RebuildTab(*gui_, ScreenSettings); }
  static QWidget* Card(QWidget* screen, const char* title) { return screen->findChild<QWidget*>(title); }
  // Clicks the collapsed view's overlay, the same control a user taps.
  void Expand(QWidget* card) {
    ASSERT_TRUE(card);
    card->findChild<QPushButton*>("expandCard")->click();
  }
  static std::string Text(QWidget* screen, const char* name) {
    auto* l = screen->findChild<QLabel*>(name);
    return l ? l->text().toStdString() : "<none>";
  }
  // Taps "Check for Updates" and lets the check end.
  QWidget* CheckAndWait() {
    // Waits for the task, then flushes the UI queue so the completion callback has updated the
    // labels before they are read.
    QWidget* screen = Screen();
    Expand(Card(screen, "Update Checker"));
    testing::FindButton(screen, "Check for Updates")->click();
    gui_->waitForTasks();
    FlushUi();
    return screen;
  }
  // Picks the first custom dialog with that title from those the test window recorded.
  RecordedDialog* UpdateDialog() {
    for (auto& d : w_.dialogs->shown)
      if (d->kind == RecordedDialog::Custom && d->title == "Update Available") return d.get();
    return nullptr;
  }
  RecordedDialog* ProgressDialog() {
    for (auto& d : w_.dialogs->shown)
      if (d->kind == RecordedDialog::Custom && d->title == "Upgrading") return d.get();
    return nullptr;
  }
  std::string Log() const { return w_.log->Text(); }

  orvane::testing::TestCertificate cert_;
  orvane::testing::TlsLoopbackServer server_{cert_};
  orvane::testing::TempDir tmp_, cache_, app_dir_;
  fs::path app_ = app_dir_.path();
  fs::path exe_;
  // 2025-07-01T12:34:56Z
  base::FakeClock clock_{base::FromUnixSeconds(1751373296)};
  Gate gate_, download_gate_;
  std::atomic<int> checks_{0};
  int release_status_ = 200;
  bool refused_ = false;
  std::string release_doc_;
  // The downloaded content; its hash goes into the release document and the replaced executable
  // must equal it byte for byte.
  std::string new_binary_ = std::string(100'000, 'n') + "new executable";
  TestWindow w_;
  GUI* gui_ = nullptr;
};

// Each card starts collapsed, toggles both ways, and sits below the one before it.
TEST_F(SettingsTabTest, FourCardsStartCollapsedAndToggle) {
  QWidget* screen = Screen();
  EXPECT_TRUE(testing::HasLabel(screen, "Settings"));
  EXPECT_TRUE(testing::HasLabel(screen, "Configure application preferences"));
  const std::pair<const char*, const char*> cards[] = {{"Update Checker", "Check for new versions"},
                                                       {"Preferences", "Customize behavior"},
                                                       {"Application Information", "Version details"},
                                                       {"Danger Zone", "Destructive actions"}};
  int previous_y = -1;
  for (const auto& [title, subtitle] : cards) {
    SCOPED_TRACE(title);
    QWidget* card = Card(screen, title);
    ASSERT_TRUE(card);
    QWidget* collapsed = card->findChild<QWidget*>("collapsed");
    QWidget* expanded = card->findChild<QWidget*>("expanded");
    EXPECT_FALSE(collapsed->isHidden());
    EXPECT_TRUE(expanded->isHidden());
    EXPECT_TRUE(testing::HasLabel(collapsed, title));
    EXPECT_TRUE(testing::HasLabel(collapsed, subtitle));
    // Only the collapsed header carries the subtitle.
    EXPECT_FALSE(testing::HasLabel(expanded, subtitle)) << "the expanded header has no subtitle";
    card->findChild<QPushButton*>("expandCard")->click();
    EXPECT_TRUE(collapsed->isHidden());
    EXPECT_FALSE(expanded->isHidden());
    expanded->findChild<QPushButton*>("collapseCard")->click();
    EXPECT_FALSE(collapsed->isHidden());
    EXPECT_TRUE(expanded->isHidden());
    // Positions are mapped into the screen's coordinates, so a growing y proves the cards appear
    // in the listed order.
    EXPECT_GT(card->mapTo(screen, QPoint(0, 0)).y(), previous_y) << "cards in their order";
    previous_y = card->mapTo(screen, QPoint(0, 0)).y();
  }

  EXPECT_EQ(Text(screen, "updateStatus"), "No updates checked yet");
  EXPECT_EQ(Text(screen, "lastCheck"), "Last checked: Never");
  QWidget* prefs = Card(screen, "Preferences");
  auto boxes = prefs->findChildren<QCheckBox*>();
  ASSERT_EQ(boxes.size(), 4);
  for (QCheckBox* b : boxes) EXPECT_TRUE(b->isChecked()) << b->text().toStdString();
  EXPECT_EQ(prefs->findChild<QComboBox*>("logLevel")->currentText().toStdString(), "Info");
  QWidget* info = Card(screen, "Application Information");
  // The version row shows the program's version, which the update tests also use as "current".
  EXPECT_TRUE(testing::HasLabel(info, "1.0.15"));
  // The build's real kind; this test program is built without NDEBUG.
#if !defined(NDEBUG)
  EXPECT_TRUE(BuildKind().starts_with("Debug")) << BuildKind();
#else
  EXPECT_TRUE(BuildKind().starts_with("Release")) << BuildKind();
#endif
  EXPECT_TRUE(testing::HasLabel(info, BuildKind()));
  EXPECT_FALSE(testing::HasLabel(info, "Development"));

  // The preferences and the danger zone change nothing but a log line.
  boxes[1]->setChecked(false);
  QWidget* danger = Card(screen, "Danger Zone");
  EXPECT_TRUE(testing::HasLabel(danger, "These actions cannot be undone. Use with caution."));
  testing::FindButton(danger, "Reset Configuration")->click();
  testing::FindButton(danger, "Clear All Logs")->click();
  // The danger-zone clicks show up only as warning lines in the log; the "WARN\t" prefix marks
  // their level.
  EXPECT_NE(Log().find("WARN\t"), std::string::npos);
  EXPECT_NE(Log().find("Reset configuration requested"), std::string::npos);
  EXPECT_NE(Log().find("Clear logs requested"), std::string::npos);
  // Neither danger button opens a confirmation dialog.
  EXPECT_TRUE(w_.dialogs->shown.empty());
  // A rebuild shows the initial states again.
  screen = Screen();
  for (QCheckBox* b : Card(screen, "Preferences")->findChildren<QCheckBox*>()) EXPECT_TRUE(b->isChecked());
}

// The 501-character changelog is one over the shown limit.
TEST_F(SettingsTabTest, ANewerReleaseOpensTheUpdateDialog) {
  Release("1.2.0", "/dl/chunked", std::string(501, 'c'));
  QWidget* screen = CheckAndWait();
  EXPECT_EQ(Text(screen, "updateStatus"), "New version available: 1.2.0 (current: 1.0.15)");
  // The fake clock's time, printed in UTC because of SetUp.
  EXPECT_EQ(Text(screen, "lastCheck"), "Last checked: 2025-07-01 12:34:56");
  EXPECT_FALSE(gui_->shell().settings().checkingUpdate);
  EXPECT_NE(Log().find("Update check completed"), std::string::npos);

  RecordedDialog* d = UpdateDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->confirm, "Upgrade Now");
  EXPECT_EQ(d->dismiss, "Later");
  EXPECT_EQ(d->size, QSize(500, 400));
  for (const char* line : {"Version 1.2.0 is available!", "Current version: 1.0.15", "Released: 2025-06-30",
                           "What's New:"}) {
    EXPECT_TRUE(testing::HasLabel(d->content.get(), line)) << line;
  }
  auto* notes = d->content->findChild<QPlainTextEdit*>("changelog");
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->isReadOnly());
  // 501 'c' characters are cut to the first 500 plus "...".
  EXPECT_EQ(notes->toPlainText().toStdString(), std::string(500, 'c') + "...");

  // "Later" starts nothing and logs nothing.
  w_.dialogs->Press(*d, false);
  gui_->waitForTasks();
  FlushUi();
  EXPECT_EQ(ProgressDialog(), nullptr);
  EXPECT_EQ(Log().find("User initiated upgrade"), std::string::npos);

  // A rebuilt card shows the outcome of the last check.
  screen = Screen();
  // The rebuilt card reads the outcome stored on the tab rather than starting from "No updates
  // checked yet".
  EXPECT_EQ(Text(screen, "updateStatus"), "New version available: 1.2.0 (current: 1.0.15)");
  EXPECT_EQ(Text(screen, "lastCheck"), "Last checked: 2025-07-01 12:34:56");
}

TEST_F(SettingsTabTest, OnTheLatestReleaseNoDialogOpens) {
  // The release matches the current version, so the status says "latest" and no dialog is
  // recorded.
  Release("1.0.15", "/dl/chunked");
  QWidget* screen = CheckAndWait();
  EXPECT_EQ(Text(screen, "updateStatus"), "You are running the latest version (1.0.15)");
  EXPECT_EQ(UpdateDialog(), nullptr);
  EXPECT_TRUE(w_.dialogs->shown.empty());
}

TEST_F(SettingsTabTest, AFailedCheckShowsItsErrorInTheStatus) {
  // Both the release document and the API answer 503, so both sources fail.
  release_status_ = 503;
  QWidget* screen = CheckAndWait();
  // A first line for the user; the error chain on the line below it.
  std::string status = Text(screen, "updateStatus");
  // rfind with position 0 returns 0 only when the status starts with the given text: a plain first
  // line, then the error chain on the next line.
  EXPECT_EQ(status.rfind("The update servers did not say which version is the latest; try again later\n"
                         "Error checking for updates: ",
                         0),
            0u)
      << status;
  EXPECT_NE(status.find("GitHub API returned status 503"), std::string::npos) << status;
  EXPECT_EQ(Text(screen, "lastCheck"), "Last checked: 2025-07-01 12:34:56");
  EXPECT_TRUE(w_.dialogs->shown.empty()) << "a failed check shows no dialog";
  EXPECT_NE(Log().find("Failed to check for updates: "), std::string::npos);
  // On failure only the error is logged, never the completion line.
  EXPECT_EQ(Log().find("Update check completed"), std::string::npos);
  EXPECT_FALSE(gui_->shell().settings().checkingUpdate);
}

// With no server to reach the user is told so in plain words first.
TEST_F(SettingsTabTest, UnreachableServersSayToCheckTheNetwork) {
  // Port 1 on loopback refuses the connection, which gives the "check the network" wording.
  refused_ = true;
  QWidget* screen = CheckAndWait();
  const std::string status = Text(screen, "updateStatus");
  EXPECT_EQ(status.rfind("Could not reach the update servers; check the network connection\n"
                         "Error checking for updates: failed to fetch updates from both ",
                         0),
            0u)
      << status;
  EXPECT_NE(status.find("connection refused"), std::string::npos) << status;
  // After a failed check the button is enabled again.
  EXPECT_TRUE(testing::FindButton(screen, "Check for Updates")->isEnabled());
}

// A long outcome wraps inside the page: the page never grows wider than the
// window (no horizontal scrolling).
TEST_F(SettingsTabTest, ALongStatusWrapsInsideThePage) {
  // A status with a 40-character run without spaces and sixty long phrases, far wider than the
  // window if it were laid out on one line.
  gui_->shell().settings().updateInfo = "Error checking for updates: " + std::string(40, 'x') + " " +
                     [] {
                       std::string words;
                       for (int i = 0; i < 60; ++i) words += "failed to fetch https://127.0.0.1:1/releases/latest: ";
                       return words;
                     }();
  // The window is shown so the layouts get real widths to compare.
  gui_->window->show();
  QWidget* screen = Screen();
  Expand(Card(screen, "Update Checker"));
  FlushUi();
  auto* status = screen->findChild<QLabel*>("updateStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->wordWrap());
  auto* scroll = screen->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // The cards widget is no wider than the viewport, and the status label's right edge stays inside
  // it.
  EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
  EXPECT_LE(status->mapTo(scroll->viewport(), QPoint(status->width(), 0)).x(), scroll->viewport()->width());
  EXPECT_LE(screen->width(), gui_->window->width());
  gui_->window->hide();
}

TEST_F(SettingsTabTest, OneCheckAtATime) {
  Release("1.0.15", "/dl/chunked");
  // The closed gate holds the server's reply, so the check stays running for the steps below.
  gate_.Close();
  QWidget* screen = Screen();
  Expand(Card(screen, "Update Checker"));
  QPushButton* check = testing::FindButton(screen, "Check for Updates");
  check->click();
  EXPECT_EQ(Text(screen, "updateStatus"), "Checking for updates...");
  EXPECT_TRUE(gui_->shell().settings().checkingUpdate);
  EXPECT_FALSE(check->isEnabled()) << "no button to press while a check runs";
  // A click on the disabled button does nothing; the count of requests below stays at one.
  check->click();
  // A rebuild during the check: the new card shows the state before it.
  QWidget* rebuilt = Screen();
  // The rebuilt card shows the state from before the check, and its button is disabled because
  // checkingUpdate is still set.
  EXPECT_EQ(Text(rebuilt, "updateStatus"), "No updates checked yet");
  QPushButton* again = testing::FindButton(rebuilt, "Check for Updates");
  EXPECT_FALSE(again->isEnabled());
  gate_.Open();
  gui_->waitForTasks();
  FlushUi();
  // Exactly one request reached the server despite the second click and the rebuild.
  EXPECT_EQ(checks_.load(), 1);
  EXPECT_FALSE(gui_->shell().settings().checkingUpdate);
  // The completion handler re-enabled the newest button, the one from the rebuild.
  EXPECT_TRUE(again->isEnabled());
  EXPECT_EQ(gui_->shell().settings().updateInfo, "You are running the latest version (1.0.15)");
  // The next build shows the outcome.
  EXPECT_EQ(Text(Screen(), "updateStatus"), "You are running the latest version (1.0.15)");
}

// Confirming the update dialog opens a progress dialog and runs the upgrade on a task; the
// executable ends up replaced.
TEST_F(SettingsTabTest, UpgradeNowReplacesTheExecutableAndReportsIt) {
  Release("1.2.0", "/dl/chunked");
  CheckAndWait();
  // Holding the download keeps the upgrade at its download step while the progress dialog is
  // checked.
  download_gate_.Close();
  w_.dialogs->Press(*UpdateDialog(), true);
  EXPECT_NE(Log().find("User initiated upgrade to version 1.2.0"), std::string::npos);
  RecordedDialog* progress = ProgressDialog();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->confirm, "");
  EXPECT_EQ(progress->dismiss, "Background");
  EXPECT_EQ(progress->size, QSize(400, 200));
  for (const char* line : {"Upgrading to version 1.2.0", "Please do not close the application..."})
    EXPECT_TRUE(testing::HasLabel(progress->content.get(), line)) << line;
  QPointer<QProgressBar> bar = progress->content->findChild<QProgressBar*>("upgradeProgress");
  QPointer<QLabel> status = progress->content->findChild<QLabel*>("upgradeStatus");
  ASSERT_TRUE(bar && status);

  // The download has no declared length: the bar waits at 10 percent.
  // The status comes from the upgrade task; the limit is only a safety net.
  EXPECT_TRUE(QTest::qWaitFor([&] { return status->text() == "Downloading new version..."; }, 60'000))
      << status->text().toStdString();
  // With no declared length the bar cannot track bytes, so it stays at 10 percent of its maximum.
  EXPECT_DOUBLE_EQ(static_cast<double>(bar->value()) / bar->maximum(), 0.1);

  // Sent to the background, the upgrade goes on and still reports its end.
  w_.dialogs->Press(*progress, false);
  // The progress dialog was dismissed with "Background"; releasing the download lets the upgrade
  // finish on its own.
  download_gate_.Open();
  gui_->waitForTasks();
  FlushUi();
  RecordedDialog* done = w_.dialogs->Last(RecordedDialog::Information);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->title, "Upgrade Successful");
  EXPECT_EQ(done->text,
            "Successfully upgraded to version 1.2.0!\n\nPlease restart the application to use the new version.\n\n"
            "A backup of the previous version has been saved.");
  // The progress dialog is closed when the success message appears.
  EXPECT_FALSE(progress->open);
  EXPECT_EQ(orvane::testing::ReadFile(exe_), new_binary_);
  EXPECT_NE(Log().find("Upgrade completed successfully"), std::string::npos);
  // The backup lands under the cache folder set in SetUp.
  EXPECT_TRUE(fs::exists(cache_ / "orvane-sync" / "backups"));
}

// The download answers 404, so the upgrade fails before touching the executable.
TEST_F(SettingsTabTest, AFailedDownloadShowsTheUpgradeError) {
  Release("1.2.0", "/dl/missing");
  CheckAndWait();
  w_.dialogs->Press(*UpdateDialog(), true);
  RecordedDialog* progress = ProgressDialog();
  ASSERT_NE(progress, nullptr);
  gui_->waitForTasks();
  FlushUi();
  // The progress dialog closes before the single error dialog appears.
  EXPECT_FALSE(progress->open) << "the progress dialog closes first";
  EXPECT_EQ(w_.dialogs->Errors(),
            (std::vector<std::string>{"upgrade failed: failed to download new binary: download failed with status 404"}));
  EXPECT_NE(Log().find("Upgrade failed: failed to download new binary"), std::string::npos);
  EXPECT_EQ(orvane::testing::ReadFile(exe_), "#!old executable\n");
}

}  // namespace
}  // namespace orvane::gui

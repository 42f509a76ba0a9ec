// The desktop application: one object per process. It owns the toolkit
// application and its main window, the desktop logger, the jobs with their
// executor and the four dashboard counters (jobs/jobs_controller.h), the
// window's copies of the source, destination and schedule lists, the
// profiling manager and the assistant terminal.
//
// Everything here runs on the UI thread unless a member says otherwise. The
// views are built from the data and rebuilt, never patched: an operation that
// changes the job table or a list rebuilds the views it affects.
//
// The operations of each part of the window live with that part: the window's
// own services in common/window.cpp, the shell's in shell/, the jobs and their
// tabs in jobs/, the sign-in in login/ and the assistant's in assistant/. The
// tabbed main screen (shell/shell.h) and the views of their own that it holds
// (the Dashboard, Sources, Destinations, Migrations, Schedule, Logs and
// Settings tabs) are given only the services they use (common/view_services.h,
// the jobs); the parts below the shell ask for the main screen through
// mainScreen().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QPointer>

#include "internal/models/migration_job.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/config/config_data.h"
#include "pkg/core/records.h"
#include "pkg/executor/executor.h"
#include "pkg/gui/common/config_merge.h"
#include "pkg/gui/common/dialogs.h"
#include "pkg/gui/common/main_screen.h"
#include "pkg/gui/common/screen.h"
#include "pkg/gui/common/sign_in_options.h"
#include "pkg/gui/common/ui.h"
#include "pkg/observability/logger.h"

class QApplication;
class QLabel;
class QMainWindow;
class QPushButton;
class QTabWidget;
class QWidget;

namespace orvane::upgrade {
struct VersionInfo;
struct Settings;
}
namespace orvane::gui::auth {
class AuthManager;
}

namespace orvane::gui {

class ChatTerminal;      // assistant_terminal.h
struct AssistantHost;    // assistant_host.h
class JobsController;    // jobs_controller.h
class ProfilingManager;  // profiling.h
class MainWindow;        // main_window.h
class Shell;             // shell.h
class Tray;              // tray.h
class LoginController;   // login_controller.h
class WindowAssistant;   // window_assistant.h
class GUI;

// Seams for tests and embedders; the defaults are what the `gui` command uses.
struct GUIOptions {
  // Empty: real dialogs over the main window.
  std::shared_ptr<Dialogs> dialogs;
  // Empty: notifications through the tray icon.
  std::shared_ptr<Notifier> notifier;
  // Empty: the desktop logger (stdout and "migrations.log").
  std::optional<observability::Logger> logger;
  // How the executor builds the two sides of a transfer, and its intervals.
  executor::ComponentFactory components;
  executor::EngineTiming timing;
  // Empty: NewChatTerminal. A maker that returns nullptr runs without one.
  std::function<std::shared_ptr<ChatTerminal>(const AssistantHost&)> chat_terminal;
  // Empty: the process-wide sign-in manager made on first use.
  std::shared_ptr<auth::AuthManager> auth_manager;
  // Show the tabbed main screen at once instead of checking the sign-in.
  bool skip_sign_in = false;
  // The browser, the single sign-on settings and the time limits of sign-in.
  SignInOptions sign_in;
  // Adjusts the upgrader's settings after the shared defaults (tests: the
  // fake release server and its CA file, the executable to replace).
  std::function<void(upgrade::Settings&)> upgrade_settings;
  // Set up the tray where the platform has one.
  bool system_tray = true;
  // The clock of new jobs and of the identifiers of new records.
  const base::Clock* clock = nullptr;
  // Runs fn once on the UI thread after the delay. Empty: a toolkit timer.
  // Tests fire it themselves to see the coalescing of progress updates.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> ui_timer;
  // How long quitting waits for the running jobs to stop (see quit).
  std::chrono::milliseconds quit_stop_limit{std::chrono::seconds(15)};
};

class GUI {
 public:
  // Use NewGUI.
  GUI(const std::string& title, float width, float height, GUIOptions options);
  ~GUI();
  GUI(const GUI&) = delete;
  GUI& operator=(const GUI&) = delete;

  // Shows the main window and runs the event loop on the calling thread
  // until the application quits.
  void Run();
  // Bounds the window's size by its screen's available area; Run does it
  // before the first show.
  void fitWindowToScreen();
  // The window's minimum: what its content needs for every tab to stay
  // usable (from the contents' size hints), never more than the screen's
  // available area. Set with each new content; the window grows to it.
  void applyWindowMinimum();
  // `size` bounded by a screen's available area given in device-independent
  // units at a scale of `dpr`. At a fractional scale the toolkit rounds that
  // area to whole units, which can come to a pixel more than the screen has;
  // the bound then keeps a unit less.
  static QSize boundedByScreen(QSize size, QSize available, double dpr);

  // ---- Shell ----
  // The main screen's requests: its tab set, the rebuild of a tab.
  MainScreenRequests& mainScreen() { return *mainScreen_; }
  // The tabbed main screen and its views (tests reach the views through it).
  Shell& shell() { return *shell_; }
  void refreshCurrentTab();
  // The window's content (the login screen or the tabbed main screen); the
  // earlier content is deleted once the current UI step is over.
  void setContent(QWidget* content);
  // Whether the close intercept is installed (with the main screen). Closing
  // then hides the window while a tray icon can show it again; without one,
  // closing quits (after a question while jobs run).
  bool closeHides() const { return closeIntercept_; }
  // Ends the event loop (Run returns) every time: the tray's Quit, and the
  // close of a window that cannot be hidden. Running jobs are stopped first:
  // the window hides, every transfer is cancelled (a multipart upload is
  // then aborted, so that none of its parts stay in the bucket) and waited
  // for, at most quit_stop_limit (15 s: room for the 10 s that the abort of
  // a cancelled upload may take), and each job's end is logged. The caller
  // finishes the pending saves before the process ends.
  void quit();
  bool quitting() const { return quitting_; }
  // Jobs whose transfer is under way ("InProgress") or waiting ("Paused"):
  // quitting ends them. A close that would quit asks first while there are
  // any: "N jobs are running; quit and stop them?" (one: "1 job is running; quit and stop it?").
  int runningJobs() const;

  // ---- Jobs ----
  // The job table, the executor, the counters and the actions on the jobs;
  // the shell's Dashboard and Migrations tabs show them.
  JobsController& jobsController() { return *jobs_; }

  // ---- Tray (shell/tray.h; the actions of its items in tray_actions.cpp) ----
  // The tray icon and its menu, and the window's desktop notifications.
  Tray& tray() { return *tray_; }
  void pauseAllJobs();
  void resumeAllJobs();
  void showSummaryNotification();
  // Shows the main window (and brings it to the front).
  void showWindow();
  // Shows the window and selects a tab when the tab set exists.
  void showWindowAtTab(int index);

  // ---- Configuration store (config_store.cpp) ----
  base::Status loadConfig();
  // How a save treats a record that both the window and a change made to the
  // file outside it meanwhile touched: ask the user, or keep one side.
  enum class OnConflict { kAsk, kKeepMine, kKeepTheirs };
  // Queues a copy of the lists and saves it on a task of its own. A file
  // changed outside the window since it was read is read again and the
  // window's change applied to it (the lists then show the result); where
  // both touched one record, the user is asked.
  base::Status saveConfig(OnConflict on_conflict = OnConflict::kAsk);
  base::Status saveConfigSync();
  // Reads the file again when it changed outside the window (on a task;
  // the window calls it when it becomes active), and shows what it holds
  // unless a change of the window's is being saved (that save merges).
  void checkConfigFile();
  // The credential key and fields of a document: decrypt for loading (never
  // makes a key), encrypt for saving (makes one when none exists).
  base::Status encryptConfig(config::ConfigData& doc);
  base::Status decryptConfig(config::ConfigData& doc);
  // The file exists but failed to load at start: saves leave it alone.
  bool configLoadFailed() const { return configLoadFailed_; }
  // Other writers of the file (the sign-in's tokens), under configFileMu():
  // they read `read` and wrote `written`. A write over the file as the
  // window knew it keeps it known; over a change from outside, the next
  // list save still reads that change.
  void configFileWritten(const std::optional<std::string>& read, const std::string& written);
  // On the UI thread, after the save of change `generation` failed: unless a
  // later change is being saved (its own outcome counts), the lists go back
  // to what the file holds, the tabs that show them are rebuilt, and the
  // user is told why.
  void onSaveFailed(std::uint64_t generation, const base::Error& why);

  // ---- Sign-in (login/login_controller.h) ----
  // The start-up check, the login screen, the password change and logout.
  LoginController& login() { return *login_; }

  // ---- Assistant ----
  // What the assistant is told of the window and the actions it carries out
  // in it (tests reach them through it); the terminal is given its host.
  WindowAssistant& assistant() { return *assistant_; }

  // ---- Shared services ----
  Dialogs& dialogs() { return *dialogs_; }
  const base::Clock& clock() const { return *clock_; }
  const GUIOptions& options() const { return options_; }
  // Runs fn on a background task owned by the window (joined at the end).
  void startTask(std::function<void()> fn);
  // Waits for every task started so far (tests; the end of the process).
  void waitForTasks();
  // Waits for the configuration saves under way.
  void waitForSaves();
  // Runs fn on the UI thread unless the window is gone by then.
  void runOnUi(std::function<void()> fn);

  // ---- Fields ----
  QApplication* app = nullptr;
  QMainWindow* window = nullptr;
  observability::Logger logger;
  base::Context ctx;
  base::CancelFunc cancel;
  Screen currentScreen = ScreenDashboard;
  QPointer<QTabWidget> tabs;
  std::vector<core::DataSourceConfig> sources;
  std::vector<core::DestinationConfig> destinations;
  std::vector<core::ScheduleConfig> schedules;
  std::mutex configMu;
  std::unique_ptr<ProfilingManager> profiler;
  std::shared_ptr<ChatTerminal> chatTerminal;

 private:
  struct PendingSave {
    ConfigLists lists;
    // What the lists were made from: the file as the window last knew it.
    ConfigLists base;
    std::uint64_t generation = 0;  // which saveConfig made it
    OnConflict on_conflict = OnConflict::kAsk;
  };
  // What a save found that only the user can settle; nothing was written.
  enum class Held { kNo, kConflict, kLooksEncrypted };
  // The save itself; `written` names the change it wrote or failed to write
  // (0: a later save had taken the lists already).
  base::Status saveConfigSync(std::uint64_t& written);
  base::Status saveConfigSync(std::uint64_t& written, Held& held, std::vector<std::string>& what);
  ConfigLists currentLists() const { return {sources, destinations, schedules}; }
  // On the UI thread: shows `lists` (the file's, or a merge written to it)
  // and makes them the base of the next change.
  void adoptLists(const ConfigLists& lists);
  // The lists of the file as it is now, plain; `text` is its bytes (none:
  // no file). Called under configFileMu.
  base::Result<ConfigLists> readFileLists(const std::string& path, std::optional<std::string>& text,
                                          std::optional<config::ConfigData>* doc = nullptr);
  // Asks whether values of a file marked plain that look encrypted are
  // the secrets themselves; until the answer is yes, saves leave the file.
  void askEncryptAsTheyStand(const std::vector<std::string>& fields, std::uint64_t generation);
  void askConflict(const std::vector<std::string>& records, std::uint64_t generation);
  // Pause or resume every job in one state, then notify with the count.
  struct AllJobsStep {
    models::MigrationState from;
    base::Status (models::MigrationJob::*op)();
    const char* someTitle;
    const char* someText;  // a format with the count
    const char* noneTitle;
    const char* noneText;
  };
  void changeAllJobs(const AllJobsStep& step);
  std::unique_ptr<MainScreenRequests> mainScreen_;
  // The tabbed main screen; made before the sign-in check, ended after the
  // window's widgets, whose buttons call its views.
  std::unique_ptr<Shell> shell_;
  // The jobs and their executor; ended after the shell.
  std::unique_ptr<JobsController> jobs_;
  // What the terminal is given of the window; made before it, ended after.
  std::unique_ptr<WindowAssistant> assistant_;
  friend class MainWindow;
  friend class Shell;
  bool quitting_ = false;

  GUIOptions options_;
  const base::Clock* clock_;
  std::unique_ptr<QApplication> ownedApp_;
  std::shared_ptr<Dialogs> dialogs_;
  // Made with the window; its icon is installed with setupSystemTray.
  std::unique_ptr<Tray> tray_;
  // Made before the sign-in check, ended with the shell.
  std::unique_ptr<LoginController> login_;
  bool closeIntercept_ = false;
  std::optional<PendingSave> pendingSave_;  // under configMu
  // The lists as the file holds them (loaded, last written or read again),
  // under configMu.
  ConfigLists savedLists_;
  // What the window's lists were made from (the base of the next change),
  // under configMu.
  ConfigLists uiBase_;
  // The file's bytes as this process last read or wrote them (none: no
  // file), under configFileMu(): other bytes mean a change from outside.
  std::optional<std::string> knownText_;
  // The file is marked plain but holds values that look encrypted, and the
  // user has not said they are secrets: saves leave it as it is.
  std::atomic<bool> plainHold_ = false;
  // The bytes of the last file the focus check could not read, under
  // configFileMu(): told once.
  std::optional<std::string> unreadableText_;
  std::uint64_t saveGeneration_ = 0;  // the last change handed to a save (UI thread)
  // A file that exists but failed to load is never overwritten by list saves:
  // the empty lists in memory would replace everything it holds.
  bool configLoadFailed_ = false;

  // Background tasks: saves, checks, sign-in waits.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasksMu_;
  std::list<Task> tasks_;
  std::mutex savesMu_;
  std::condition_variable savesCv_;
  int savesRunning_ = 0;
  // The context of runOnUi: deleted first, so that nothing queued runs on a
  // window that is being torn down.
  std::unique_ptr<QObject> uiContext_;
  // Posts to the UI thread from threads the window does not own (the jobs'
  // transfer tasks, which may outlive it): once the window is going, posts
  // are dropped.
  struct UiPoster {
    std::mutex mu;
    QObject* context = nullptr;
    void Post(std::function<void()> fn);
    void Close();
  };
  std::shared_ptr<UiPoster> poster_ = std::make_shared<UiPoster>();
  void startUiTimer(std::chrono::milliseconds delay, std::function<void()> fn);
};

// Creates the desktop application: the toolkit application with the
// identifier "com.orvane.sync" and the dark theme, the main window at the
// given size (1200 by 800 unless both are above 0), the logger, the executor,
// the configuration, the assistant, the sign-in check, the tray, the icon and
// profiling. The flag is not read.
std::unique_ptr<GUI> NewGUI(const std::string& title, bool flag, float width, float height);
std::unique_ptr<GUI> NewGUI(const std::string& title, bool flag, float width, float height, GUIOptions options);

inline constexpr char kAppID[] = "com.orvane.sync";

// The kind of this build as the Settings tab shows it: "Release" or "Debug",
// with the sanitizer it was built with, if any.
std::string BuildKind();

}  // namespace orvane::gui

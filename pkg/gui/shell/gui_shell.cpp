// The application object's start-up and end, quitting and the window's size
// rules.
#include <algorithm>

#include <QApplication>

#include <cmath>
#include <QScreen>
#include <QCloseEvent>
#include <QEvent>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <fmt/format.h>

#include "pkg/base/duration.h"
#include "pkg/gui/assistant/assistant_terminal.h"
#include "pkg/gui/assistant/window_assistant.h"
#include "pkg/gui/common/config_store.h"
#include "pkg/gui/common/gui.h"
#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/common/theme.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/gui/login/login_controller.h"
#include "pkg/gui/shell/main_window.h"
#include "pkg/gui/shell/profiling.h"
#include "pkg/gui/shell/shell.h"
#include "pkg/gui/shell/tray.h"

namespace orvane::gui {

using models::MigrationState;

namespace {

// The desktop logger, else the process-wide one with `problem` saying why
// the file could not be had (a link or a pipe in its place is refused).
observability::Logger DesktopLogger(std::optional<std::string>& problem) {
  auto dir = getLogsDir();
  if (!dir) {
    problem = dir.error().message();
    return observability::GetLogger();
  }
  auto logger = observability::NewFileLogger(observability::DesktopLogConfig(), *dir + "/migrations.log");
  if (!logger) {
    problem = logger.error().message();
    return observability::GetLogger();
  }
  return *logger;
}

// The toolkit application needs arguments that outlive it.
int g_argc = 1;
char g_arg0[] = "orvane-sync";
char* g_argv[] = {g_arg0, nullptr};

}  // namespace

GUI::GUI(const std::string& title, float width, float height, GUIOptions options)
    : logger(observability::GetLogger()), ctx(base::Context::Background()), options_(std::move(options)) {
  mainScreen_ = std::make_unique<MainScreenRequests>();
  clock_ = options_.clock ? options_.clock : &base::SystemClock();
  uiContext_ = std::make_unique<QObject>();
  poster_->context = uiContext_.get();

  // 1. The toolkit application and its theme.
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    app = existing;
  } else {
    ownedApp_ = std::make_unique<QApplication>(g_argc, g_argv);
    app = ownedApp_.get();
  }
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kAppID));
  QCoreApplication::setOrganizationDomain(QStringLiteral("orvane.com"));
  QCoreApplication::setApplicationName(QStringLiteral("orvane-sync"));
  // The window decides when the application ends (the tray keeps it alive).
  QApplication::setQuitOnLastWindowClosed(false);
  ApplyTheme(*app, customDarkTheme());

  // 2. The main window, not shown yet.
  window = new MainWindow(*this);
  window->setWindowTitle(Q(title));
  if (width > 0 && height > 0) {
    window->resize(static_cast<int>(width), static_cast<int>(height));
  } else {
    window->resize(1200, 800);
  }
  dialogs_ = options_.dialogs ? options_.dialogs : NewQtDialogs(window);
  tray_ = std::make_unique<Tray>(logger, options_.notifier, options_.system_tray,
                                 TrayActions{
                                     .showWindow = [this] { showWindow(); },
                                     .showWindowAtTab = [this](int index) { showWindowAtTab(index); },
                                     .showNewJobDialog = [this] { jobs_->showNewJobDialog(); },
                                     .pauseAllJobs = [this] { pauseAllJobs(); },
                                     .resumeAllJobs = [this] { resumeAllJobs(); },
                                     .showSummaryNotification = [this] { showSummaryNotification(); },
                                     .quit = [this] { quit(); },
                                 });

  // 3. The desktop logger.
  std::optional<std::string> logProblem;
  logger = options_.logger ? *options_.logger : DesktopLogger(logProblem);
  if (logProblem) logger.Error("Failed to open the log file: " + *logProblem + "; logging to standard output only");

  // 4. The window's context, never cancelled.
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());

  // 5. The executor.
  executor::EngineTiming timing = options_.timing;
  // The window's log shows a large upload moving: its progress callback
  // writes nothing, unlike the daemon's.
  if (!timing.large_item_log) timing.large_item_log = std::chrono::seconds(5);
  // Its transfers' reports reach the UI thread through the poster, which
  // drops them once the window is going.
  JobPosting posting{[poster = std::weak_ptr<UiPoster>(poster_)](std::function<void()> fn) {
                       if (auto p = poster.lock()) p->Post(std::move(fn));
                     },
                     [this](std::chrono::milliseconds delay, std::function<void()> fn) {
                       startUiTimer(delay, std::move(fn));
                     }};
  jobs_ = std::make_unique<JobsController>(ViewServices{logger, dialogs(), clock()}, JobRecords{sources, destinations},
                                           std::move(posting), ctx,
                                           std::make_unique<executor::Executor>(logger, timing, options_.components));

  // 6, 7. Profiling (the job table and the counters came with the jobs).
  profiler = NewProfilingManager();

  // 8. The configuration.
  std::optional<std::string> loadFailure;
  if (auto st = loadConfig(); !st) {
    logger.Error("Failed to load config: " + st.error().message());
    loadFailure = st.error().message();
  }

  // Coming back to the window reads the file again if another program
  // changed it meanwhile.
  QObject::connect(app, &QGuiApplication::applicationStateChanged, uiContext_.get(), [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) checkConfigFile();
  });

  // 9. The assistant terminal.
  assistant_ = NewWindowAssistant(*this);
  const AssistantHost host = assistant_->host();
  chatTerminal = options_.chat_terminal ? options_.chat_terminal(host) : NewChatTerminal(host);

  // 10. The sign-in check shows the login screen or the main screen.
  shell_ = std::make_unique<Shell>(*this);
  login_ = std::make_unique<LoginController>(
      ViewServices{logger, dialogs(), clock()},
      TaskServices{[this](std::function<void()> fn) { startTask(std::move(fn)); },
                   [this](std::function<void()> fn) { runOnUi(std::move(fn)); }},
      SignInWindow{[this](QWidget* content) { setContent(content); }, mainScreen(),
                   [this] { return NewGUITokenStorage(*this); }},
      options_.sign_in, options_.auth_manager);
  if (options_.skip_sign_in) {
    shell_->setupTabbedUI();
  } else {
    login_->checkAuthOnStartup();
  }

  // 11. The tray.
  tray_->setupSystemTray();

  // 12. The window icon; on any failure the toolkit's default stays.
  if (auto path = getSystemTrayIcon(64)) {
    QIcon icon(Q(*path));
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) window->setWindowIcon(icon);
  }

  // 13. Profiling.
  if (auto st = profiler->Start(); !st) {
    logger.Error("Failed to start profiler: " + st.error().message());
  }
  // 14. The close hook is MainWindow::closeEvent → quit.

  // A configuration that failed to load is said once, over the window, so
  // that nobody edits lists that cannot be saved without knowing it.
  if (logProblem) {
    runOnUi([this, why = *logProblem] {
      dialogs().ShowError(fmt::format(
          "The log file could not be opened: {}\n\nThe window goes on; its log is written to standard output only.", why));
    });
  }
  if (loadFailure) {
    runOnUi([this, why = *loadFailure] {
      dialogs().ShowError(fmt::format(
          "The configuration could not be loaded: {}\n\nChanges will not be saved until the file can be read.", why));
    });
  }
}

GUI::~GUI() {
  waitForTasks();
  // Nothing the tasks queued for the UI thread may run on a window being torn
  // down: the calls go with their context, and transfers still running post
  // nothing more.
  poster_->Close();
  uiContext_.reset();
  tray_.reset();
  chatTerminal.reset();
  delete window;
  window = nullptr;
  shell_.reset();
  login_.reset();
  // Transfers still running keep their job records; the executor waits.
  jobs_.reset();
}

std::unique_ptr<GUI> NewGUI(const std::string& title, bool flag, float width, float height) {
  return NewGUI(title, flag, width, height, GUIOptions{});
}

std::unique_ptr<GUI> NewGUI(const std::string& title, bool /*flag*/, float width, float height, GUIOptions options) {
  return std::make_unique<GUI>(title, width, height, std::move(options));
}

void GUI::Run() {
  fitWindowToScreen();
  window->show();
  QApplication::exec();
}

QSize GUI::boundedByScreen(QSize size, QSize available, double dpr) {
  auto units = [dpr](int n) {
    const double px = n * dpr;
    return std::abs(px - std::round(px)) < 1e-6 ? n : n - 1;
  };
  return size.boundedTo(QSize(units(available.width()), units(available.height())));
}

namespace {

const QScreen* WindowScreen(const QWidget* window) {
  return window->screen() ? window->screen() : QGuiApplication::primaryScreen();
}

}  // namespace

void GUI::fitWindowToScreen() {
  // Never larger than the screen can show: with large fonts or a high DPI
  // the requested size in device-independent units can exceed it, and
  // whatever lies beyond the edge (a card, the assistant's button) is lost.
  const QScreen* screen = WindowScreen(window);
  if (!screen) return;
  applyWindowMinimum();
  const QSize fitted =
      boundedByScreen(window->size(), screen->availableGeometry().size(), screen->devicePixelRatio())
          .expandedTo(window->minimumSize());
  if (fitted != window->size()) window->resize(fitted);
}

void GUI::applyWindowMinimum() {
  const QScreen* screen = WindowScreen(window);
  // The whole tab strip too: at the minimum every title is shown whole, none
  // hides behind the strip's scroll arrows.
  if (tabs) tabs->setMinimumWidth(PolishedSizeHint(tabs->tabBar()).width());
  QSize need = window->minimumSizeHint();
  if (screen) need = boundedByScreen(need, screen->availableGeometry().size(), screen->devicePixelRatio());
  window->setMinimumSize(need);
  if (const QSize grown = window->size().expandedTo(need); grown != window->size()) window->resize(grown);
}

void GUI::quit() {
  if (quitting_) return;
  quitting_ = true;
  if (window) window->hide();
  if (auto st = profiler->Stop(); !st) {
    logger.Error("Failed to stop profiler: " + st.error().message());
  }
  // exit ends the event loop outright; quit would first ask every window to
  // close, and a window that refuses keeps the loop running.
  if (jobs_->executor->Running() == 0) {
    QCoreApplication::exit(0);
    return;
  }
  // Transfers under way are stopped first: cancelled, so that each aborts
  // its multipart upload (whose parts the store would otherwise keep, and
  // bill), and waited for within a limit of their own; then each job's end
  // is logged.
  std::vector<std::shared_ptr<models::MigrationJob>> stopping;
  for (const auto& [id, job] : jobs_->jobs) {
    const MigrationState state = job->State();
    if (state == MigrationState::InProgress || state == MigrationState::Paused) stopping.push_back(job);
  }
  logger.Info(fmt::format("Quitting: stopping {} running job{}", stopping.size(), stopping.size() == 1 ? "" : "s"));
  cancel();
  startTask([this, stopping = std::move(stopping), limit = options_.quit_stop_limit] {
    auto [within, release] = base::WithTimeout(base::Context::Background(), limit);
    const bool all = jobs_->executor->Wait(within);
    release();
    runOnUi([this, stopping, all, limit] {
      for (const auto& job : stopping) {
        const models::MigrationJobData d = job->Snapshot();
        const observability::Logger log = logger.WithJobID(d.ID);
        if (d.State == MigrationState::InProgress || d.State == MigrationState::Paused) {
          log.Warn(fmt::format("Migration job still running at quit: {}", d.Name));
        } else {
          log.Info(fmt::format("Migration job stopped at quit: {}", d.Name),
                   {observability::String("state", models::String(d.State)),
                    observability::String("error", d.ErrorMessage.value_or(""))});
        }
      }
      if (all) {
        logger.Info("Every running job has stopped; quitting");
      } else {
        logger.Warn(fmt::format("Quitting while jobs still run: they did not stop within {}",
                                base::FormatDuration(limit)));
      }
      QCoreApplication::exit(0);
    });
  });
}

int GUI::runningJobs() const { return jobs_->runningJobs(); }

}  // namespace orvane::gui

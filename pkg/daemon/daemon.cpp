/*
 * Runs the scheduling daemon. It loads the configuration, turns each enabled and valid schedule
 * into a cron entry, and on each firing starts a migration job on a task of its own. Run waits for
 * a stop signal, a hangup or the caller's context: a hangup reloads and rebuilds all entries, and
 * the other two go through shutdown. The configuration is an immutable shared snapshot under
 * configMu_, running jobs sit in jobs_ under jobsMu_, and wg_ counts job tasks so shutdown can
 * wait for them up to a timeout.
 */
#include "pkg/daemon/daemon.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <tuple>

#include "pkg/base/duration.h"
#include "pkg/base/io.h"
#include "pkg/base/timefmt.h"
#include "pkg/platform/paths/paths.h"
#include "pkg/platform/signals/signals.h"

namespace orvane::daemon {

namespace signals = platform::signals;
using base::Err;
using base::Errorf;

base::Result<std::unique_ptr<Daemon>> New(Config cfg, Seams seams) {
  // Each seam that is set replaces the real logs directory, logger, loader, clock or job runner;
  // each unset one falls back to the real one.
  auto dir = seams.logs_dir ? seams.logs_dir() : config::GetLogsDir();
  if (!dir) return Err(base::Wrapf(dir.error(), "failed to get logs directory"));
  if (auto st = platform::paths::MakeDirs(*dir, 0755); !st)
    return Err(base::Wrapf(st.error(), "failed to create log directory"));
  std::optional<observability::Logger> logger = seams.logger;
  std::optional<base::Error> file_problem;
  if (!logger) {
    observability::LogConfig lc;
    lc.LevelName = "info";
    // Only in daemon mode does the log go to daemon.log in that directory. The directory is
    // created either way.
    auto made = cfg.Daemon ? observability::NewFileLogger(lc, *dir + "/daemon.log") : observability::NewLogger(lc);
    if (!made && cfg.Daemon) {
      // A log file that cannot be opened (a link or a pipe in its place)
      // must not stop the schedules: standard output still takes the log.
      file_problem = made.error();
      made = observability::NewLogger(lc);
    }
    if (!made) return Err(base::Wrapf(made.error(), "failed to initialize logger"));
    logger = *made;
  }
  // Reported only once the fallback logger exists, so the reason reaches the log that is actually
  // in use.
  if (file_problem) {
    logger->Error(fmt::format("failed to open log file: {}; logging to standard output only",
                              file_problem->message()));
  }
  return std::unique_ptr<Daemon>(new Daemon(cfg, *logger, std::move(seams)));
}

Daemon::Daemon(Config cfg, observability::Logger logger, Seams seams)
    : cfg_(cfg),
      logger_(std::move(logger)),
      seams_(std::move(seams)),
      // The daemon's own context, never the one Run is given.
      ctx_(base::Context::Background()) {
  // Replaced by a cancellable child of Background. cancel_ is what shutdown and the destructor
  // fire to stop running jobs.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  // Without a run_job seam, the daemon builds its own executor, and the runner lambda captures
  // executor_ by copy.
  if (!seams_.run_job) {
    executor_ = executor::NewExecutor(logger_);  // 16 file workers, our logger
    seams_.run_job = [ex = executor_](const base::Context& c, const std::shared_ptr<models::MigrationJob>& job,
                                      const core::DataSourceConfig& src, const core::DestinationConfig& dst,
                                      const executor::UpdateCallback& cb) { return ex->Run(c, job, src, dst, cb); };
  }
  cron_ = std::make_unique<platform::cron::Scheduler>(seams_.clock ? *seams_.clock : platform::cron::SystemClock());
  // Empty until Run loads a file, so lookups made before that find nothing.
  configData_ = std::make_shared<const config::ConfigData>();
}

Daemon::~Daemon() {
  // Stops the scheduler first so no firing can start a job after cancel_, then waits for the tasks
  // still running.
  cron_->Stop();
  cancel_();
  tasks_.Wait();
}

std::size_t Daemon::RunningJobs() const {
  std::shared_lock lk(jobsMu_);
  return jobs_.size();
}

base::Status Daemon::Run(const base::Context& ctx) {
  startTime_ = base::SystemClock().Now();
  logger_.Info("orvane-sync daemon starting...");
  // A failed first load ends Run before any schedule or signal handler is set up.
  if (auto st = loadConfig(); !st) return Err(base::Wrapf(st.error(), "failed to load configuration"));
  setupSchedules();
  cron_->Start();
  logger_.Info("scheduler started");
  logActiveSchedules();

  // Until here the signals keep their default action.
  base::Channel<signals::Signal> stop(1);
  base::Channel<signals::Signal> hangup(1);
  // Each channel holds one pending signal. A failed Notify is only logged, and the loop then waits
  // on the context and the other channel.
  auto stop_sub = signals::Notify(stop, {signals::Signal::Interrupt, signals::Signal::Terminate});
  auto hup_sub = signals::Notify(hangup, {signals::Signal::Hangup});
  if (!stop_sub) logger_.Error(fmt::format("failed to install signal handlers: {}", stop_sub.error().message()));
  if (!hup_sub) logger_.Error(fmt::format("failed to install signal handlers: {}", hup_sub.error().message()));
  if (seams_.on_signals_installed) seams_.on_signals_installed();

  for (;;) {
    std::optional<signals::Signal> got_stop, got_hup;
    auto which = base::Select(ctx, {base::OnRecv(stop, [&](std::optional<signals::Signal> s) { got_stop = s; }),
                                    base::OnRecv(hangup, [&](std::optional<signals::Signal> s) { got_hup = s; })});
    // Select gives no value when ctx is done, so a caller cancelling ctx gets the same shutdown as
    // SIGTERM.
    if (!which) {
      logger_.Info("context cancelled, initiating shutdown");
      return shutdown();
    }
    if (got_stop) {
      logger_.Info(fmt::format("received signal {}, initiating shutdown", signals::Name(*got_stop)));
      return shutdown();
    }
    if (got_hup) {
      logger_.Info("received SIGHUP, reloading configuration...");
      // ReloadConfig has already removed every entry before loading, so a failed reload leaves no
      // schedules running.
      if (auto st = ReloadConfig(); !st)
        logger_.Error(fmt::format("failed to reload configuration: {}; no schedule runs until the file loads",
                                  st.error().message()));
    }
  }
}

base::Status Daemon::loadConfig() {
  // The exclusive lock makes the pointer swap atomic for lookups; readers that already copied the
  // old pointer keep the old snapshot.
  std::unique_lock lk(configMu_);
  auto doc = seams_.load_config ? seams_.load_config() : config::LoadConfig();
  if (!doc) return Err(doc.error());
  configData_ = std::make_shared<const config::ConfigData>(std::move(*doc));
  logger_.Info(fmt::format("loaded configuration: {} sources, {} destinations, {} schedules",
                           configData_->Sources.size(), configData_->Destinations.size(),
                           configData_->Schedules.size()));
  std::vector<std::string> warnings;
  // The warnings seam wins when it is set. With a load_config seam but no warnings seam, no
  // warnings are computed.
  if (seams_.load_warnings) {
    warnings = seams_.load_warnings(*configData_);
  } else if (!seams_.load_config) {
    warnings = config::LoadWarnings(*configData_);
  }
  for (const auto& w : warnings) logger_.Warn(w);
  return {};
}

void Daemon::setupSchedules() {
  std::shared_ptr<const config::ConfigData> doc;
  {
    // Copies the pointer under the lock and walks that snapshot, so a concurrent reload cannot
    // free the schedules being read.
    std::shared_lock lk(configMu_);
    doc = configData_;
  }
  // One pass over the lists, one over the schedules and one batch for the
  // scheduler: a reload of thousands of schedules costs in proportion.
  Known known;
  for (const auto& src : doc->Sources) known.sources.insert(src.ID);
  for (const auto& dst : doc->Destinations) known.destinations.insert(dst.ID);

  // Each schedule's outcome, told in list order once the scheduler has taken
  // the batch.
  struct Outcome {
    const core::ScheduleConfig* schedule;
    // kAdd with an error marks a cron text that failed to parse. kAdd without one waits for the
    // scheduler's result at batch_index.
    enum { kDisabled, kInvalid, kAdd } what;
    std::optional<base::Error> error;
    std::size_t batch_index = 0;
  };
  std::vector<Outcome> outcomes;
  outcomes.reserve(doc->Schedules.size());
  std::vector<platform::cron::Scheduler::NewEntry> batch;
  for (const core::ScheduleConfig& s : doc->Schedules) {
    if (!s.Enabled) {
      outcomes.push_back({&s, Outcome::kDisabled, std::nullopt});
      continue;
    }
    if (auto st = validateSchedule(s, known); !st) {
      outcomes.push_back({&s, Outcome::kInvalid, st.error()});
      continue;
    }
    auto parsed = platform::cron::Parse(s.CronExpression);
    if (!parsed) {
      outcomes.push_back({&s, Outcome::kAdd, parsed.error()});
      continue;
    }
    outcomes.push_back({&s, Outcome::kAdd, std::nullopt, batch.size()});
    // Captures the schedule by copy, because the next reload may replace doc while this entry can
    // still fire.
    batch.push_back({std::move(*parsed), [this, s] { executeSchedule(s); }});
  }
  // added holds one result per batch entry, in batch order, which is what batch_index refers to.
  auto added = cron_->AddSchedules(std::move(batch));

  int failed = 0;
  for (Outcome& o : outcomes) {
    const core::ScheduleConfig& s = *o.schedule;
    if (o.what == Outcome::kDisabled) {
      logger_.Info(fmt::format("schedule '{}' is disabled, skipping", s.Name));
      continue;
    }
    if (o.what == Outcome::kInvalid) {
      logger_.Error(fmt::format("schedule '{}' validation failed: {}", s.Name, o.error->message()));
      ++failed;
      continue;
    }
    // A parse error found earlier takes precedence; only entries that reached the batch consult
    // added.
    if (!o.error && !added[o.batch_index]) o.error = added[o.batch_index].error();
    if (o.error) {
      logger_.Error(
          fmt::format("failed to add schedule '{}' with cron '{}': {}", s.Name, s.CronExpression, o.error->message()));
      ++failed;
      continue;
    }
    logger_.Info(fmt::format("scheduled '{}' with cron '{}'", s.Name, s.CronExpression));
  }
  // Disabled schedules are not counted; invalid, unparsable and rejected ones are.
  if (failed > 0) logger_.Warn(fmt::format("{} schedule(s) failed validation and were skipped", failed));
}

// Checks run cheapest first; the ID checks use the sets built once per setupSchedules. For
// example, a schedule naming a source "src-9" that no source has is rejected here and never
// reaches the scheduler. An empty Mode passes.
base::Status Daemon::validateSchedule(const core::ScheduleConfig& s, const Known& known) const {
  if (s.Name.empty()) return Err("schedule name is required");
  if (s.CronExpression.empty()) return Err("cron expression is required");
  if (s.SourceID.empty()) return Err("source ID is required");
  if (s.DestinationID.empty()) return Err("destination ID is required");
  if (!s.Mode.empty() && s.Mode != "initial" && s.Mode != "incremental")
    return Err(Errorf("invalid mode '{}' (must be 'initial' or 'incremental')", s.Mode));
  if (!known.sources.contains(s.SourceID)) return Err(Errorf("source '{}' not found", s.SourceID));
  if (!known.destinations.contains(s.DestinationID)) return Err(Errorf("destination '{}' not found", s.DestinationID));
  return {};
}

void Daemon::logActiveSchedules() const {
  auto entries = cron_->Entries();
  if (entries.empty()) {
    logger_.Info("no active schedules configured");
    return;
  }
  logger_.Info(fmt::format("{} active schedule(s):", entries.size()));
  for (const auto& e : entries) {
    // Entries without a next time are counted but not listed; times are shown in the local zone.
    if (e.Next) logger_.Info(fmt::format("  next run: {}", base::FormatRFC3339(base::ToLocal(*e.Next))));
  }
}

// Returns a copy, so the caller keeps the record after the lock is released and across reloads.
std::optional<core::DataSourceConfig> Daemon::getSourceByID(const std::string& id) const {
  std::shared_lock lk(configMu_);
  for (const auto& s : configData_->Sources) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

std::optional<core::DestinationConfig> Daemon::getDestinationByID(const std::string& id) const {
  std::shared_lock lk(configMu_);
  for (const auto& d : configData_->Destinations) {
    if (d.ID == id) return d;
  }
  return std::nullopt;
}

void Daemon::forgetJob(const std::string& id) {
  std::unique_lock lk(jobsMu_);
  jobs_.erase(id);
}

void Daemon::executeSchedule(const core::ScheduleConfig& s) {
  // A firing runs on the scheduler's task; nothing may escape it.
  try {
    logger_.Info(fmt::format("executing scheduled migration: {}", s.Name));
    // The lookup happens at firing time, so a reload's edits apply. A source removed since the
    // entry was made logs an error and skips this firing.
    auto source = getSourceByID(s.SourceID);
    if (!source) {
      logger_.Error(fmt::format("source not found for schedule '{}': {}", s.Name, s.SourceID));
      return;
    }
    auto destination = getDestinationByID(s.DestinationID);
    if (!destination) {
      logger_.Error(fmt::format("destination not found for schedule '{}': {}", s.Name, s.DestinationID));
      return;
    }
    // Any Mode other than "incremental", empty included, runs as an initial migration.
    auto mode = s.Mode == "incremental" ? models::MigrationMode::IncrementalSync
                                        : models::MigrationMode::InitialMigration;
    auto job = models::NewMigrationJob(s.Name + " (scheduled)", mode, s.SourceID, s.DestinationID);
    {
      std::unique_lock lk(jobsMu_);
      // Registered before Start so RunningJobs counts it; a failed Start removes it again.
      jobs_[job->ID()] = job;
    }
    logger_.LogMigrationStart(job->ID(), job->Snapshot().Name);
    if (auto st = job->Start(); !st) {
      logger_.LogMigrationFailed(job->ID(), st.error());
      forgetJob(job->ID());
      return;
    }
    // Counted before the task is launched, so shutdown's wait cannot miss a job that is just
    // starting.
    wg_.Add(1);
    // The configs move into the task, which owns its copies for the whole run.
    tasks_.Go([this, job, src = std::move(*source), dst = std::move(*destination)]() mutable {
      jobTask(job, std::move(src), std::move(dst));
    });
  } catch (const std::exception& e) {
    logger_.Error(fmt::format("scheduled migration '{}' failed to start: {}", s.Name, e.what()));
  } catch (...) {
    logger_.Error(fmt::format("scheduled migration '{}' failed to start", s.Name));
  }
}

void Daemon::jobTask(const std::shared_ptr<models::MigrationJob>& job, core::DataSourceConfig source,
                     core::DestinationConfig destination) {
  const std::string id = job->ID();
  // Runs on every exit, exceptions included, so the job always leaves jobs_ and wg_ is released
  // once.
  base::ScopeExit done([&] {
    forgetJob(id);
    wg_.Done();
  });
  try {
    // The engine calls this from its tasks: it holds only what it shares.
    executor::UpdateCallback on_update = [logger = logger_, job] {
      auto snap = job->Snapshot();
      logger.LogProgress(snap.ID, snap.ProgressPercent, snap.BytesTransferred, snap.RowsTransferred);
    };
    // The run is over once this returns, not when the job turns "Failed" at
    // its first error while other items may still be uploading: every line
    // of the run comes before this task's, and the shutdown counts the job
    // as running until then.
    if (auto st = seams_.run_job(ctx_, job, source, destination, on_update); !st) {
      (void)job->Fail(st.error().message());
      // The job is marked failed before the failure is logged, so the log line matches the job's
      // state.
      logger_.LogMigrationFailed(id, st.error());
      return;
    }
    auto snap = job->Snapshot();
    // A run that returns success can still leave the job in another state. Its stored message, if
    // any, is then reported as the failure.
    if (snap.State == models::MigrationState::Completed) {
      logger_.LogMigrationComplete(id, snap.BytesTransferred, snap.RowsTransferred);
    } else {
      std::optional<base::Error> err;
      if (snap.ErrorMessage) err = base::Error(*snap.ErrorMessage);
      logger_.LogMigrationFailed(id, err);
    }
  } catch (const std::exception& e) {
    logger_.LogMigrationFailed(id, base::Error(e.what()));
  } catch (...) {
    logger_.LogMigrationFailed(id, base::Error("unexpected failure in the job task"));
  }
}

base::Status Daemon::ReloadConfig() {
  logger_.Info("reloading configuration...");
  // Entries go before the load, so a load that fails leaves the scheduler empty until a later
  // reload succeeds.
  cron_->RemoveAll();
  if (auto st = loadConfig(); !st) return st;
  setupSchedules();
  logActiveSchedules();
  logger_.Info("configuration reloaded");
  return {};
}

base::Status Daemon::shutdown() {
  logger_.Info("shutting down daemon...");
  cron_->Stop();
  logger_.Info("scheduler stopped");
  cancel_();
  // Waits on a fresh Background context with the timeout, because the daemon's own context is
  // already cancelled.
  auto [wait_ctx, release] = base::WithTimeout(base::Context::Background(), cfg_.ShutdownTimeout);
  bool all_done = wg_.Wait(wait_ctx);
  release();
  if (all_done) {
    logger_.Info("all jobs completed");
  } else {
    // Records that jobs outlived the timeout. The destructor's tasks_.Wait still waits for their
    // tasks.
    jobs_outlived_shutdown_ = true;
    logger_.Warn(fmt::format("shutdown timeout after {}, some jobs may not have completed",
                             base::FormatDuration(cfg_.ShutdownTimeout)));
  }
  logger_.Info("daemon shutdown complete");
  // Shutdown reports success even when the timeout expired.
  return {};
}

}  // namespace orvane::daemon

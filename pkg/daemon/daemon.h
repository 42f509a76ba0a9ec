// The scheduler daemon behind `serve`: loads the configuration, registers the
// enabled schedules with the cron scheduler and turns each firing into a
// migration job for the executor. A hang-up reloads the configuration; an
// interrupt or terminate shuts down in order, cancelling running jobs and
// waiting a bounded time for them. It never writes the configuration file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/models/migration_job.h"
#include "pkg/base/channel.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"
#include "pkg/config/config.h"
#include "pkg/core/records.h"
#include "pkg/executor/executor.h"
#include "pkg/observability/logger.h"
#include "pkg/platform/cron/scheduler.h"

namespace orvane::daemon {

struct Config {
  bool Daemon = false;  // also log to "daemon.log" in the logs folder
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(30);
};

// Runs a started job where it is called, the executor's Run: it returns
// once the run has returned (its workers stopped, their uploads ended), or
// at once with the error for which it refused the job.
using RunJobFunc = std::function<base::Status(const base::Context& ctx,
                                              const std::shared_ptr<models::MigrationJob>& job,
                                              const core::DataSourceConfig& source,
                                              const core::DestinationConfig& destination,
                                              const executor::UpdateCallback& on_update)>;

// What tests put in place of the outside world. Empty members take the real
// thing.
struct Seams {
  std::function<base::Result<config::ConfigData>()> load_config;
  // What to warn about beside a loaded document (config::LoadWarnings when
  // both seams are empty; nothing when only load_config is set).
  std::function<std::vector<std::string>(const config::ConfigData&)> load_warnings;
  std::function<base::Result<std::string>()> logs_dir;
  RunJobFunc run_job;
  std::optional<observability::Logger> logger;
  platform::cron::Clock* clock = nullptr;
  // Called by Run once its signal queues are installed.
  std::function<void()> on_signals_installed;
};

class Daemon {
 public:
  // Cancels what still runs and joins every task of the daemon.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the daemon and blocks until it has shut down, on an interrupt or
  // terminate signal or when ctx ends. Fails only when the first
  // configuration load fails.
  base::Status Run(const base::Context& ctx);
  // Drops every registered entry, loads the configuration again and
  // registers the schedules again; returns the load's error.
  base::Status ReloadConfig();

  // True when shutdown gave up waiting for job tasks that still run; the
  // caller then ends the process without destroying the daemon.
  bool JobsOutlivedShutdown() const { return jobs_outlived_shutdown_; }
  const observability::Logger& logger() const { return logger_; }
  // Jobs whose task has not ended yet.
  std::size_t RunningJobs() const;

 private:
  friend base::Result<std::unique_ptr<Daemon>> New(Config cfg, Seams seams);
  Daemon(Config cfg, observability::Logger logger, Seams seams);

  base::Status loadConfig();
  void setupSchedules();
  // The identifiers of the loaded document, for the checks of its schedules.
  struct Known {
    std::unordered_set<std::string> sources, destinations;
  };
  base::Status validateSchedule(const core::ScheduleConfig& s, const Known& known) const;
  void logActiveSchedules() const;
  void executeSchedule(const core::ScheduleConfig& s);
  void jobTask(const std::shared_ptr<models::MigrationJob>& job, core::DataSourceConfig source,
               core::DestinationConfig destination);
  std::optional<core::DataSourceConfig> getSourceByID(const std::string& id) const;
  std::optional<core::DestinationConfig> getDestinationByID(const std::string& id) const;
  base::Status shutdown();
  void forgetJob(const std::string& id);

  Config cfg_;
  observability::Logger logger_;
  Seams seams_;
  std::shared_ptr<executor::Executor> executor_;
  base::SystemTime startTime_;
  std::shared_ptr<const config::ConfigData> configData_;
  mutable std::shared_mutex configMu_;
  std::map<std::string, std::shared_ptr<models::MigrationJob>> jobs_;
  mutable std::shared_mutex jobsMu_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::WaitGroup wg_;
  bool jobs_outlived_shutdown_ = false;
  // Declared last: destroyed first, so no firing or job task outlives what
  // it uses.
  base::TaskGroup tasks_;
  std::unique_ptr<platform::cron::Scheduler> cron_;
};

// Makes the daemon (its log folder, its logger, its context, the scheduler
// and the executor); starts nothing.
base::Result<std::unique_ptr<Daemon>> New(Config cfg, Seams seams = {});

}  // namespace orvane::daemon

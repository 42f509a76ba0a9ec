// The window's migration jobs: the job table, the executor that runs them,
// the four counters of the Dashboard, and the actions on them (the New
// Migration dialog, create, start, pause, resume, delete), each logged and,
// where it fails, said in a dialog. The views that show the jobs are told of
// each change through JobViews.
//
// Everything here runs on the UI thread except the update callback, which a
// job's transfer calls from its own tasks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/models/migration_job.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/core/records.h"
#include "pkg/executor/executor.h"
#include "pkg/gui/common/ui.h"
#include "pkg/gui/common/view_services.h"

namespace orvane::gui {

// A running job's figures reach the window at most once per interval.
inline constexpr std::chrono::milliseconds kJobUpdateInterval{250};

// From job identifier to the job; each record is shared with its transfer.
using JobTable = std::map<std::string, std::shared_ptr<models::MigrationJob>>;

// What the views of the jobs are told, on the UI thread.
struct JobViews {
  // A job was made, started, paused, resumed or deleted.
  std::function<void()> changed;
  // A running job's figures moved (at most once per kJobUpdateInterval).
  std::function<void(const std::string& id)> progress;
  // A job's transfer ended.
  std::function<void(const std::string& id)> finished;
};

// How the transfers' reports reach the UI thread.
struct JobPosting {
  // From any thread, also after the window is gone: runs fn on the UI
  // thread unless the window is going by then.
  std::function<void(std::function<void()>)> post;
  // On the UI thread: runs fn once there after the delay.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> timer;
};

// The window's lists that jobs are made from and started with.
struct JobRecords {
  const std::vector<core::DataSourceConfig>& sources;
  const std::vector<core::DestinationConfig>& destinations;
};

class JobsController {
 public:
  // Every transfer runs under a context of its own below `ctx`.
  JobsController(ViewServices services, JobRecords records, JobPosting posting, base::Context ctx,
                 std::unique_ptr<executor::Executor> executor);
  // The executor waits for the transfers still running.
  ~JobsController();
  JobsController(const JobsController&) = delete;
  JobsController& operator=(const JobsController&) = delete;

  // Who is told of the changes (the Dashboard and Migrations views).
  void setViews(JobViews views) { views_ = std::move(views); }

  void showNewJobDialog();
  void createJob(const std::string& name, models::MigrationMode mode, const std::string& sourceID,
                 const std::string& destinationID);
  void startJob(const std::string& id);
  void pauseJob(const std::string& id);
  void resumeJob(const std::string& id);
  void deleteJob(const std::string& id);

  std::vector<std::string> getSourceNames() const;
  std::vector<std::string> getDestinationNames() const;
  std::string getSourceIDByName(const std::string& name) const;
  std::string getDestinationIDByName(const std::string& name) const;
  std::optional<core::DataSourceConfig> getSourceConfigByID(const std::string& id) const;
  std::optional<core::DestinationConfig> getDestinationConfigByID(const std::string& id) const;
  // The job with that identifier, or nullptr.
  std::shared_ptr<models::MigrationJob> findJob(const std::string& id) const;
  // The update callback a job's transfer calls, from any thread: it posts the
  // job's new figures to the UI thread, coalesced to one update per
  // kJobUpdateInterval, and the end of the job at once.
  executor::UpdateCallback jobUpdateCallback(const std::shared_ptr<models::MigrationJob>& job);
  // Jobs whose transfer is under way ("InProgress") or waiting ("Paused").
  int runningJobs() const;
  // Recounts the four counters from the job table.
  void updateStats();

  JobTable jobs;
  std::unique_ptr<executor::Executor> executor;
  // All jobs; "InProgress" or "Paused"; "Completed"; "Failed" ("Pending"
  // counts in the total only). "0" at start.
  std::shared_ptr<StringBinding> totalJobs = NewStringBinding("0");
  std::shared_ptr<StringBinding> activeJobs = NewStringBinding("0");
  std::shared_ptr<StringBinding> completedJobs = NewStringBinding("0");
  std::shared_ptr<StringBinding> failedJobs = NewStringBinding("0");

 private:
  // The New Migration form, filled with what was typed before (nothing set:
  // the defaults) and an error to show in it.
  struct NewJobTyped {
    std::string name;
    std::optional<std::string> source, destination, mode;
  };
  void openNewJobDialog(const NewJobTyped& typed, const std::string& error);
  // Pause or resume one job, with its log lines.
  struct JobStep {
    const char* doing;
    base::Status (models::MigrationJob::*op)();
    const char* failed;
    const char* done;
  };
  void changeJobState(const std::string& id, const JobStep& step);
  void changed() {
    if (views_.changed) views_.changed();
  }

  ViewServices services_;
  JobRecords records_;
  JobPosting posting_;
  JobViews views_;
  base::Context ctx_;
  // Each job's transfer runs under a context of its own below ctx_, so that
  // deleting a paused job can end the transfer that waits for its resume.
  std::map<std::string, base::CancelFunc> jobCancels_;
};

}  // namespace orvane::gui

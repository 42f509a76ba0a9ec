/*
 * Owns the job table and carries out the operations on migration jobs for the views: lookups over
 * the source and destination records, the four counters, and create, start, pause, resume and
 * delete. ViewServices supplies the logger, dialogs and clock, JobRecords the source and
 * destination lists, and JobPosting the post and timer that move work from transfer tasks onto the
 * UI thread. Each operation that changes a job ends in changed(). Each started job keeps a cancel
 * function in jobCancels_ until it is deleted. Progress reported by the executor is coalesced per
 * job and handed to the views through views_.progress and views_.finished.
 */
#include "pkg/gui/jobs/jobs_controller.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

namespace orvane::gui {

namespace obs = observability;
using models::MigrationState;

namespace {

obs::Field JobField(const std::string& id) { return obs::String("job_id", id); }

}  // namespace

// Services and records are stored as given, while the posting hooks and the root context are moved
// in. The executor is taken over by unique_ptr.
JobsController::JobsController(ViewServices services, JobRecords records, JobPosting posting, base::Context ctx,
                               std::unique_ptr<executor::Executor> executor)
    : executor(std::move(executor)),
      services_(services),
      records_(records),
      posting_(std::move(posting)),
      ctx_(std::move(ctx)) {}

// The executor goes first: its transfers still use their job records.
JobsController::~JobsController() { executor.reset(); }

// ---- Lookups ----

std::vector<std::string> JobsController::getSourceNames() const {
  std::vector<std::string> names;
  for (const auto& s : records_.sources) names.push_back(s.Name);
  return names;
}

std::vector<std::string> JobsController::getDestinationNames() const {
  std::vector<std::string> names;
  for (const auto& d : records_.destinations) names.push_back(d.Name);
  return names;
}

// The first record with this exact name wins, and an unknown name gives an empty id.
std::string JobsController::getSourceIDByName(const std::string& name) const {
  for (const auto& s : records_.sources) {
    if (s.Name == name) return s.ID;
  }
  return {};
}

std::string JobsController::getDestinationIDByName(const std::string& name) const {
  for (const auto& d : records_.destinations) {
    if (d.Name == name) return d.ID;
  }
  return {};
}

std::optional<core::DataSourceConfig> JobsController::getSourceConfigByID(const std::string& id) const {
  for (const auto& s : records_.sources) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

std::optional<core::DestinationConfig> JobsController::getDestinationConfigByID(const std::string& id) const {
  for (const auto& d : records_.destinations) {
    if (d.ID == id) return d;
  }
  return std::nullopt;
}

// Returns nullptr for an unknown id. The update callbacks compare the result with the job they
// hold, so a deleted or replaced job is told apart.
std::shared_ptr<models::MigrationJob> JobsController::findJob(const std::string& id) const {
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

// Counts jobs whose transfer is under way, paused ones included. This is the same set that
// updateStats counts as active.
int JobsController::runningJobs() const {
  int n = 0;
  for (const auto& [id, job] : jobs) {
    const MigrationState state = job->State();
    if (state == MigrationState::InProgress || state == MigrationState::Paused) ++n;
  }
  return n;
}

// Paused jobs count as active, and pending jobs add only to the total.
void JobsController::updateStats() {
  int total = 0, active = 0, completed = 0, failed = 0;
  for (const auto& [id, job] : jobs) {
    ++total;
    switch (job->State()) {
      case MigrationState::InProgress:
      case MigrationState::Paused: ++active; break;
      case MigrationState::Completed: ++completed; break;
      case MigrationState::Failed: ++failed; break;
      case MigrationState::Pending: break;
    }
  }
  totalJobs->Set(std::to_string(total));
  activeJobs->Set(std::to_string(active));
  completedJobs->Set(std::to_string(completed));
  failedJobs->Set(std::to_string(failed));
}

// ---- Progress of running jobs ----

namespace {

// What one job's callback shares with the UI thread.
struct JobUpdateState {
  std::atomic<bool> pending{false};   // an update is scheduled and has not run yet
  std::atomic<bool> finished{false};  // the end has been posted
};

}  // namespace

// The post function is copied into the callback by value and the job is held weakly. Once the job
// record is released, each later call returns at once.
executor::UpdateCallback JobsController::jobUpdateCallback(const std::shared_ptr<models::MigrationJob>& job) {
  auto state = std::make_shared<JobUpdateState>();
  std::weak_ptr<models::MigrationJob> weak = job;
  const std::string id = job->ID();
  // Called by the transfer's tasks, which may outlive the window: it only
  // looks at the job and posts (a copy of the post, never through `this`);
  // every view is changed on the UI thread.
  return [this, state, weak, post = posting_.post, id] {
    auto j = weak.lock();
    if (!j) return;
    if (j->IsFinished()) {
      // Only the first call that sees the job finished posts. The finished hook runs only if one
      // is set and the table still holds this very job.
      if (!state->finished.exchange(true)) post([this, id, j] {
          if (findJob(id) == j && views_.finished) views_.finished(id);
        });
      return;
    }
    // Calls that arrive while an update is scheduled are dropped. For example, fifty calls within
    // one interval give one progress delivery, and it reads the newest figures.
    if (state->pending.exchange(true)) return;  // the scheduled update will read the newest figures
    post([this, state, id, j] {
      // The flag is cleared when the timer fires, so the first call after that schedules the next
      // delivery.
      posting_.timer(kJobUpdateInterval, [this, state, id, j] {
        state->pending.store(false);
        // A deleted job's card is gone and stays gone.
        if (findJob(id) == j && views_.progress) views_.progress(id);
      });
    });
  };
}

// ---- Operations ----

void JobsController::createJob(const std::string& name, models::MigrationMode mode, const std::string& sourceID,
                               const std::string& destinationID) {
  // The job goes into the table before changed(), so the refreshed views already include it.
  auto job = models::NewMigrationJob(name, mode, sourceID, destinationID, services_.clock);
  const std::string id = job->ID();
  jobs[id] = job;
  services_.logger.LogMigrationStart(id, name);
  changed();
  services_.dialogs.ShowInformation("Success", "Created migration job: " + name);
}

void JobsController::startJob(const std::string& id) {
  obs::Logger& logger = services_.logger;
  Dialogs& dialogs = services_.dialogs;
  auto job = findJob(id);
  if (!job) {
    dialogs.ShowError("job not found");
    logger.Error("Job not found", {JobField(id)});
    return;
  }
  const auto d = job->Snapshot();
  auto source = getSourceConfigByID(d.SourceID);
  if (!source) {
    dialogs.ShowError("source configuration not found");
    logger.Error(fmt::format("Source {} not found", d.SourceID), {JobField(id)});
    return;
  }
  auto destination = getDestinationConfigByID(d.DestinationID);
  if (!destination) {
    dialogs.ShowError("destination configuration not found");
    logger.Error(fmt::format("Destination {} not found", d.DestinationID), {JobField(id)});
    return;
  }
  logger.LogMigrationStart(id, d.Name);
  logger.Info(fmt::format("Starting migration job: {} (mode={}, source={}, dest={})", d.Name, models::String(d.Mode),
                          d.SourceID, d.DestinationID),
              {JobField(id)});
  if (auto st = job->Start(); !st) {
    dialogs.ShowError(st.error().message());
    logger.LogMigrationFailed(id, st.error());
    return;
  }
  logger.Info("Migration job started successfully", {JobField(id)});
  // The cancellable context is derived from ctx_. It is kept in jobCancels_ only when the executor
  // accepts the job. Otherwise the job is marked failed and the context is cancelled at once.
  auto [jobCtx, jobCancel] = base::WithCancel(ctx_);
  auto st = executor->ExecuteJob(jobCtx, job, *source, *destination, jobUpdateCallback(job));
  if (!st) {
    logger.Error("Failed to execute job", {JobField(id), obs::ErrorField(st.error())});
    (void)job->Fail(st.error().message());
    dialogs.ShowError(st.error().message());
    jobCancel();
    return;
  }
  jobCancels_[id] = std::move(jobCancel);
  changed();
}

void JobsController::changeJobState(const std::string& id, const JobStep& step) {
  auto job = findJob(id);
  if (!job) {
    services_.dialogs.ShowError("job not found");
    services_.logger.Error("Job not found", {JobField(id)});
    return;
  }
  services_.logger.Info(fmt::format("{} migration job: {}", step.doing, job->Snapshot().Name), {JobField(id)});
  // step.op is the MigrationJob member to call, Pause or Resume here. A failure is shown and
  // logged with step.failed, and success ends in changed().
  if (auto st = ((*job).*step.op)(); !st) {
    services_.dialogs.ShowError(st.error().message());
    services_.logger.Error(step.failed, {JobField(id), obs::ErrorField(st.error())});
    return;
  }
  services_.logger.Info(step.done, {JobField(id)});
  changed();
}

void JobsController::pauseJob(const std::string& id) {
  changeJobState(id, {"Pausing", &models::MigrationJob::Pause, "Failed to pause job", "Migration job paused"});
}

void JobsController::resumeJob(const std::string& id) {
  changeJobState(id, {"Resuming", &models::MigrationJob::Resume, "Failed to resume job", "Migration job resumed"});
}

void JobsController::deleteJob(const std::string& id) {
  const auto named = findJob(id);
  const std::string text = named ? fmt::format("Are you sure you want to delete the job \"{}\"?", named->Snapshot().Name)
                                 : std::string("Are you sure you want to delete this job?");
  services_.dialogs.ShowConfirm("Confirm Delete", text, [this, id](bool yes) {
    if (!yes) return;
    // The job is looked up again after confirmation, since it may have been deleted while the
    // question was open.
    auto job = findJob(id);
    if (!job) return;
    services_.logger.Info(fmt::format("Deleting migration job: {}", job->Snapshot().Name), {JobField(id)});
    // A paused transfer would wait for a resume that can no longer come; a
    // running one goes on with the removed record.
    if (auto it = jobCancels_.find(id); it != jobCancels_.end()) {
      if (job->State() == MigrationState::Paused) it->second();
      jobCancels_.erase(it);
    }
    // Once the job is erased, findJob no longer returns it. Any progress or finish posted for it
    // afterwards is then skipped.
    jobs.erase(id);
    services_.logger.Info("Migration job deleted", {JobField(id)});
    changed();
  });
}

}  // namespace orvane::gui

// The window's migration jobs: the New Migration dialog, the job cards of the
// Dashboard, start, pause, resume and delete, the four counters, the lookups
// over the window's lists and the two text formatters.
#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "pkg/gui/gui.h"

namespace orvane::gui {

namespace obs = observability;
using models::MigrationState;

namespace {

// Builds the log field that tags an entry with the job's id; every log call in the operations
// below attaches it so entries of one job can be matched up.
obs::Field JobField(const std::string& id) { return obs::String("job_id", id); }

// Preselects the first option, or none (index -1, showing the placeholder) when the list is empty;
// the dialog treats index -1 as an empty choice.
QComboBox* NewSelect(const std::vector<std::string>& options, const char* objectName) {
  auto* select = new QComboBox();
  select->setObjectName(objectName);
  select->setPlaceholderText(QStringLiteral("(Select one)"));
  for (const auto& o : options) select->addItem(Q(o));
  select->setCurrentIndex(options.empty() ? -1 : 0);
  return select;
}

QProgressBar* NewActivityIndicator() {
  // A bar without a range animates as "busy".
  auto* bar = new QProgressBar();
  bar->setObjectName("activity");
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(24, 8);
  return bar;
}

}  // namespace

// ---- Lookups ----

std::vector<std::string> GUI::getSourceNames() const {
  // Names come out in the order of `sources`, which becomes the option order of the dialog's
  // Source list.
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(s.Name);
  return names;
}

std::vector<std::string> GUI::getDestinationNames() const {
  std::vector<std::string> names;
  for (const auto& d : destinations) names.push_back(d.Name);
  return names;
}

// The first source with that name wins, so of two with equal names only the earlier is ever
// chosen; no match gives an empty string.
std::string GUI::getSourceIDByName(const std::string& name) const {
  for (const auto& s : sources) {
    if (s.Name == name) return s.ID;
  }
  return {};
}

std::string GUI::getDestinationIDByName(const std::string& name) const {
  for (const auto& d : destinations) {
    if (d.Name == name) return d.ID;
  }
  return {};
}

// Returns a copy of the matching entry, so later edits to `sources` do not change what a caller
// holds.
std::optional<core::DataSourceConfig> GUI::getSourceConfigByID(const std::string& id) const {
  for (const auto& s : sources) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

std::optional<core::DestinationConfig> GUI::getDestinationConfigByID(const std::string& id) const {
  for (const auto& d : destinations) {
    if (d.ID == id) return d;
  }
  return std::nullopt;
}

// Null when the id is not a key of `jobs`; every operation checks for this before using the job.
std::shared_ptr<models::MigrationJob> GUI::findJob(const std::string& id) const {
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

// ---- Formatters ----

std::string GUI::formatBytes(std::int64_t bytes) {
  // Zero and anything below 1024 print as whole bytes with no decimal, so 512 gives "512 B".
  if (bytes == 0) return "0 B";
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int k = 0;
  double value = static_cast<double>(bytes);
  while (k < 4 && bytes >= (std::int64_t{1} << (10 * (k + 1)))) ++k;
  value /= std::pow(1024.0, k);
  return fmt::format("{:.1f} {}", value, kUnits[k]);
}

// Negative means not known. Below an hour seconds are kept (125 gives "2m 5s"); above it they are
// dropped, so 3725 gives "1h 2m".
std::string GUI::formatDuration(std::int64_t seconds) {
  if (seconds < 0) return "Unknown";
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  return fmt::format("{}h {}m", seconds / 3600, (seconds % 3600) / 60);
}

// ---- Counters and the job list ----

void GUI::updateStats() {
  // Paused jobs count as active with running ones; Pending jobs count only toward the total.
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

// Clears the list itself so it can be called on its own; the stretches above and below centre the
// two lines vertically.
void GUI::showEmptyState() {
  if (!jobsList) return;
  ClearLayout(jobsList);
  jobsList->addStretch(1);
  jobsList->addWidget(NewLabel("No migration jobs yet", Emphasis::Normal, {.centred = true}));
  jobsList->addWidget(NewLabel("Click 'New Migration' to create your first job", Emphasis::Normal, {.centred = true}));
  jobsList->addStretch(1);
}

// Rebuilds every card from a fresh snapshot, so a card never updates itself after it is built; a
// separator follows each card and a stretch keeps them at the top.
void GUI::refreshJobsList() {
  if (!jobsList) return;
  ClearLayout(jobsList);
  if (jobs.empty()) {
    showEmptyState();
  } else {
    // Oldest first, so cards keep their places between rebuilds.
    std::vector<models::MigrationJobData> order;
    for (const auto& [id, job] : jobs) order.push_back(job->Snapshot());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      // Jobs created at the same moment are ordered by ID, so the order is fixed whatever order
      // the map yields.
      return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.ID < b.ID;
    });
    for (const auto& d : order) {
      jobsList->addWidget(createJobCard(*jobs.at(d.ID)));
      jobsList->addWidget(NewSeparator());
    }
    jobsList->addStretch(1);
  }
  // Asks the list's holder to repaint so the new cards show at once.
  if (QWidget* w = jobsList->parentWidget()) w->update();
}

// All figures come from one snapshot, so they agree with each other as of the moment the card was
// built; `jobID` on the card lets other code find it.
QWidget* GUI::createJobCard(const models::MigrationJob& job) {
  const models::MigrationJobData d = job.Snapshot();
  const std::string state = models::String(d.State);
  const std::string id = d.ID;

  auto* card = new QFrame();
  card->setObjectName("jobCard");
  card->setProperty("jobID", Q(id));
  auto* v = new QVBoxLayout(card);
  const int pad = 8;
  v->setContentsMargins(pad, pad, pad, pad);

  // 1. Title row.
  auto* title = new QHBoxLayout();
  QLabel* name = NewLabel(d.Name, Emphasis::Normal, {.bold = true});
  name->setObjectName("jobName");
  title->addWidget(name);
  title->addStretch(1);
  // The busy animation appears only while the job runs, between the name and the state.
  if (d.State == MigrationState::InProgress) title->addWidget(NewActivityIndicator());
  QLabel* stateLabel = NewLabel(state, Emphasis::Prominent);
  stateLabel->setObjectName("jobState");
  title->addWidget(stateLabel);
  v->addLayout(title);

  // 2.
  v->addWidget(NewSeparator());

  // 3. Details.
  auto* grid = new QGridLayout();
  // A total shows as "done / total" only when it is known and positive: 1024 of 2048 bytes gives
  // "Bytes: 1.0 KB / 2.0 KB"; otherwise only the transferred figure shows.
  std::string bytes = d.BytesTotal && *d.BytesTotal > 0
                          ? fmt::format("Bytes: {} / {}", formatBytes(d.BytesTransferred), formatBytes(*d.BytesTotal))
                          : fmt::format("Bytes: {}", formatBytes(d.BytesTransferred));
  std::string rows = d.RowsTotal && *d.RowsTotal > 0 ? fmt::format("Rows: {} / {}", d.RowsTransferred, *d.RowsTotal)
                                                     : fmt::format("Rows: {}", d.RowsTransferred);
  std::string files = d.FilesTotal && *d.FilesTotal > 0
                          ? fmt::format("Files: {} / {}", d.FilesTransferred, *d.FilesTotal)
                          : fmt::format("Files: {}", d.FilesTransferred);
  // The ID is cut to its first eight characters plus "..."; a shorter ID is shown whole.
  const std::string details[] = {fmt::format("ID: {}...", id.substr(0, 8)),
                                 fmt::format("Mode: {}", models::String(d.Mode)), bytes, rows, files};
  // All five details share row 0, one column each.
  int column = 0;
  for (const auto& text : details) {
    QLabel* l = NewLabel(text);
    l->setObjectName("jobDetail");
    grid->addWidget(l, 0, column++);
  }
  v->addLayout(grid);

  // 4. Progress.
  QLabel* progress = NewLabel(fmt::format("Progress: {:.1f}%", d.ProgressPercent));
  progress->setObjectName("jobProgress");
  v->addWidget(progress);
  auto* bar = new QProgressBar();
  bar->setObjectName("jobProgressBar");
  // A range of 1000 steps shows tenths of a percent: 42.37% gives 0.4237·1000, truncated to 423.
  // The clamp keeps a percent below 0 or above 100 inside the bar.
  bar->setRange(0, 1000);
  bar->setValue(static_cast<int>(std::clamp(d.ProgressPercent / 100.0, 0.0, 1.0) * 1000));
  bar->setTextVisible(false);
  v->addWidget(bar);
  // The speed line appears only while running and only with a positive rate or ETA. When both are
  // present they are joined with a bullet; when neither is, there is no label at all.
  if (d.State == MigrationState::InProgress) {
    std::string speed;
    if (d.TransferRateBPS && *d.TransferRateBPS > 0) speed = fmt::format("Speed: {}/s", formatBytes(*d.TransferRateBPS));
    if (d.ETASeconds && *d.ETASeconds > 0) {
      std::string eta = fmt::format("ETA: {}", formatDuration(*d.ETASeconds));
      speed = speed.empty() ? eta : speed + "  •  " + eta;
    }
    if (!speed.empty()) {
      QLabel* l = NewLabel(speed);
      l->setObjectName("jobSpeed");
      v->addWidget(l);
    }
  }

  // 5. Buttons by state.
  auto* buttons = new QHBoxLayout();
  // Each button keeps the id and a member pointer, not the job, so a click looks the job up again;
  // a job deleted in the meantime leads to "job not found".
  auto add = [&](const char* text, const char* icon, void (GUI::*op)(const std::string&)) {
    buttons->addWidget(NewButton(text, icon, Emphasis::Normal, [this, id, op] { (this->*op)(id); }));
  };
  // Pending offers Start and Delete, running offers only Pause, Paused offers Resume and Delete,
  // and finished jobs offer only Delete, so a running job cannot be deleted from its card.
  switch (d.State) {
    case MigrationState::Pending:
      add("Start", "play", &GUI::startJob);
      add("Delete", "delete", &GUI::deleteJob);
      break;
    case MigrationState::InProgress: add("Pause", "pause", &GUI::pauseJob); break;
    case MigrationState::Paused:
      add("Resume", "play", &GUI::resumeJob);
      add("Delete", "delete", &GUI::deleteJob);
      break;
    case MigrationState::Completed:
    case MigrationState::Failed: add("Delete", "delete", &GUI::deleteJob); break;
  }
  buttons->addStretch(1);
  v->addLayout(buttons);
  return card;
}

// Every operation that changes `jobs` ends here: the cards first, then the counters, then the tab
// being shown.
void GUI::afterJobChange() {
  refreshJobsList();
  updateStats();
  refreshCurrentTab();
}

// ---- The New Migration dialog ----

void GUI::showNewJobDialog() {
  // Both lists are checked before any form is built, so the user sees an error instead of a dialog
  // with empty choices.
  if (sources.empty()) {
    dialogs().ShowError("no data sources configured. Please add a data source first");
    return;
  }
  if (destinations.empty()) {
    dialogs().ShowError("no destinations configured. Please add a destination first");
    return;
  }
  auto* form = new QWidget();
  auto* v = new QVBoxLayout(form);
  v->addWidget(NewLabel("Create New Migration Job", Emphasis::Normal, {.bold = true}));
  v->addWidget(NewLabel("Name:"));
  auto* name = new QLineEdit();
  name->setObjectName("name");
  name->setPlaceholderText(QStringLiteral("Migration name"));
  v->addWidget(name);
  v->addWidget(NewLabel("Source:"));
  QComboBox* source = NewSelect(getSourceNames(), "source");
  v->addWidget(source);
  v->addWidget(NewLabel("Destination:"));
  QComboBox* destination = NewSelect(getDestinationNames(), "destination");
  v->addWidget(destination);
  v->addWidget(NewLabel("Mode:"));
  QComboBox* mode = NewSelect({"initial", "incremental"}, "mode");
  v->addWidget(mode);

  // The callback may run after the form's widgets are gone; a QPointer is then null and the
  // callback returns without touching them.
  QPointer<QLineEdit> nameP(name);
  QPointer<QComboBox> sourceP(source), destinationP(destination), modeP(mode);
  dialogs().ShowCustom("New Migration", "Create", "Cancel", form, [=, this](bool create) {
    if (!create || !nameP || !sourceP || !destinationP || !modeP) return;
    const std::string jobName = S(nameP->text());
    // Index -1 means the placeholder is still shown, which counts as no choice.
    const std::string sourceName = sourceP->currentIndex() < 0 ? "" : S(sourceP->currentText());
    const std::string destinationName = destinationP->currentIndex() < 0 ? "" : S(destinationP->currentText());
    // Any empty field stops here with an error, and no job is created.
    if (jobName.empty() || sourceName.empty() || destinationName.empty()) {
      dialogs().ShowError("all fields are required");
      return;
    }
    // Anything but "initial" maps to incremental sync.
    const auto jobMode = S(modeP->currentText()) == "initial" ? models::MigrationMode::InitialMigration
                                                              : models::MigrationMode::IncrementalSync;
    // Names go back to IDs by first match, the same rule as `getSourceIDByName`.
    createJob(jobName, jobMode, getSourceIDByName(sourceName), getDestinationIDByName(destinationName));
  });
}

// ---- Operations ----

void GUI::createJob(const std::string& name, models::MigrationMode mode, const std::string& sourceID,
                    const std::string& destinationID) {
  // The job is stored under its own ID; `LogMigrationStart` is logged here at creation and again
  // by `startJob`.
  auto job = models::NewMigrationJob(name, mode, sourceID, destinationID, clock());
  const std::string id = job->ID();
  jobs[id] = job;
  logger.LogMigrationStart(id, name);
  afterJobChange();
  dialogs().ShowInformation("Success", "Created migration job: " + name);
}

// Checks run in order: the job, then its source config, then its destination config. Each failure
// shows an error, logs it and returns with the job untouched.
void GUI::startJob(const std::string& id) {
  auto job = findJob(id);
  if (!job) {
    dialogs().ShowError("job not found");
    logger.Error("Job not found", {JobField(id)});
    return;
  }
  const auto d = job->Snapshot();
  auto source = getSourceConfigByID(d.SourceID);
  if (!source) {
    dialogs().ShowError("source configuration not found");
    logger.Error(fmt::format("Source {} not found", d.SourceID), {JobField(id)});
    return;
  }
  auto destination = getDestinationConfigByID(d.DestinationID);
  if (!destination) {
    dialogs().ShowError("destination configuration not found");
    logger.Error(fmt::format("Destination {} not found", d.DestinationID), {JobField(id)});
    return;
  }
  logger.LogMigrationStart(id, d.Name);
  logger.Info(fmt::format("Starting migration job: {} (mode={}, source={}, dest={})", d.Name, models::String(d.Mode),
                          d.SourceID, d.DestinationID),
              {JobField(id)});
  // The state change comes before any transfer, so a refused Start leaves the executor unused.
  if (auto st = job->Start(); !st) {
    dialogs().ShowError(st.error().message());
    logger.LogMigrationFailed(id, st.error());
    return;
  }
  logger.Info("Migration job started successfully", {JobField(id)});
  // Progress reports redraw nothing: the views show new figures when they
  // are rebuilt.
  auto [jobCtx, jobCancel] = base::WithCancel(ctx);
  // The transfer gets a child of the window's context, so it can be cancelled on its own or with
  // the window; the progress callback does nothing.
  auto st = executor->ExecuteJob(jobCtx, job, *source, *destination, [] {});
  // When execution cannot start, the job is marked Failed with the executor's message (the result
  // of `Fail` itself is ignored), and the child context is cancelled.
  if (!st) {
    logger.Error("Failed to execute job", {JobField(id), obs::ErrorField(st.error())});
    (void)job->Fail(st.error().message());
    dialogs().ShowError(st.error().message());
    jobCancel();
    return;
  }
  // The cancel is kept under the job's ID so `deleteJob` can stop a paused transfer later.
  jobCancels_[id] = std::move(jobCancel);
  afterJobChange();
}

// `step` supplies the verb for the log, the member function to call on the job, and the failure
// and success log texts. A refused change shows an error and leaves the views as they were.
void GUI::changeJobState(const std::string& id, const JobStep& step) {
  auto job = findJob(id);
  if (!job) {
    dialogs().ShowError("job not found");
    logger.Error("Job not found", {JobField(id)});
    return;
  }
  logger.Info(fmt::format("{} migration job: {}", step.doing, job->Snapshot().Name), {JobField(id)});
  if (auto st = ((*job).*step.op)(); !st) {
    dialogs().ShowError(st.error().message());
    logger.Error(step.failed, {JobField(id), obs::ErrorField(st.error())});
    return;
  }
  logger.Info(step.done, {JobField(id)});
  afterJobChange();
}

void GUI::pauseJob(const std::string& id) {
  // Logs "Pausing migration job: <name>" before the call and "Migration job paused" after it
  // succeeds.
  changeJobState(id, {"Pausing", &models::MigrationJob::Pause, "Failed to pause job", "Migration job paused"});
}

void GUI::resumeJob(const std::string& id) {
  changeJobState(id, {"Resuming", &models::MigrationJob::Resume, "Failed to resume job", "Migration job resumed"});
}

void GUI::deleteJob(const std::string& id) {
  dialogs().ShowConfirm("Confirm Delete", "Are you sure you want to delete this job?", [this, id](bool yes) {
    if (!yes) return;
    // Looked up again, since the job may have gone while the confirmation was open.
    auto job = findJob(id);
    if (!job) return;
    logger.Info(fmt::format("Deleting migration job: {}", job->Snapshot().Name), {JobField(id)});
    // A paused transfer would wait for a resume that can no longer come; a
    // running one goes on with the removed record.
    if (auto it = jobCancels_.find(id); it != jobCancels_.end()) {
      // The stored cancel is dropped in every state but called only for a paused job.
      if (job->State() == MigrationState::Paused) it->second();
      jobCancels_.erase(it);
    }
    // Removes the GUI's own reference to the job; the card list drops it on the rebuild that
    // follows.
    jobs.erase(id);
    logger.Info("Migration job deleted", {JobField(id)});
    afterJobChange();
  });
}

}  // namespace orvane::gui

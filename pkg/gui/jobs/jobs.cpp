// The window's migration jobs: the New Migration dialog, the job cards of the
// Dashboard, start, pause, resume and delete, the four counters, the lookups
// over the window's lists and the two text formatters.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "pkg/gui/common/gui.h"
#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/jobs/state_look.h"

namespace orvane::gui {

namespace obs = observability;
using models::MigrationState;

namespace {

// The log field attached to every job operation's entries, with the id under the key job_id.
obs::Field JobField(const std::string& id) { return obs::String("job_id", id); }

// Builds a drop-down of the given names that starts on the first one. With an empty list it starts
// on index -1, showing the placeholder, and the New Migration dialog reads -1 as no choice made.
QComboBox* NewSelect(const std::vector<std::string>& options, const char* objectName) {
  auto* select = new QComboBox();
  select->setObjectName(objectName);
  select->setPlaceholderText(QStringLiteral("(Select one)"));
  KeepChoiceNarrow(select);  // names of any length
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
  // The small fixed size lets it sit between the job name and the state label in the title row.
  bar->setFixedSize(24, 8);
  return bar;
}

// Shows "transferred / total" only while a positive total is known, and otherwise the transferred
// amount alone. For example, 1536 of 1048576 bytes gives "Bytes: 1.5 KB / 1.0 MB".
std::string BytesText(const models::MigrationJobData& d) {
  return d.BytesTotal && *d.BytesTotal > 0
             ? fmt::format("Bytes: {} / {}", GUI::formatBytes(d.BytesTransferred), GUI::formatBytes(*d.BytesTotal))
             : fmt::format("Bytes: {}", GUI::formatBytes(d.BytesTransferred));
}

// Same rule with plain counts. 40 of 100 gives "Rows: 40 / 100", and an unknown or zero total
// gives "Rows: 40".
std::string RowsText(const models::MigrationJobData& d) {
  return d.RowsTotal && *d.RowsTotal > 0 ? fmt::format("Rows: {} / {}", d.RowsTransferred, *d.RowsTotal)
                                         : fmt::format("Rows: {}", d.RowsTransferred);
}

// Same rule as RowsText, for files.
std::string FilesText(const models::MigrationJobData& d) {
  return d.FilesTotal && *d.FilesTotal > 0 ? fmt::format("Files: {} / {}", d.FilesTransferred, *d.FilesTotal)
                                           : fmt::format("Files: {}", d.FilesTransferred);
}

// Empty when there is nothing to show (or the job is not running).
std::string SpeedText(const models::MigrationJobData& d) {
  if (d.State != MigrationState::InProgress) return {};
  std::string speed;
  if (d.TransferRateBPS && *d.TransferRateBPS > 0)
    speed = fmt::format("Speed: {}/s", GUI::formatBytes(*d.TransferRateBPS));
  // Speed and ETA each appear only when positive, and both together are joined by a bullet. For
  // example, 2097152 B/s and 90 s give "Speed: 2.0 MB/s  •  ETA: 1m 30s".
  if (d.ETASeconds && *d.ETASeconds > 0) {
    std::string eta = fmt::format("ETA: {}", GUI::formatDuration(*d.ETASeconds));
    speed = speed.empty() ? eta : speed + "  •  " + eta;
  }
  return speed;
}

// Maps the shown percentage onto the bar's 0–1000 range, in tenths of a percent, clamped. For
// example, 42.37 becomes 0.4237 × 1000, which truncates to 423.
int ProgressBarValue(const models::MigrationJobData& d) {
  return static_cast<int>(std::clamp(GUI::shownPercent(d) / 100.0, 0.0, 1.0) * 1000);
}

// Shown with one decimal, so 42.37 prints as "Progress: 42.4%".
std::string ProgressText(const models::MigrationJobData& d) {
  return fmt::format("Progress: {:.1f}%", GUI::shownPercent(d));
}

// Finds a card's detail label by the "field" property set in createJobCard, since all five details
// share the object name jobDetail. Returns nullptr when there is none, and updateJobCard then
// skips that figure.
QLabel* FieldLabel(QWidget* card, const char* field) {
  for (QLabel* l : card->findChildren<QLabel*>()) {
    if (l->property("field").toString() == QLatin1String(field)) return l;
  }
  return nullptr;
}

}  // namespace

// ---- Lookups ----

std::vector<std::string> GUI::getSourceNames() const {
  // Names come in the order of the sources list. The New Migration dialog fills its source choices
  // from them.
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(s.Name);
  return names;
}

std::vector<std::string> GUI::getDestinationNames() const {
  std::vector<std::string> names;
  for (const auto& d : destinations) names.push_back(d.Name);
  return names;
}

// The first source with this exact name wins, and an unknown name gives an empty id.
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

// Returns a copy of the matching config, or nullopt when no source has that id. startJob reports
// nullopt as a missing source configuration.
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

// Returns nullptr for an unknown id. Callers compare the result with the job they hold, so a job
// that was deleted or replaced under the same id is told apart.
std::shared_ptr<models::MigrationJob> GUI::findJob(const std::string& id) const {
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

// ---- Formatters ----

std::string GUI::formatBytes(std::int64_t bytes) {
  if (bytes == 0) return "0 B";
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  // Each step up needs at least 1024^(k+1) bytes, and k stops at 4, so anything larger still shows
  // in TB. For example, 5,000,000 passes 2^10 and 2^20 but not 2^30, so k is 2, and 5,000,000 /
  // 1,048,576 ≈ 4.77 gives "4.8 MB".
  int k = 0;
  double value = static_cast<double>(bytes);
  while (k < 4 && bytes >= (std::int64_t{1} << (10 * (k + 1)))) ++k;
  value /= std::pow(1024.0, k);
  return fmt::format("{:.1f} {}", value, kUnits[k]);
}

// Only whole units are shown and the remainder is dropped. For example, 3725 s gives 3725 / 3600 =
// 1 h and (3725 % 3600) / 60 = 2 m, so the text is "1h 2m" and the last 5 s are not shown.
std::string GUI::formatDuration(std::int64_t seconds) {
  if (seconds < 0) return "Unknown";
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  return fmt::format("{}h {}m", seconds / 3600, (seconds % 3600) / 60);
}

double GUI::shownPercent(const models::MigrationJobData& d) {
  // The engine's own figure also counts what its readers have taken of items
  // still under way (an uploader reads ahead of what it has sent), which
  // can sit far above the bytes beside it. A completed job is whole.
  if (d.State == MigrationState::Completed || !d.BytesTotal || *d.BytesTotal <= 0) return d.ProgressPercent;
  // For example, 300 of 1200 bytes shows 25.0 even if the engine's figure says 60. The clamp keeps
  // the result within 0–100 if the transferred count passes the total.
  const double pct = static_cast<double>(d.BytesTransferred) / static_cast<double>(*d.BytesTotal) * 100.0;
  return std::clamp(pct, 0.0, 100.0);
}

// ---- Counters and the job list ----

void GUI::updateStats() {
  // Paused jobs count as active along with running ones, and pending jobs add only to the total.
  // The four counts are written into the counter bindings as text.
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

// Does nothing until a screen has set jobsList. The stretches above and below centre the two hint
// lines vertically.
void GUI::showEmptyState() {
  if (!jobsList) return;
  ClearLayout(jobsList);
  jobsList->addStretch(1);
  jobsList->addWidget(NewLabel("No migration jobs yet", Emphasis::Normal, {.centred = true}));
  jobsList->addWidget(NewLabel("Click 'New Migration' to create your first job", Emphasis::Normal, {.centred = true}));
  jobsList->addStretch(1);
}

void GUI::refreshJobsList() {
  if (!jobsList) return;
  // Every card is thrown away and built again from the job table.
  ClearLayout(jobsList);
  if (jobs.empty()) {
    showEmptyState();
  } else {
    // Oldest first, so cards keep their places between rebuilds.
    std::vector<models::MigrationJobData> order;
    for (const auto& [id, job] : jobs) order.push_back(job->Snapshot());
    // Ties on creation time are broken by id, so jobs created at the same instant keep the same
    // order on every rebuild.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.ID < b.ID;
    });
    for (const auto& d : order) {
      // Each card is made from the live job in the table, and createJobCard takes its own newest
      // snapshot of it.
      jobsList->addWidget(createJobCard(*jobs.at(d.ID)));
      jobsList->addWidget(NewSeparator());
    }
    jobsList->addStretch(1);
  }
  // Asks the list's parent to repaint now that its contents have changed.
  if (QWidget* w = jobsList->parentWidget()) w->update();
}

QWidget* GUI::createJobCard(const models::MigrationJob& job) {
  const models::MigrationJobData d = job.Snapshot();
  const std::string state = models::String(d.State);
  const std::string id = d.ID;

  auto* card = new QFrame();
  card->setObjectName("jobCard");
  // The jobID and jobState properties are what applyJobProgress matches on. They tell it which
  // card belongs to a job and whether the figures can be updated in place or the list must be
  // rebuilt.
  card->setProperty("jobID", Q(id));
  card->setProperty("jobState", Q(state));
  auto* v = new QVBoxLayout(card);
  const int pad = 8;
  v->setContentsMargins(pad, pad, pad, pad);

  // 1. Title row.
  auto* title = new QHBoxLayout();
  QLabel* name = NewShortenedLabel(d.Name, Emphasis::Normal, {.bold = true});
  name->setObjectName("jobName");
  // The name takes the spare width with stretch 1, which keeps the state label at the right end.
  title->addWidget(name, 1);
  // Only a running job's card gets the busy indicator. When the state changes, the card is
  // rebuilt, so the indicator comes or goes with it.
  if (d.State == MigrationState::InProgress) title->addWidget(NewActivityIndicator());
  // In bold, to stand out on the card, and in the state's own colour, as
  // the Migrations tab shows it.
  QLabel* stateLabel = NewLabel(state, StateEmphasis(d.State), {.bold = true});
  stateLabel->setObjectName("jobState");
  title->addWidget(stateLabel);
  v->addLayout(title);

  // 2.
  v->addWidget(NewSeparator());

  // 3. Details.
  auto* grid = new QGridLayout();
  // Only the first eight characters of the id are shown. Each detail is tagged with a field name
  // so that updateJobCard can find the bytes, rows and files labels again. All five sit in one
  // grid row.
  const std::pair<const char*, std::string> details[] = {{"id", fmt::format("ID: {}...", id.substr(0, 8))},
                                                         {"mode", fmt::format("Mode: {}", models::String(d.Mode))},
                                                         {"bytes", BytesText(d)},
                                                         {"rows", RowsText(d)},
                                                         {"files", FilesText(d)}};
  int column = 0;
  for (const auto& [field, text] : details) {
    QLabel* l = NewLabel(text);
    l->setObjectName("jobDetail");
    l->setProperty("field", QString::fromLatin1(field));
    grid->addWidget(l, 0, column++);
  }
  v->addLayout(grid);

  // 4. Progress.
  QLabel* progress = NewLabel(ProgressText(d));
  progress->setObjectName("jobProgress");
  v->addWidget(progress);
  auto* bar = new QProgressBar();
  bar->setObjectName("jobProgressBar");
  // The 0–1000 range lets ProgressBarValue show tenths of a percent.
  bar->setRange(0, 1000);
  bar->setValue(ProgressBarValue(d));
  bar->setTextVisible(false);
  v->addWidget(bar);
  // The speed line exists only when SpeedText returns text. updateJobCard later adds it right
  // after the bar, or removes it, as that changes.
  if (std::string speed = SpeedText(d); !speed.empty()) {
    QLabel* l = NewLabel(speed);
    l->setObjectName("jobSpeed");
    v->addWidget(l);
  }
  // Why a job failed: wrapped, a long text cut in the middle so that its
  // cause at the end stays; the whole text in the tooltip.
  if (d.State == MigrationState::Failed && d.ErrorMessage && !d.ErrorMessage->empty()) {
    QLabel* l = NewLabel(ErrorPreview(*d.ErrorMessage, kCardErrorChars), Emphasis::Danger);
    l->setObjectName("jobError");
    l->setWordWrap(true);
    l->setToolTip(PlainToolTip(*d.ErrorMessage));
    v->addWidget(l);
  }

  // 5. Buttons by state.
  auto* buttons = new QHBoxLayout();
  // Each button captures the id by value and a pointer to a GUI operation. A click runs that
  // operation for this id, and the operation looks the job up afresh.
  auto add = [&](const char* text, const char* icon, void (GUI::*op)(const std::string&)) {
    buttons->addWidget(NewButton(text, icon, Emphasis::Normal, [this, id, op] { (this->*op)(id); }));
  };
  // A running job offers only Pause, so Delete is offered for pending, paused, completed and
  // failed jobs.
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

// ---- Progress of running jobs ----

namespace {

// What one job's callback shares with the UI thread.
struct JobUpdateState {
  std::atomic<bool> pending{false};   // an update is scheduled and has not run yet
  std::atomic<bool> finished{false};  // the end has been posted
};

}  // namespace

executor::UpdateCallback GUI::jobUpdateCallback(const std::shared_ptr<models::MigrationJob>& job) {
  // One shared state per callback, so every call made for this job coalesces against the same two
  // flags.
  auto state = std::make_shared<JobUpdateState>();
  std::weak_ptr<models::MigrationJob> weak = job;
  // The poster is held weakly as well. Once the job or the poster is released, each call returns
  // at once.
  std::weak_ptr<UiPoster> poster = poster_;
  const std::string id = job->ID();
  // Called by the transfer's tasks: it only looks at the job and posts; every
  // view is changed on the UI thread.
  return [this, state, weak, poster, id] {
    auto j = weak.lock();
    auto p = poster.lock();
    if (!j || !p) return;
    // The end is posted once: the exchange lets only the first call that sees the job finished
    // post onJobFinished.
    if (j->IsFinished()) {
      if (!state->finished.exchange(true)) p->Post([this, id, j] {
          // Comparing with the job in the table keeps a job that was deleted, or replaced under
          // the same id, from triggering a refresh.
          if (findJob(id) == j) onJobFinished(id);
        });
      return;
    }
    // Calls that arrive while an update is scheduled are dropped. For example, a hundred calls
    // within one interval produce one refresh.
    if (state->pending.exchange(true)) return;  // the scheduled update will read the newest figures
    p->Post([this, state, id, j] {
      // The refresh runs kJobUpdateInterval later on the UI thread. The flag is cleared when it
      // fires, so the first call after that schedules the next one.
      startUiTimer(kJobUpdateInterval, [this, state, id, j] {
        state->pending.store(false);
        // A deleted job's card is gone and stays gone.
        if (findJob(id) == j) applyJobProgress(id);
      });
    });
  };
}

// A finished job has changed state, so its card, the counters and the Migrations table are rebuilt
// rather than updated in place. A job already deleted is ignored.
void GUI::onJobFinished(const std::string& id) {
  if (!findJob(id)) return;
  refreshJobsList();
  updateStats();
  refreshMigrationsTable();
}

void GUI::updateJobCard(QWidget* card, const models::MigrationJobData& d) {
  // The id, mode, name and buttons stay as built, and only the figures that move while a job runs
  // are rewritten.
  if (QLabel* l = FieldLabel(card, "bytes")) l->setText(Q(BytesText(d)));
  if (QLabel* l = FieldLabel(card, "rows")) l->setText(Q(RowsText(d)));
  if (QLabel* l = FieldLabel(card, "files")) l->setText(Q(FilesText(d)));
  if (auto* l = card->findChild<QLabel*>("jobProgress")) l->setText(Q(ProgressText(d)));
  auto* bar = card->findChild<QProgressBar*>("jobProgressBar");
  if (bar) bar->setValue(ProgressBarValue(d));
  const std::string speed = SpeedText(d);
  auto* speedLabel = card->findChild<QLabel*>("jobSpeed");
  if (speed.empty()) {
    if (speedLabel) {
      // The label is deleted later, so its object name is cleared at once. A further update before
      // the deletion then finds no jobSpeed label and adds a fresh one instead of writing into
      // this one.
      speedLabel->hide();
      speedLabel->deleteLater();
      speedLabel->setObjectName(QString());
    }
  } else if (speedLabel) {
    speedLabel->setText(Q(speed));
  } else if (auto* v = qobject_cast<QVBoxLayout*>(card->layout()); v && bar) {
    QLabel* l = NewLabel(speed);
    l->setObjectName("jobSpeed");
    v->insertWidget(v->indexOf(bar) + 1, l);
  }
}

void GUI::applyJobProgress(const std::string& id) {
  auto job = findJob(id);
  if (!job) return;
  const models::MigrationJobData d = job->Snapshot();
  const QString state = Q(models::String(d.State));
  // The counters are recomputed on every progress tick as well.
  updateStats();

  // The Dashboard card: its figures in place, so that its buttons stay
  // where the pointer is; a card of another state is rebuilt with the list.
  if (jobsList) {
    for (int i = 0; i < jobsList->count(); ++i) {
      QWidget* card = jobsList->itemAt(i)->widget();
      if (!card || card->property("jobID").toString() != Q(id)) continue;
      // With the same state, only the figures change, so the card's widgets and buttons stay in
      // place. A changed state needs other buttons, so the whole list is rebuilt, and the loop
      // ends because its items have been replaced.
      if (card->property("jobState").toString() == state) {
        updateJobCard(card, d);
      } else {
        refreshJobsList();
      }
      break;
    }
  }

  // The job's Migrations row: its figures, or the whole table when the
  // rows no longer match the job table.
  if (QTableWidget* table = migrationsTable) {
    auto sorted = getJobsSlice();
    // getJobsSlice gives the table's row order. A different row count means jobs were added or
    // removed, so the whole table is rebuilt instead.
    if (table->rowCount() != static_cast<int>(sorted.size())) {
      refreshMigrationsTable();
      return;
    }
    for (std::size_t r = 0; r < sorted.size(); ++r) {
      if (sorted[r] != job) continue;
      const int row = static_cast<int>(r);
      QWidget* status = table->cellWidget(row, 1);
      // Column 1 holds the status widget carrying jobState. With no status widget or a different
      // state, the table is rebuilt. Otherwise only columns 3 to 6 are refreshed through
      // updateMigrationCell.
      if (!status || status->property("jobState").toString() != state) {
        refreshMigrationsTable();
        return;
      }
      for (int c = 3; c <= 6; ++c) {
        if (QWidget* cell = table->cellWidget(row, c)) updateMigrationCell(row, c, cell);
      }
      break;
    }
  }
}

void GUI::afterJobChange() {
  // Runs after each create, start, pause, resume and delete.
  refreshJobsList();
  updateStats();
  // The Migrations table too, even when it is not in view: a tab that comes
  // into view shows the job table as it is, never as it was when last built.
  if (!tabs || tabs->currentIndex() != ScreenMigrations) refreshMigrationsTable();
  // The tab in view is refreshed last.
  refreshCurrentTab();
}

void GUI::showJobViewsAsTheyAre(int index) {
  // Only the Dashboard and Migrations tabs are rebuilt here, and any other index changes nothing.
  if (index == ScreenDashboard) {
    refreshJobsList();
    updateStats();
  } else if (index == ScreenMigrations) {
    refreshMigrationsTable();
  }
}

// ---- The New Migration dialog ----

void GUI::showNewJobDialog() {
  // A job needs both a source and a destination, so the dialog opens only when each list has at
  // least one entry.
  if (sources.empty()) {
    dialogs().ShowError("no data sources configured. Please add a data source first");
    return;
  }
  if (destinations.empty()) {
    dialogs().ShowError("no destinations configured. Please add a destination first");
    return;
  }
  openNewJobDialog({}, {});
}

void GUI::openNewJobDialog(const NewJobTyped& typed, const std::string& error) {
  auto* form = new QWidget();
  auto* v = new QVBoxLayout(form);
  v->addWidget(NewLabel("Create New Migration Job", Emphasis::Normal, {.bold = true}));
  v->addWidget(NewLabel("Name:"));
  auto* name = new QLineEdit();
  name->setObjectName("name");
  name->setPlaceholderText(QStringLiteral("Migration name"));
  name->setText(Q(typed.name));
  v->addWidget(name);
  // With nothing typed (nullopt), the box stays as built. An empty text clears the choice.
  // Otherwise the typed name is selected, and a name no longer listed gets findText's -1, which
  // means no choice.
  auto choose = [](QComboBox* box, const std::optional<std::string>& text) {
    if (!text) return;
    box->setCurrentIndex(text->empty() ? -1 : box->findText(Q(*text)));
  };
  v->addWidget(NewLabel("Source:"));
  QComboBox* source = NewSelect(getSourceNames(), "source");
  choose(source, typed.source);
  v->addWidget(source);
  v->addWidget(NewLabel("Destination:"));
  QComboBox* destination = NewSelect(getDestinationNames(), "destination");
  choose(destination, typed.destination);
  v->addWidget(destination);
  v->addWidget(NewLabel("Mode:"));
  QComboBox* mode = NewSelect({"initial", "incremental"}, "mode");
  choose(mode, typed.mode);
  v->addWidget(mode);
  if (!error.empty()) {
    QLabel* e = NewLabel(error, Emphasis::Danger);
    e->setObjectName("formError");
    v->addWidget(e);
  }

  // The QPointer guards let the callback check that the form's fields still exist when the dialog
  // answers.
  QPointer<QLineEdit> nameP(name);
  QPointer<QComboBox> sourceP(source), destinationP(destination), modeP(mode);
  dialogs().ShowCustom("New Migration", "Create", "Cancel", form, [=, this](bool create) {
    if (!create || !nameP || !sourceP || !destinationP || !modeP) return;
    const std::string jobName = S(nameP->text());
    // Index -1 means nothing was chosen and reads as an empty name, which fails the check below.
    const std::string sourceName = sourceP->currentIndex() < 0 ? "" : S(sourceP->currentText());
    const std::string destinationName = destinationP->currentIndex() < 0 ? "" : S(destinationP->currentText());
    if (jobName.empty() || sourceName.empty() || destinationName.empty()) {
      // The form comes back with what was typed, and says what is missing.
      openNewJobDialog({jobName, sourceName, destinationName, S(modeP->currentText())}, "all fields are required");
      dialogs().ShowError("all fields are required");
      return;
    }
    // Any mode text other than "initial" becomes incremental sync.
    const auto jobMode = S(modeP->currentText()) == "initial" ? models::MigrationMode::InitialMigration
                                                              : models::MigrationMode::IncrementalSync;
    // Names are turned back into ids here, and a name shared by two entries resolves to the first.
    createJob(jobName, jobMode, getSourceIDByName(sourceName), getDestinationIDByName(destinationName));
  });
}

// ---- Operations ----

void GUI::createJob(const std::string& name, models::MigrationMode mode, const std::string& sourceID,
                    const std::string& destinationID) {
  auto job = models::NewMigrationJob(name, mode, sourceID, destinationID, clock());
  const std::string id = job->ID();
  // The job is put in the table before afterJobChange, so its card and counts appear in the
  // rebuilt views.
  jobs[id] = job;
  logger.LogMigrationStart(id, name);
  afterJobChange();
  dialogs().ShowInformation("Success", "Created migration job: " + name);
}

void GUI::startJob(const std::string& id) {
  auto job = findJob(id);
  if (!job) {
    dialogs().ShowError("job not found");
    logger.Error("Job not found", {JobField(id)});
    return;
  }
  const auto d = job->Snapshot();
  // The configs are copied out by id at start time and handed to the executor as they are at that
  // moment.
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
  // The job's own state moves first. If Start refuses, no transfer is launched and nothing else
  // changes.
  if (auto st = job->Start(); !st) {
    dialogs().ShowError(st.error().message());
    logger.LogMigrationFailed(id, st.error());
    return;
  }
  logger.Info("Migration job started successfully", {JobField(id)});
  // Each job gets its own cancellable context derived from the window's. It is kept in jobCancels_
  // so that deleteJob can cancel it.
  auto [jobCtx, jobCancel] = base::WithCancel(ctx);
  auto st = executor->ExecuteJob(jobCtx, job, *source, *destination, jobUpdateCallback(job));
  // If the executor refuses, the job is marked failed and its context is cancelled, and no cancel
  // function is kept for it.
  if (!st) {
    logger.Error("Failed to execute job", {JobField(id), obs::ErrorField(st.error())});
    (void)job->Fail(st.error().message());
    dialogs().ShowError(st.error().message());
    jobCancel();
    return;
  }
  jobCancels_[id] = std::move(jobCancel);
  afterJobChange();
}

void GUI::changeJobState(const std::string& id, const JobStep& step) {
  auto job = findJob(id);
  if (!job) {
    dialogs().ShowError("job not found");
    logger.Error("Job not found", {JobField(id)});
    return;
  }
  logger.Info(fmt::format("{} migration job: {}", step.doing, job->Snapshot().Name), {JobField(id)});
  // step.op is the MigrationJob member to call, Pause or Resume here. JobStep also carries the log
  // texts for before, on failure and on success.
  if (auto st = ((*job).*step.op)(); !st) {
    dialogs().ShowError(st.error().message());
    logger.Error(step.failed, {JobField(id), obs::ErrorField(st.error())});
    return;
  }
  logger.Info(step.done, {JobField(id)});
  afterJobChange();
}

void GUI::pauseJob(const std::string& id) {
  changeJobState(id, {"Pausing", &models::MigrationJob::Pause, "Failed to pause job", "Migration job paused"});
}

void GUI::resumeJob(const std::string& id) {
  changeJobState(id, {"Resuming", &models::MigrationJob::Resume, "Failed to resume job", "Migration job resumed"});
}

void GUI::deleteJob(const std::string& id) {
  // The name is looked up now only for the question. The job is looked up again once the user
  // confirms, since it may be gone by then.
  const auto named = findJob(id);
  const std::string text = named ? fmt::format("Are you sure you want to delete the job \"{}\"?", named->Snapshot().Name)
                                 : std::string("Are you sure you want to delete this job?");
  dialogs().ShowConfirm("Confirm Delete", text, [this, id](bool yes) {
    if (!yes) return;
    auto job = findJob(id);
    if (!job) return;
    logger.Info(fmt::format("Deleting migration job: {}", job->Snapshot().Name), {JobField(id)});
    // A paused transfer would wait for a resume that can no longer come; a
    // running one goes on with the removed record.
    if (auto it = jobCancels_.find(id); it != jobCancels_.end()) {
      if (job->State() == MigrationState::Paused) it->second();
      jobCancels_.erase(it);
    }
    // Once the job is erased, findJob no longer returns it, so updates still posted for it skip
    // their refresh.
    jobs.erase(id);
    logger.Info("Migration job deleted", {JobField(id)});
    afterJobChange();
  });
}

}  // namespace orvane::gui

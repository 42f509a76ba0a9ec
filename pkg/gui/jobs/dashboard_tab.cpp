/*
 * Builds the Dashboard tab: a header, a toolbar, four counters bound to the controller's bindings,
 * and a scrolling list of job cards drawn from snapshots of `jobs_.jobs`, oldest first.
 * `refreshJobsList` throws every card away and builds them again. `showJobProgress` instead finds
 * a card by its `jobID` property and, while its `jobState` property still matches, rewrites only
 * its figures through `updateJobCard`. That function finds its labels by their `field` property or
 * object name. Card buttons call `JobsController` operations by job id. `createDashboardScreen`
 * must set `jobsList` first, since every list method returns early while it is null.
 */
#include "pkg/gui/jobs/dashboard_tab.h"

#include <algorithm>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/common/theme.h"
#include "pkg/gui/jobs/job_figures.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/gui/jobs/state_look.h"

namespace orvane::gui {

using models::MigrationState;

namespace {

QProgressBar* NewActivityIndicator() {
  // A bar without a range animates as "busy".
  auto* bar = new QProgressBar();
  bar->setObjectName("activity");
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(24, 8);
  return bar;
}

// Shared by `createJobCard` and `updateJobCard`, so a rebuilt card and an updated one word a
// figure the same way; totals follow the same rule as in the jobs view.
std::string BytesText(const models::MigrationJobData& d) {
  return d.BytesTotal && *d.BytesTotal > 0
             ? fmt::format("Bytes: {} / {}", formatBytes(d.BytesTransferred), formatBytes(*d.BytesTotal))
             : fmt::format("Bytes: {}", formatBytes(d.BytesTransferred));
}

std::string RowsText(const models::MigrationJobData& d) {
  return d.RowsTotal && *d.RowsTotal > 0 ? fmt::format("Rows: {} / {}", d.RowsTransferred, *d.RowsTotal)
                                         : fmt::format("Rows: {}", d.RowsTransferred);
}

std::string FilesText(const models::MigrationJobData& d) {
  return d.FilesTotal && *d.FilesTotal > 0 ? fmt::format("Files: {} / {}", d.FilesTransferred, *d.FilesTotal)
                                           : fmt::format("Files: {}", d.FilesTransferred);
}

// Empty when there is nothing to show (or the job is not running).
std::string SpeedText(const models::MigrationJobData& d) {
  if (d.State != MigrationState::InProgress) return {};
  std::string speed;
  if (d.TransferRateBPS && *d.TransferRateBPS > 0)
    speed = fmt::format("Speed: {}/s", formatBytes(*d.TransferRateBPS));
  if (d.ETASeconds && *d.ETASeconds > 0) {
    std::string eta = fmt::format("ETA: {}", formatDuration(*d.ETASeconds));
    // With both present the result reads "Speed: 1.5 KB/s  •  ETA: 2m 5s"; with only one, that
    // part stands alone.
    speed = speed.empty() ? eta : speed + "  •  " + eta;
  }
  return speed;
}

int ProgressBarValue(const models::MigrationJobData& d) {
  // Reads the percent through `shownPercent`, the same as `ProgressText`, so bar and text agree;
  // 12.34 gives 123 of 1000, and values outside 0–100 are clamped.
  return static_cast<int>(std::clamp(shownPercent(d) / 100.0, 0.0, 1.0) * 1000);
}

std::string ProgressText(const models::MigrationJobData& d) {
  return fmt::format("Progress: {:.1f}%", shownPercent(d));
}

// Matches the `field` property that `createJobCard` sets on each detail label; the first match
// wins, and null lets callers skip a missing label.
QLabel* FieldLabel(QWidget* card, const char* field) {
  for (QLabel* l : card->findChildren<QLabel*>()) {
    if (l->property("field").toString() == QLatin1String(field)) return l;
  }
  return nullptr;
}

}  // namespace

// ---- The frame ----

QWidget* DashboardTab::createDashboardScreen() {
  auto* listHolder = new QWidget();
  auto* list = new QVBoxLayout(listHolder);
  list->setObjectName("jobsList");
  // Set before `refreshJobsList`, which does nothing while `jobsList` is null.
  jobsList = list;
  refreshJobsList();

  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setWidget(listHolder);
  // At the window's minimum one job card stays in sight whole, also a
  // running one whose figures have three digits and whose counts have four.
  {
    // A throwaway running job with large totals gives a card as wide and tall as a real one can
    // get, so measuring it sizes the scroll area.
    auto sample = models::NewMigrationJob("", models::MigrationMode::InitialMigration, "", "");
    (void)sample->Start();
    sample->SetTotals(900ull << 30, std::nullopt, 9999);
    (void)sample->UpdateProgress(900ull << 20, 0, 0.1);
    sample->SetFilesTransferred(9999);
    QWidget* card = createJobCard(*sample);
    // Parented to the list so it is measured with the list's style, and hidden so it never shows.
    // It is deleted once measured, so its buttons can never be clicked.
    card->setParent(listHolder);
    card->hide();
    const QMargins m = list->contentsMargins();
    // Width from the card's minimum size hint, height from its full size hint, each with the
    // list's margins added.
    KeepInView(scroll, {PolishedMinimumSizeHint(card).width() + m.left() + m.right(),
                        PolishedSizeHint(card).height() + m.top() + m.bottom()});
    delete card;
  }

  auto* screen = new QWidget();
  auto* v = new QVBoxLayout(screen);
  v->addWidget(createHeader());
  v->addWidget(createToolbar());
  v->addWidget(createStatsPanel());
  v->addWidget(scroll, 1);
  return screen;
}

QWidget* DashboardTab::createHeader() {
  auto* header = new QWidget();
  auto* v = new QVBoxLayout(header);
  // When the image cannot be loaded and null comes back, the name is shown as bold text instead.
  if (QWidget* logo = NewImageFromFile("pkg/gui/assets/logo.jpg", QSize(120, 40))) {
    logo->setObjectName("logo");
    v->addWidget(logo, 0, Qt::AlignHCenter);
  } else {
    v->addWidget(NewLabel("orvane", Emphasis::Normal, {.bold = true, .centred = true}));
  }
  v->addWidget(NewLabel("Client Data Migration Tool", Emphasis::Normal, {.centred = true}));
  v->addWidget(NewSeparator());
  return header;
}

QWidget* DashboardTab::createStatsPanel() {
  auto* panel = new QWidget();
  auto* grid = new QGridLayout(panel);
  // Four cards in one row, each label bound to a controller counter, so `updateStats` changes them
  // without rebuilding.
  grid->addWidget(createStatCard("Total Jobs", jobs_.totalJobs), 0, 0);
  grid->addWidget(createStatCard("Active", jobs_.activeJobs), 0, 1);
  grid->addWidget(createStatCard("Completed", jobs_.completedJobs), 0, 2);
  grid->addWidget(createStatCard("Failed", jobs_.failedJobs), 0, 3);
  return panel;
}

QWidget* DashboardTab::createStatCard(const std::string& title, const std::shared_ptr<StringBinding>& counter) {
  auto* card = new QFrame();
  card->setObjectName("statCard");
  card->setFrameShape(QFrame::StyledPanel);
  auto* v = new QVBoxLayout(card);
  // Padding comes from the theme's "innerPadding" size, truncated to whole pixels.
  const int pad = static_cast<int>(customDarkTheme().Size("innerPadding"));
  v->setContentsMargins(pad, pad, pad, pad);
  QLabel* value = NewBoundLabel(counter, Emphasis::Normal, {.bold = true, .centred = true});
  value->setObjectName("statValue");
  v->addWidget(value);
  v->addWidget(NewLabel(title, Emphasis::Normal, {.centred = true}));
  return card;
}

QWidget* DashboardTab::createToolbar() {
  auto* bar = new QWidget();
  auto* v = new QVBoxLayout(bar);
  auto* row = new QHBoxLayout();
  row->addWidget(NewButton("New Migration", "add", Emphasis::Normal, [this] { jobs_.showNewJobDialog(); }));
  // Refresh only recounts through the controller; it does not rebuild the cards.
  row->addWidget(NewButton("Refresh", "refresh", Emphasis::Normal, [this] { jobs_.updateStats(); }));
  row->addStretch(1);
  v->addLayout(row);
  v->addWidget(NewSeparator());
  return bar;
}

// ---- The job list ----

void DashboardTab::showEmptyState() {
  if (!jobsList) return;
  ClearLayout(jobsList);
  jobsList->addStretch(1);
  jobsList->addWidget(NewLabel("No migration jobs yet", Emphasis::Normal, {.centred = true}));
  jobsList->addWidget(NewLabel("Click 'New Migration' to create your first job", Emphasis::Normal, {.centred = true}));
  jobsList->addStretch(1);
}

// Same rebuild as the jobs view: oldest first, with ties broken by ID, and a separator after each
// card.
void DashboardTab::refreshJobsList() {
  if (!jobsList) return;
  ClearLayout(jobsList);
  if (jobs_.jobs.empty()) {
    showEmptyState();
  } else {
    // Oldest first, so cards keep their places between rebuilds.
    std::vector<models::MigrationJobData> order;
    for (const auto& [id, job] : jobs_.jobs) order.push_back(job->Snapshot());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.ID < b.ID;
    });
    for (const auto& d : order) {
      jobsList->addWidget(createJobCard(*jobs_.jobs.at(d.ID)));
      jobsList->addWidget(NewSeparator());
    }
    jobsList->addStretch(1);
  }
  if (QWidget* w = jobsList->parentWidget()) w->update();
}

QWidget* DashboardTab::createJobCard(const models::MigrationJob& job) {
  const models::MigrationJobData d = job.Snapshot();
  const std::string state = models::String(d.State);
  const std::string id = d.ID;

  auto* card = new QFrame();
  card->setObjectName("jobCard");
  card->setProperty("jobID", Q(id));
  // `showJobProgress` compares this with the job's current state to choose between updating the
  // card and rebuilding the list.
  card->setProperty("jobState", Q(state));
  auto* v = new QVBoxLayout(card);
  const int pad = 8;
  v->setContentsMargins(pad, pad, pad, pad);

  // 1. Title row.
  auto* title = new QHBoxLayout();
  QLabel* name = NewShortenedLabel(d.Name, Emphasis::Normal, {.bold = true});
  name->setObjectName("jobName");
  // Stretch 1 lets a long name give up room to the state label and indicator instead of pushing
  // them out.
  title->addWidget(name, 1);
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
  // Each detail carries a field key that is stored as a property, so `updateJobCard` can find its
  // label without relying on grid positions.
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
  bar->setRange(0, 1000);
  bar->setValue(ProgressBarValue(d));
  bar->setTextVisible(false);
  v->addWidget(bar);
  if (std::string speed = SpeedText(d); !speed.empty()) {
    QLabel* l = NewLabel(speed);
    l->setObjectName("jobSpeed");
    v->addWidget(l);
  }
  // Why a job failed: wrapped, a long text cut in the middle so that its
  // cause at the end stays; the whole text in the tooltip.
  if (d.State == MigrationState::Failed && d.ErrorMessage && !d.ErrorMessage->empty()) {
    // The preview is limited to `kCardErrorChars` and drawn in the danger style.
    QLabel* l = NewLabel(ErrorPreview(*d.ErrorMessage, kCardErrorChars), Emphasis::Danger);
    l->setObjectName("jobError");
    l->setWordWrap(true);
    l->setToolTip(PlainToolTip(*d.ErrorMessage));
    v->addWidget(l);
  }

  // 5. Buttons by state.
  auto* buttons = new QHBoxLayout();
  // Buttons hold the controller and the id, not this tab or the job, so a click goes through the
  // controller's own lookup.
  JobsController* jobs = &jobs_;
  auto add = [&](const char* text, const char* icon, void (JobsController::*op)(const std::string&)) {
    buttons->addWidget(NewButton(text, icon, Emphasis::Normal, [jobs, id, op] { (jobs->*op)(id); }));
  };
  switch (d.State) {
    case MigrationState::Pending:
      add("Start", "play", &JobsController::startJob);
      add("Delete", "delete", &JobsController::deleteJob);
      break;
    case MigrationState::InProgress: add("Pause", "pause", &JobsController::pauseJob); break;
    case MigrationState::Paused:
      add("Resume", "play", &JobsController::resumeJob);
      add("Delete", "delete", &JobsController::deleteJob);
      break;
    case MigrationState::Completed:
    case MigrationState::Failed: add("Delete", "delete", &JobsController::deleteJob); break;
  }
  buttons->addStretch(1);
  v->addLayout(buttons);
  return card;
}

// Rewrites only the figures; the name, state, indicator and buttons stay. The caller rebuilds
// instead when the state has changed.
void DashboardTab::updateJobCard(QWidget* card, const models::MigrationJobData& d) {
  if (QLabel* l = FieldLabel(card, "bytes")) l->setText(Q(BytesText(d)));
  if (QLabel* l = FieldLabel(card, "rows")) l->setText(Q(RowsText(d)));
  if (QLabel* l = FieldLabel(card, "files")) l->setText(Q(FilesText(d)));
  if (auto* l = card->findChild<QLabel*>("jobProgress")) l->setText(Q(ProgressText(d)));
  auto* bar = card->findChild<QProgressBar*>("jobProgressBar");
  if (bar) bar->setValue(ProgressBarValue(d));
  const std::string speed = SpeedText(d);
  auto* speedLabel = card->findChild<QLabel*>("jobSpeed");
  // Three cases: there is no speed now, so the label is removed; a label exists, so its text is
  // set; or a label is needed, so one is inserted after the bar.
  if (speed.empty()) {
    if (speedLabel) {
      speedLabel->hide();
      speedLabel->deleteLater();
      // Clearing the name at once keeps `findChild` from finding this label again before
      // `deleteLater` removes it.
      speedLabel->setObjectName(QString());
    }
  } else if (speedLabel) {
    speedLabel->setText(Q(speed));
  } else if (auto* v = qobject_cast<QVBoxLayout*>(card->layout()); v && bar) {
    QLabel* l = NewLabel(speed);
    l->setObjectName("jobSpeed");
    // Inserted just after the bar, the same place `createJobCard` gives it.
    v->insertWidget(v->indexOf(bar) + 1, l);
  }
}

void DashboardTab::showJobProgress(const models::MigrationJobData& d) {
  // The card's figures in place, so that its buttons stay where the pointer
  // is; a card of another state is rebuilt with the list.
  if (!jobsList) return;
  const QString id = Q(d.ID);
  // Separators and the stretch carry no `jobID` (a stretch has no widget at all), so the loop
  // skips them. A job with no card yet changes nothing here.
  for (int i = 0; i < jobsList->count(); ++i) {
    QWidget* card = jobsList->itemAt(i)->widget();
    if (!card || card->property("jobID").toString() != id) continue;
    if (card->property("jobState").toString() == Q(models::String(d.State))) {
      updateJobCard(card, d);
    } else {
      // A state change alters the buttons and the indicator, so the whole list is built again.
      refreshJobsList();
    }
    // IDs are unique keys, so the search stops at the first card that matches.
    break;
  }
}

}  // namespace orvane::gui

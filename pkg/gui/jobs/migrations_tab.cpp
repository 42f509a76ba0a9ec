#include "pkg/gui/jobs/migrations_tab.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "pkg/gui/common/ui.h"
#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/jobs/job_figures.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/gui/jobs/state_look.h"

namespace orvane::gui {

namespace {

using models::MigrationState;

struct Column {
  const char* header;
  int width;
};
constexpr Column kColumns[] = {{"Name", 150},  {"Status", 120}, {"Mode", 100}, {"Progress", 80},
                               {"Bytes", 120}, {"Rows", 80},    {"Files", 80}, {"Actions", 150}};
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));
// A job's name widens its column up to this many characters; a longer one
// ends in "…" (the whole name in its tooltip), so the row's buttons stay in
// view.
constexpr std::size_t kNameChars = 24;

std::string Counted(std::int64_t done, const std::optional<std::int64_t>& total) {
  if (total && *total > 0) return fmt::format("{}/{}", done, *total);
  return fmt::format("{}", done);
}

QWidget* StatusView(MigrationState state, const std::optional<std::string>& error) {
  auto* view = new QWidget();
  auto* row = new QHBoxLayout(view);
  row->setContentsMargins(0, 0, 0, 0);
  if (state == MigrationState::InProgress) {
    auto* busy = new QProgressBar();
    busy->setObjectName("activity");
    busy->setRange(0, 0);  // an endless bar: the toolkit's activity indicator
    busy->setTextVisible(false);
    busy->setMaximumWidth(24);
    row->addWidget(busy);
  }
  row->addWidget(NewLabel(models::String(state), StateEmphasis(state)));
  // Why the job failed, cut short; the whole text in the tooltip.
  if (state == MigrationState::Failed && error && !error->empty()) {
    QLabel* why = NewLabel(ErrorPreview(*error, kRowErrorChars), Emphasis::Danger);
    why->setObjectName("jobError");
    why->setToolTip(PlainToolTip(*error));
    view->setToolTip(PlainToolTip(*error));
    row->addWidget(why);
  }
  row->addStretch(1);
  return view;
}

// The width a cell's content asks for, with the style sheet applied (a
// label not yet polished measures its text in another font).
int CellWidth(QWidget* cell) {
  cell->ensurePolished();
  for (QWidget* w : cell->findChildren<QWidget*>()) w->ensurePolished();
  if (QLayout* l = cell->layout()) l->invalidate();
  return cell->sizeHint().width() + 8;
}

// A cell's container: one view at a time.
QWidget* NewCell() {
  auto* cell = new QWidget();
  auto* l = new QHBoxLayout(cell);
  l->setContentsMargins(4, 0, 4, 0);
  return cell;
}

// Measures views as the table's cells show them: inside a cell of the table
// (its fonts and style), never shown.
class CellProbe {
 public:
  explicit CellProbe(QTableWidget* table) : cell_(NewCell()) {
    cell_->setParent(table->viewport());
    cell_->hide();
  }
  ~CellProbe() { delete cell_; }
  CellProbe(const CellProbe&) = delete;
  CellProbe& operator=(const CellProbe&) = delete;

  // The width of a cell that holds `view` (which the probe deletes).
  int Width(QWidget* view) {
    SetOnlyContent(cell_->layout(), view);
    const int w = CellWidth(cell_);
    ClearLayout(cell_->layout());
    return w;
  }
  int Width(std::string_view text, TextStyle style = {}) { return Width(NewLabel(text, Emphasis::Normal, style)); }

 private:
  QWidget* cell_;
};

// The figure texts of the widest kind a column can show: every digit the
// widest one of the font, every unit.
std::string WidestNumber(char digit, int digits) { return std::string(static_cast<std::size_t>(digits), digit); }

char WidestDigit(QTableWidget* table) {
  QLabel* l = NewLabel("0");
  l->setParent(table->viewport());
  l->hide();
  l->ensurePolished();
  const QFontMetrics fm = l->fontMetrics();
  char widest = '0';
  for (char d = '1'; d <= '9'; ++d) {
    if (fm.horizontalAdvance(QChar(d)) > fm.horizontalAdvance(QChar(widest))) widest = d;
  }
  delete l;
  return widest;
}

int Digits(std::int64_t n) {
  int digits = 1;
  for (n = n < 0 ? -n : n; n >= 10; n /= 10) ++digits;
  return digits;
}

}  // namespace

std::vector<std::shared_ptr<models::MigrationJob>> MigrationsTab::getJobsSlice() const {
  std::vector<std::pair<std::string, std::shared_ptr<models::MigrationJob>>> named;
  named.reserve(jobs_.jobs.size());
  for (const auto& [id, job] : jobs_.jobs) named.emplace_back(job->Snapshot().Name, job);
  // Byte order; the identifier only keeps equal names in one order.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->ID() < b.second->ID();
  });
  std::vector<std::shared_ptr<models::MigrationJob>> out;
  out.reserve(named.size());
  for (auto& [name, job] : named) out.push_back(std::move(job));
  return out;
}

QWidget* MigrationsTab::createMigrationActionButtons(const models::MigrationJob& job) {
  auto* row = new QWidget();
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  const std::string id = job.ID();
  JobsController* jobs = &jobs_;
  auto add = [&](const char* icon, void (JobsController::*op)(const std::string&)) {
    QPushButton* b = NewButton("", icon, Emphasis::Subtle, [jobs, id, op] { (jobs->*op)(id); });
    b->setObjectName(icon);
    h->addWidget(b);
  };
  const std::string state = models::String(job.State());
  if (state == "Pending") {
    add("play", &JobsController::startJob);
    add("delete", &JobsController::deleteJob);
  } else if (state == "InProgress") {
    add("pause", &JobsController::pauseJob);
  } else if (state == "Paused") {
    add("play", &JobsController::resumeJob);
    add("delete", &JobsController::deleteJob);
  } else {
    add("delete", &JobsController::deleteJob);
  }
  h->addStretch(1);
  return row;
}

void MigrationsTab::updateMigrationCell(int row, int column, QWidget* container) {
  auto sorted = getJobsSlice();
  if (row < 0 || static_cast<std::size_t>(row) >= sorted.size()) return;
  const models::MigrationJob& job = *sorted[static_cast<std::size_t>(row)];
  const models::MigrationJobData d = job.Snapshot();
  QWidget* view = nullptr;
  switch (column) {
    case 0: view = NewShortenedLabel(d.Name, Emphasis::Normal, {.bold = true}); break;
    case 1:
      view = StatusView(d.State, d.ErrorMessage);
      container->setProperty("jobState", Q(models::String(d.State)));
      break;
    case 2: view = NewLabel(models::String(d.Mode)); break;
    case 3: view = NewLabel(fmt::format("{:.1f}%", shownPercent(d))); break;
    case 4:
      view = NewLabel(d.BytesTotal && *d.BytesTotal > 0
                          ? fmt::format("{} / {}", formatBytes(d.BytesTransferred), formatBytes(*d.BytesTotal))
                          : formatBytes(d.BytesTransferred));
      break;
    case 5: view = NewLabel(Counted(d.RowsTransferred, d.RowsTotal)); break;
    case 6: view = NewLabel(Counted(d.FilesTransferred, d.FilesTotal)); break;
    case 7: view = createMigrationActionButtons(job); break;
    default: break;
  }
  if (view) SetOnlyContent(container->layout(), view);
  // A cell redrawn between builds (a job's figures) may need more room than
  // its column has: the column grows to it, never cutting its text.
  if (QTableWidget* table = migrationsTable; table && table->cellWidget(row, column) == container) {
    const int need = CellWidth(container);
    if (table->columnWidth(column) < need) table->setColumnWidth(column, need);
  }
  container->update();
}

// Column widths from what each column can show for the jobs as they are,
// not from the figures of the moment: a width changes only when a name, a
// total or an error changes, so the columns (and the buttons of the last)
// stay put while jobs run and from one rebuild to the next. Each column is
// at least its standard width and as wide as its header and its widest text,
// so nothing is cut where the table has the room (else it scrolls).
void MigrationsTab::setMigrationColumnWidths(QTableWidget* table) {
  CellProbe probe(table);
  const char d = WidestDigit(table);
  std::array<int, kColumnCount> width{};
  for (int c = 0; c < kColumnCount; ++c) {
    width[c] = std::max(kColumns[c].width, table->horizontalHeader()->sectionSizeHint(c));
  }
  auto grow = [&](int c, int w) { width[c] = std::max(width[c], w); };

  // What does not depend on a job: the states, the modes, the percentage,
  // the buttons of the state with the most of them.
  for (MigrationState state : {MigrationState::Pending, MigrationState::InProgress, MigrationState::Paused,
                               MigrationState::Completed, MigrationState::Failed})
    grow(1, probe.Width(StatusView(state, std::nullopt)));
  for (models::MigrationMode mode : {models::MigrationMode::InitialMigration, models::MigrationMode::IncrementalSync})
    grow(2, probe.Width(models::String(mode)));
  grow(3, probe.Width("100.0%"));
  const std::string widest = WidestNumber(d, 4);
  std::vector<std::string> oneValue = {widest + " B"};
  for (const char* unit : {"KB", "MB", "GB", "TB"}) oneValue.push_back(fmt::format("{}.{} {}", widest, d, unit));
  auto sample = models::NewMigrationJob("", models::MigrationMode::InitialMigration, "", "");
  grow(7, probe.Width(createMigrationActionButtons(*sample)));

  const int name_room = probe.Width(std::string(kNameChars, 'n'), {.bold = true});
  for (const auto& job : getJobsSlice()) {
    const models::MigrationJobData j = job->Snapshot();
    grow(0, std::min(probe.Width(j.Name, {.bold = true}), name_room));
    if (j.State == MigrationState::Failed) grow(1, probe.Width(StatusView(j.State, j.ErrorMessage)));
    for (const std::string& v : oneValue) {
      grow(4, probe.Width(j.BytesTotal && *j.BytesTotal > 0
                              ? fmt::format("{} / {}", v, formatBytes(*j.BytesTotal))
                              : v));
    }
    for (auto [c, done, total] : {std::tuple{5, j.RowsTransferred, j.RowsTotal},
                                  std::tuple{6, j.FilesTransferred, j.FilesTotal}}) {
      const bool counted = total && *total > 0;
      const std::string n = WidestNumber(d, Digits(counted ? *total : std::max<std::int64_t>(done, 9999)));
      grow(c, probe.Width(counted ? fmt::format("{}/{}", n, n) : n));
    }
  }
  for (int c = 0; c < kColumnCount; ++c) table->setColumnWidth(c, width[c]);
}

// Fills every cell of the table from the current job table.
void MigrationsTab::fillMigrationCells(QTableWidget* table) {
  const int rows = static_cast<int>(jobs_.jobs.size());
  table->setRowCount(rows);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < kColumnCount; ++c) {
      QWidget* cell = table->cellWidget(r, c);
      if (!cell) {
        cell = NewCell();
        table->setCellWidget(r, c, cell);
      }
      updateMigrationCell(r, c, cell);
    }
  }
  table->resizeRowsToContents();
  setMigrationColumnWidths(table);
}

QWidget* MigrationsTab::createMigrationsScreen() {
  auto* screen = new QWidget();
  auto* v = new QVBoxLayout(screen);
  v->addWidget(NewLabel("Migration Jobs", Emphasis::Normal, {.bold = true}));

  auto* toolbar = new QHBoxLayout();
  toolbar->addWidget(NewButton("New Migration", "add", Emphasis::Normal, [this] { jobs_.showNewJobDialog(); }));
  toolbar->addWidget(NewButton("Refresh", "refresh", Emphasis::Normal, [this] {
    jobs_.updateStats();
    refreshMigrationsTable();
  }));
  toolbar->addStretch(1);
  v->addLayout(toolbar);
  v->addWidget(NewSeparator());

  auto* table = new QTableWidget(0, kColumnCount);
  table->setObjectName("migrationsTable");
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionMode(QAbstractItemView::NoSelection);
  QStringList headers;
  for (const Column& c : kColumns) headers << QString::fromUtf8(c.header);
  table->setHorizontalHeaderLabels(headers);
  for (int c = 0; c < kColumnCount; ++c) table->setColumnWidth(c, kColumns[c].width);
  table->verticalHeader()->setVisible(true);  // row numbers from 1
  fillMigrationCells(table);
  migrationsTable = table;

  auto* holder = new QWidget();
  // At the window's minimum the header and three rows stay in sight, with
  // or without jobs (the holder shows the table or the empty state).
  {
    auto sample = models::NewMigrationJob("", models::MigrationMode::InitialMigration, "", "");
    QWidget* cell = NewCell();
    cell->setParent(table->viewport());
    cell->hide();
    cell->layout()->addWidget(createMigrationActionButtons(*sample));
    const int row = std::max(table->verticalHeader()->defaultSectionSize(), PolishedSizeHint(cell).height());
    delete cell;
    const int header = PolishedSizeHint(table->horizontalHeader()).height();
    holder->setMinimumHeight(RoomAround(table, {0, header + 3 * row}).height());
  }
  auto* list = new QVBoxLayout(holder);
  list->setContentsMargins(0, 0, 0, 0);
  list->setObjectName("migrationsList");
  migrationsList = list;
  refreshMigrationsContent();

  v->addWidget(holder, 1);
  return screen;
}

void MigrationsTab::refreshMigrationsContent() {
  QVBoxLayout* list = migrationsList;
  if (!list) return;
  QTableWidget* table = migrationsTable;
  // Take everything out; the table is kept, the empty state goes.
  while (QLayoutItem* item = list->takeAt(0)) {
    if (QWidget* w = item->widget(); w && w != table) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  if (!getJobsSlice().empty() && table) {
    list->addWidget(table);
    table->show();
  } else {
    if (table) {
      // Kept out of sight with the container, which deletes it in the end.
      if (QWidget* holder = list->parentWidget(); holder && table->parentWidget() != holder) table->setParent(holder);
      table->hide();
    }
    auto* empty = new QWidget();
    empty->setObjectName("migrationsEmpty");
    auto* e = new QVBoxLayout(empty);
    e->addStretch(1);
    e->addWidget(NewLabel("No migration jobs yet", Emphasis::Normal, {.centred = true}));
    e->addWidget(NewLabel("Click 'New Migration' to create your first job", Emphasis::Normal, {.centred = true}));
    e->addStretch(1);
    list->addWidget(empty);
  }
  if (QWidget* holder = list->parentWidget()) holder->update();
}

void MigrationsTab::refreshMigrationsTable() {
  if (QTableWidget* table = migrationsTable) {
    fillMigrationCells(table);
    table->viewport()->update();
  }
  refreshMigrationsContent();
}

void MigrationsTab::showJobProgress(const std::shared_ptr<models::MigrationJob>& job, models::MigrationState state) {
  QTableWidget* table = migrationsTable;
  if (!table) return;
  const QString shown = Q(models::String(state));
  auto sorted = getJobsSlice();
  if (table->rowCount() != static_cast<int>(sorted.size())) {
    refreshMigrationsTable();
    return;
  }
  for (std::size_t r = 0; r < sorted.size(); ++r) {
    if (sorted[r] != job) continue;
    const int row = static_cast<int>(r);
    QWidget* status = table->cellWidget(row, 1);
    if (!status || status->property("jobState").toString() != shown) {
      refreshMigrationsTable();
      return;
    }
    for (int c = 3; c <= 6; ++c) {
      if (QWidget* cell = table->cellWidget(row, c)) updateMigrationCell(row, c, cell);
    }
    break;
  }
}

}  // namespace orvane::gui

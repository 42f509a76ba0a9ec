#include "pkg/gui/jobs/logs_tab.h"

#include <fcntl.h>
#include <unistd.h>

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "pkg/gui/common/config_store.h"
#include "pkg/gui/common/ui.h"
#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/common/theme.h"
#include "pkg/gui/jobs/log_entries.h"
#include "pkg/platform/paths/files.h"

namespace orvane::gui {

namespace {

inline constexpr std::size_t kShownLogLines = 500;
inline constexpr char kLogFileName[] = "migrations.log";

std::string LogPath(const std::string& dir) { return fmt::format("{}/{}", dir, kLogFileName); }

constexpr const char* kLogHeaders[] = {"Time", "Level", "Message"};

// How often the tab reads the file again while it is in view.
constexpr std::chrono::milliseconds kLogsReloadInterval{2000};

// The message of an entry as the detail view shows it: its whole text and
// where it was written; the stack stays in the tooltip.
QString DetailText(const LogEntry& e) {
  std::string text = e.Message;
  if (!e.Time.empty() || !e.Level.empty()) text = fmt::format("{}  {}\n{}", e.Time, e.Level, e.Message);
  if (!e.Caller.empty()) text += "\n(" + e.Caller + ")";
  return Q(text);
}

// One build of the screen: its list of entries, shared by the table, the
// detail view and the three buttons.
struct LogsView {
  std::vector<LogEntry> entries;
  QPointer<QTableWidget> table;
  QPointer<QStackedWidget> content;  // page 0: the table, page 1: the empty state
  QPointer<QPlainTextEdit> detail;
  // The newest line is at the bottom: a view that shows it goes on showing
  // it as lines come and as it is laid out; one scrolled back to older lines
  // stays where it is.
  bool followBottom = true;
  // The raw lines the table shows, row by row.
  std::vector<std::string> shown;

  // Reads the file again (nothing happens without a logs folder).
  void Reload() {
    auto dir = getLogsDir();
    if (!dir) return;
    entries = readLogEntries(LogPath(*dir), kShownLogLines);
    Redraw();
  }

  void ShowDetail(int row) {
    if (!detail) return;
    if (row < 0 || row >= static_cast<int>(entries.size())) return;
    detail->setPlainText(DetailText(entries[static_cast<std::size_t>(row)]));
  }

  void Redraw() {
    if (!table) return;
    // The line being read stays selected across reloads when it is still
    // among the entries (the file grows at its end, older lines drop off).
    std::optional<std::string> selected;
    if (const int row = table->currentRow(); row >= 0 && row < static_cast<int>(shown.size())) {
      selected = shown[static_cast<std::size_t>(row)];
    }
    shown.clear();
    for (const LogEntry& e : entries) shown.push_back(e.Raw);
    const QSignalBlocker quiet(table);
    table->clearSelection();
    table->setCurrentItem(nullptr);
    table->setRowCount(static_cast<int>(entries.size()));
    const Theme& theme = customDarkTheme();
    for (int r = 0; r < static_cast<int>(entries.size()); ++r) {
      const LogEntry& e = entries[static_cast<std::size_t>(r)];
      const std::string* texts[] = {&e.Time, &e.Level, &e.Message};
      const Emphasis looks[] = {Emphasis::Subtle, LevelEmphasis(e.Level), Emphasis::Normal};
      for (int c = 0; c < 3; ++c) {
        // Items show their text as plain text, never as markup.
        auto* item = new QTableWidgetItem(Q(*texts[c]));
        item->setForeground(EmphasisColor(theme, looks[c]));
        item->setData(Qt::UserRole, QString::fromLatin1(EmphasisName(looks[c])));
        // Where the entry was written and its stack trace, folded into the
        // message's tooltip rather than rows of their own.
        if (c == 2 && (!e.Caller.empty() || !e.Stack.empty())) {
          std::string details = e.Caller;
          for (const std::string& frame : e.Stack) {
            if (!details.empty()) details.push_back('\n');
            details.append(frame);
          }
          item->setToolTip(PlainToolTip(details));
        }
        table->setItem(r, c, item);
      }
    }
    // Time and level as wide as their texts; the message takes the rest.
    table->resizeColumnToContents(0);
    table->resizeColumnToContents(1);
    const bool follow = followBottom;
    if (selected) {
      for (int r = static_cast<int>(shown.size()) - 1; r >= 0; --r) {
        if (shown[static_cast<std::size_t>(r)] == *selected) {
          table->setCurrentCell(r, 2, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
          break;
        }
      }
    }
    followBottom = follow;
    if (followBottom) table->scrollToBottom();
    if (detail && entries.empty()) detail->clear();
    if (content) content->setCurrentIndex(entries.empty() ? 1 : 0);
  }
};

// Reads the file when the tab comes into view, and again every few seconds
// while it stays there.
class LogsFollower final : public QObject {
 public:
  LogsFollower(QWidget* screen, std::shared_ptr<LogsView> view) : QObject(screen), view_(std::move(view)) {
    timer_ = new QTimer(this);
    timer_->setObjectName("logsReloadTimer");
    timer_->setInterval(kLogsReloadInterval);
    connect(timer_, &QTimer::timeout, this, [this] { view_->Reload(); });
    screen->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent()) {
      if (event->type() == QEvent::Show) {
        view_->Reload();
        timer_->start();
      } else if (event->type() == QEvent::Hide) {
        timer_->stop();
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::shared_ptr<LogsView> view_;
  QTimer* timer_;
};

}  // namespace

QWidget* LogsTab::createLogsScreen() {
  auto view = std::make_shared<LogsView>();
  if (auto dir = getLogsDir()) view->entries = readLogEntries(LogPath(*dir), kShownLogLines);

  auto* table = new QTableWidget(0, 3);
  table->setObjectName("logsTable");
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setWordWrap(false);
  // Selecting a line (also again after a reload) never moves the view.
  table->setAutoScroll(false);
  table->setTextElideMode(Qt::ElideRight);  // the whole text is in the detail view
  QStringList headers;
  for (const char* h : kLogHeaders) headers << QString::fromUtf8(h);
  table->setHorizontalHeaderLabels(headers);
  table->horizontalHeader()->setStretchLastSection(true);
  view->table = table;
  QScrollBar* bar = table->verticalScrollBar();
  QObject::connect(bar, &QScrollBar::rangeChanged, table, [view, bar](int, int max) {
    if (view->followBottom) bar->setValue(max);
  });
  QObject::connect(bar, &QScrollBar::valueChanged, table,
                   [view, bar](int value) { view->followBottom = value >= bar->maximum(); });

  // The selected line's whole message, wrapped, as plain text.
  auto* detail = new QPlainTextEdit();
  detail->setObjectName("logDetail");
  detail->setReadOnly(true);
  detail->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  detail->setPlaceholderText(QStringLiteral("Select a line to read its whole message"));
  detail->setMaximumHeight(detail->fontMetrics().lineSpacing() * 6 + 2 * detail->frameWidth() + 8);
  // At the window's minimum the table keeps its header and five lines in
  // sight, and the detail view three lines.
  detail->setMinimumHeight(detail->fontMetrics().lineSpacing() * 3 + 2 * detail->frameWidth() + 8);
  KeepInView(table, {0, PolishedSizeHint(table->horizontalHeader()).height() +
                            5 * table->verticalHeader()->defaultSectionSize()});
  view->detail = detail;
  QObject::connect(table, &QTableWidget::currentCellChanged, detail,
                   [view](int row, int, int, int) { view->ShowDetail(row); });

  auto* empty = new QWidget();
  empty->setObjectName("logsEmpty");
  auto* e = new QVBoxLayout(empty);
  e->addStretch(1);
  e->addWidget(NewLabel("No logs available yet", Emphasis::Normal, {.centred = true}));
  e->addWidget(NewLabel("Logs will appear here when migrations are performed", Emphasis::Normal, {.centred = true}));
  e->addStretch(1);

  auto* tablePage = new QWidget();
  auto* tv = new QVBoxLayout(tablePage);
  tv->setContentsMargins(0, 0, 0, 0);
  tv->addWidget(table, 1);
  tv->addWidget(detail);

  auto* content = new QStackedWidget();
  content->setObjectName("logsContent");
  content->addWidget(tablePage);
  content->addWidget(empty);
  view->content = content;
  view->Redraw();

  auto* buttons = new QHBoxLayout();
  buttons->addWidget(NewButton("Refresh", "refresh", Emphasis::Normal, [view] { view->Reload(); }));
  buttons->addWidget(NewButton("Clear Logs", "delete", Emphasis::Normal, [this, view] {
    services_.dialogs.ShowConfirm("Clear Logs", "Are you sure you want to clear all logs?", [this, view](bool yes) {
      if (!yes) return;
      auto dir = getLogsDir();
      if (!dir) return;
      // The desktop logger appends to the same file and goes on at its new
      // end. A link or a pipe in the file's place is left alone.
      if (auto fd = platform::paths::OpenRegularFile(LogPath(*dir), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
        ::close(*fd);
      } else {
        services_.logger.Error("Failed to clear the logs: " + fd.error().message());
      }
      view->entries.clear();
      view->Redraw();
      services_.logger.Info("Logs cleared");
    });
  }));
  buttons->addWidget(NewButton("Open Logs Folder", "folder-open", Emphasis::Normal, [this] {
    auto dir = getLogsDir();
    if (!dir) return;
    services_.logger.Info(fmt::format("Logs directory: {}", *dir));
    services_.dialogs.ShowInformation("Logs Location", fmt::format("Logs are stored in:\n{}", *dir));
  }));
  buttons->addStretch(1);

  auto* screen = new QWidget();
  auto* v = new QVBoxLayout(screen);
  v->addWidget(NewLabel("Migration Logs", Emphasis::Normal, {.bold = true}));
  v->addWidget(NewLabel("View migration activity logs", Emphasis::Subtle));
  v->addWidget(NewSeparator());
  v->addLayout(buttons);
  v->addWidget(content, 1);
  new LogsFollower(screen, view);
  return screen;
}

}  // namespace orvane::gui

// The Logs tab: the last 500 lines of the window's "migrations.log" as a
// table of time, level and message, with buttons to read the file again, to
// empty it and to show where it lies.
#include <fcntl.h>
#include <unistd.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <fmt/format.h>

#include "pkg/gui/config_store.h"
#include "pkg/gui/gui.h"
#include "pkg/gui/log_entries.h"
#include "pkg/gui/theme.h"

namespace orvane::gui {

namespace {

inline constexpr std::size_t kShownLogLines = 500;
inline constexpr char kLogFileName[] = "migrations.log";

std::string LogPath(const std::string& dir) { return fmt::format("{}/{}", dir, kLogFileName); }

struct LogColumn {
  const char* header;
  int width;
};
constexpr LogColumn kLogColumns[] = {{"Time", 160}, {"Level", 80}, {"Message", 500}};

// One build of the screen: its list of entries, shared by the table and the
// three buttons.
struct LogsView {
  std::vector<LogEntry> entries;
  QPointer<QTableWidget> table;
  QPointer<QStackedWidget> content;  // page 0: the table, page 1: the empty state

  void Redraw() {
    if (!table) return;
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
    if (content) content->setCurrentIndex(entries.empty() ? 1 : 0);
  }
};

}  // namespace

QWidget* GUI::createLogsScreen() {
  auto view = std::make_shared<LogsView>();
  if (auto dir = getLogsDir()) view->entries = readLogEntries(LogPath(*dir), kShownLogLines);

  auto* table = new QTableWidget(0, 3);
  table->setObjectName("logsTable");
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setWordWrap(false);
  table->setTextElideMode(Qt::ElideNone);  // cut off at the cell's width
  QStringList headers;
  for (const LogColumn& c : kLogColumns) headers << QString::fromUtf8(c.header);
  table->setHorizontalHeaderLabels(headers);
  for (int c = 0; c < 3; ++c) table->setColumnWidth(c, kLogColumns[c].width);
  view->table = table;

  auto* empty = new QWidget();
  empty->setObjectName("logsEmpty");
  auto* e = new QVBoxLayout(empty);
  e->addStretch(1);
  e->addWidget(NewLabel("No logs available yet", Emphasis::Normal, {.centred = true}));
  e->addWidget(NewLabel("Logs will appear here when migrations are performed", Emphasis::Normal, {.centred = true}));
  e->addStretch(1);

  auto* content = new QStackedWidget();
  content->setObjectName("logsContent");
  content->addWidget(table);
  content->addWidget(empty);
  view->content = content;
  view->Redraw();

  auto* buttons = new QHBoxLayout();
  buttons->addWidget(NewButton("Refresh", "refresh", Emphasis::Normal, [view] {
    auto dir = getLogsDir();
    if (!dir) return;
    view->entries = readLogEntries(LogPath(*dir), kShownLogLines);
    view->Redraw();
  }));
  buttons->addWidget(NewButton("Clear Logs", "delete", Emphasis::Normal, [this, view] {
    dialogs().ShowConfirm("Clear Logs", "Are you sure you want to clear all logs?", [this, view](bool yes) {
      if (!yes) return;
      auto dir = getLogsDir();
      if (!dir) return;
      // The desktop logger appends to the same file and goes on at its new end.
      int fd = ::open(LogPath(*dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      view->entries.clear();
      view->Redraw();
      logger.Info("Logs cleared");
    });
  }));
  buttons->addWidget(NewButton("Open Logs Folder", "folder-open", Emphasis::Normal, [this] {
    auto dir = getLogsDir();
    if (!dir) return;
    logger.Info(fmt::format("Logs directory: {}", *dir));
    dialogs().ShowInformation("Logs Location", fmt::format("Logs are stored in:\n{}", *dir));
  }));
  buttons->addStretch(1);

  auto* screen = new QWidget();
  auto* v = new QVBoxLayout(screen);
  v->addWidget(NewLabel("Migration Logs", Emphasis::Normal, {.bold = true}));
  v->addWidget(NewLabel("View migration activity logs", Emphasis::Subtle));
  v->addWidget(NewSeparator());
  v->addLayout(buttons);
  v->addWidget(content, 1);
  return screen;
}

}  // namespace orvane::gui

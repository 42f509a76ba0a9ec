/*
 * Stands in for the window's dialogs and builds a window on fakes for tests, then lets them drive
 * the event loop and search what a view shows. FakeDialogs keeps each shown dialog as a shared
 * RecordedDialog in `shown`, oldest first. Tests read those records and press their buttons
 * through Press. ShowCustom also hands back a FakeHandle that acts on the same record. TestWindow
 * builds the GUI from fake options, and its destructor waits for the GUI's tasks before tearing it
 * down and flushing deferred deletions. The free helpers look only at widgets not hidden
 * themselves, in findChildren order.
 */
#include "testing/support/gui/gui_test_support.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <chrono>
#include <QTabWidget>

namespace orvane::gui::testing {

namespace {

// Holds the record weakly, so once Clear drops it from `shown`, Hide does nothing and Visible
// reports false.
class FakeHandle final : public DialogHandle {
 public:
  explicit FakeHandle(std::weak_ptr<RecordedDialog> d) : d_(std::move(d)) {}
  void Hide() override {
    if (auto d = d_.lock()) d->open = false;
  }
  bool Visible() const override {
    auto d = d_.lock();
    return d && d->open;
  }

 private:
  std::weak_ptr<RecordedDialog> d_;
};

}  // namespace

void FakeDialogs::ShowError(const std::string& text) {
  auto d = std::make_shared<RecordedDialog>();
  d->kind = RecordedDialog::Error;
  d->title = "Error";
  d->text = text;
  shown.push_back(d);
}

void FakeDialogs::ShowInformation(const std::string& title, const std::string& text) {
  auto d = std::make_shared<RecordedDialog>();
  d->kind = RecordedDialog::Information;
  d->title = title;
  d->text = text;
  shown.push_back(d);
}

void FakeDialogs::ShowConfirm(const std::string& title, const std::string& text,
                              std::function<void(bool)> on_answer) {
  auto d = std::make_shared<RecordedDialog>();
  d->kind = RecordedDialog::Confirm;
  d->title = title;
  d->text = text;
  d->confirm = "Yes";
  d->dismiss = "No";
  d->callback = std::move(on_answer);
  shown.push_back(d);
}

std::shared_ptr<DialogHandle> FakeDialogs::ShowCustom(const std::string& title, const std::string& confirm,
                                                      const std::string& dismiss, QWidget* content,
                                                      std::function<void(bool)> on_choice, QSize size) {
  auto d = std::make_shared<RecordedDialog>();
  d->kind = RecordedDialog::Custom;
  d->title = title;
  d->confirm = confirm;
  d->dismiss = dismiss;
  d->size = size;
  // The record takes ownership of the content widget; Press frees it after the callback, otherwise
  // it goes with the record.
  d->content.reset(content);
  d->callback = std::move(on_choice);
  shown.push_back(d);
  // The handle does not keep the record alive; `shown` does.
  return std::make_shared<FakeHandle>(d);
}

std::vector<std::string> FakeDialogs::Errors() const {
  std::vector<std::string> out;
  for (const auto& d : shown) {
    if (d->kind == RecordedDialog::Error) out.push_back(d->text);
  }
  return out;
}

// The pointer stays valid only while the record remains in `shown`, so Clear ends it.
RecordedDialog* FakeDialogs::Last() { return shown.empty() ? nullptr : shown.back().get(); }

RecordedDialog* FakeDialogs::Last(RecordedDialog::Kind kind) {
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    if ((*it)->kind == kind) return it->get();
  }
  return nullptr;
}

void FakeDialogs::Press(RecordedDialog& d, bool confirm) {
  // A dialog already closed by Press or Hide ignores further presses, so its callback runs at most
  // once through Press.
  if (!d.open) return;
  d.open = false;
  // The callback may show further dialogs (and so grow `shown`): keep what
  // it needs alive through the call.
  auto callback = d.callback;
  if (callback) callback(confirm);
  // Freed only after the callback returns, so the callback can still read the widgets it put in
  // the content.
  d.content.reset();
}

GUIOptions TestWindow::Options() {
  GUIOptions o;
  o.dialogs = dialogs;
  o.notifier = notifier;
  o.logger = observability::NewLoggerWithOutputs(observability::DesktopLogConfig(),
                                                 {observability::Output{log, false}});
  // Every assistant host gets an empty terminal, so no chat terminal is ever built.
  o.chat_terminal = [](const AssistantHost&) { return std::shared_ptr<ChatTerminal>(); };
  o.skip_sign_in = true;
  o.system_tray = false;
  return o;
}

GUI& TestWindow::Make(float width, float height) { return Make(Options(), width, height); }

GUI& TestWindow::Make(GUIOptions options, float width, float height) {
  gui = NewGUI("orvane Sync - Client Data Migration", false, width, height, std::move(options));
  return *gui;
}

TestWindow::~TestWindow() {
  // Background tasks may still use the GUI, so they finish before it is destroyed; FlushUi then
  // runs the deletions its teardown posted.
  if (gui) gui->waitForTasks();
  gui.reset();
  FlushUi();
}

core::DataSourceConfig MakeSource(const std::string& id, const std::string& name, const std::string& kind) {
  core::DataSourceConfig s;
  s.ID = id;
  s.Name = name;
  s.SourceType = kind;
  return s;
}

core::DestinationConfig MakeDestination(const std::string& id, const std::string& name, const std::string& kind) {
  core::DestinationConfig d;
  d.ID = id;
  d.Name = name;
  d.DestType = kind;
  return d;
}

void FlushUi() {
  // Several rounds, because handling one event or deletion can post more; DeferredDelete events
  // are sent explicitly, since processEvents alone may leave them queued.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

bool ProcessEventsUntil(const std::function<bool()>& done) {
  // Steady clock, so a change of the wall clock cannot shorten or stretch the one-minute limit.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    FlushUi();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    // Blocks up to 50 ms for a new event instead of spinning, and done() is checked again after
    // each wake.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
}

QWidget* RebuildTab(GUI& gui, int index) {
  // refreshCurrentTab rebuilds whichever tab is current, so the index is selected first.
  gui.tabs->setCurrentIndex(index);
  gui.refreshCurrentTab();
  FlushUi();
  return gui.tabs->widget(index);
}

std::vector<std::string> LabelTexts(const QWidget* w) {
  std::vector<std::string> out;
  for (const QLabel* l : w->findChildren<QLabel*>()) {
    // Skips labels hidden themselves and labels with empty text; a label whose parent alone is
    // hidden still counts.
    if (!l->isHidden() && !l->text().isEmpty()) out.push_back(l->text().toStdString());
  }
  return out;
}

QPushButton* FindButton(const QWidget* w, const std::string& text) {
  for (QPushButton* b : w->findChildren<QPushButton*>()) {
    // Compares the whole text exactly, so a button whose text has a mnemonic "&" matches only when
    // `text` includes it.
    if (!b->isHidden() && b->text().toStdString() == text) return b;
  }
  return nullptr;
}

std::vector<std::string> ButtonTexts(const QWidget* w) {
  std::vector<std::string> out;
  for (const QPushButton* b : w->findChildren<QPushButton*>()) {
    if (!b->isHidden()) out.push_back(b->text().toStdString());
  }
  return out;
}

bool HasLabel(const QWidget* w, const std::string& text) {
  for (const auto& t : LabelTexts(w)) {
    if (t == text) return true;
  }
  return false;
}

}  // namespace orvane::gui::testing

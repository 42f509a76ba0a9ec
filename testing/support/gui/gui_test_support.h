// Test helpers for the window: recording fakes of the dialogs and the
// notifications whose buttons a test can press, a window made with them, and
// ways to find what a view shows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "pkg/gui/common/dialogs.h"
#include "pkg/gui/common/gui.h"
#include "pkg/observability/logger.h"

namespace orvane::gui::testing {

struct RecordedDialog {
  enum Kind { Error, Information, Confirm, Custom };
  Kind kind = Error;
  std::string title;
  std::string text;     // Error, Information, Confirm
  std::string confirm;  // Custom: the confirm button ("" for none); Confirm: "Yes"
  std::string dismiss;  // Custom: the dismiss button; Confirm: "No"
  QSize size;
  std::unique_ptr<QWidget> content;  // Custom
  std::function<void(bool)> callback;
  bool open = true;
};

class FakeDialogs final : public Dialogs {
 public:
  void ShowError(const std::string& text) override;
  void ShowInformation(const std::string& title, const std::string& text) override;
  void ShowConfirm(const std::string& title, const std::string& text, std::function<void(bool)> on_answer) override;
  std::shared_ptr<DialogHandle> ShowCustom(const std::string& title, const std::string& confirm,
                                           const std::string& dismiss, QWidget* content,
                                           std::function<void(bool)> on_choice, QSize size) override;

  // Every dialog shown, oldest first.
  std::vector<std::shared_ptr<RecordedDialog>> shown;
  // The texts of the error dialogs shown.
  std::vector<std::string> Errors() const;
  // The newest dialog (of a kind), or nullptr.
  RecordedDialog* Last();
  RecordedDialog* Last(RecordedDialog::Kind kind);
  // Presses a button of an open dialog: its confirm button (or "Yes") when
  // true, else its dismiss button (or "No"). The dialog closes first, as on
  // screen; its content lives until the callback has returned.
  void Press(RecordedDialog& d, bool confirm);
  void Clear() { shown.clear(); }
};

class FakeNotifier final : public Notifier {
 public:
  void Notify(const std::string& title, const std::string& text) override { sent.push_back({title, text}); }
  struct Sent {
    std::string title, text;
  };
  std::vector<Sent> sent;
};

// A window on fakes: recording dialogs and notifications, a log in memory, no
// tray, no assistant, the main screen without sign-in.
struct TestWindow {
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<observability::MemorySink> log = std::make_shared<observability::MemorySink>();
  std::unique_ptr<GUI> gui;

  // Options a test may change before Make.
  GUIOptions Options();
  GUI& Make(float width = 1200, float height = 800);
  GUI& Make(GUIOptions options, float width = 1200, float height = 800);
  ~TestWindow();
};

// Records for the window's lists, every other field empty.
core::DataSourceConfig MakeSource(const std::string& id, const std::string& name, const std::string& kind = "FileSystem");
core::DestinationConfig MakeDestination(const std::string& id, const std::string& name, const std::string& kind = "S3");

// Processes posted events, deferred deletions included.
void FlushUi();
// Processes events until done() holds; false when a generous safety limit
// (a minute) passes first. Events from other threads wake it.
bool ProcessEventsUntil(const std::function<bool()>& done);
// Selects a tab, rebuilds it as refreshCurrentTab does and returns its page.
QWidget* RebuildTab(GUI& gui, int index);

// The texts of the visible labels under w, in layout order.
std::vector<std::string> LabelTexts(const QWidget* w);
// The first push button under w with that text, or nullptr.
QPushButton* FindButton(const QWidget* w, const std::string& text);
// The texts of the push buttons under w.
std::vector<std::string> ButtonTexts(const QWidget* w);
// Whether some label under w shows exactly that text.
bool HasLabel(const QWidget* w, const std::string& text);

}  // namespace orvane::gui::testing

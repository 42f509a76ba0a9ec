// The window's dialogs and notifications. Every dialog is non-blocking: it
// shows, returns at once, and calls back with the user's choice. Views reach
// them only through these interfaces, which tests replace with recording
// fakes that can "press" the buttons.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QPointer>
#include <QSize>

class QWidget;

namespace orvane::gui {

// A dialog on screen, for the few cases that close or resize it themselves.
class DialogHandle {
 public:
  virtual ~DialogHandle() = default;
  virtual void Hide() = 0;
  virtual bool Visible() const = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // An error dialog with the error's text.
  virtual void ShowError(const std::string& text) = 0;
  // An information dialog.
  virtual void ShowInformation(const std::string& title, const std::string& text) = 0;
  // A yes/no question: on_answer(true) for yes, false for no or a close.
  // No is the default (Enter), as every question asks before something is
  // deleted or stopped.
  virtual void ShowConfirm(const std::string& title, const std::string& text,
                           std::function<void(bool)> on_answer) = 0;
  // A dialog around content with a confirm and a dismiss button; an empty
  // confirm text gives the dismiss button alone. on_choice(true) for the
  // confirm button, false for dismiss or a close; the content still exists
  // while the callback runs and is deleted with the dialog afterwards. A
  // size of 0 by 0 lets the dialog size itself.
  virtual std::shared_ptr<DialogHandle> ShowCustom(const std::string& title, const std::string& confirm,
                                                   const std::string& dismiss, QWidget* content,
                                                   std::function<void(bool)> on_choice, QSize size = {}) = 0;
};

// Dialogs as real windows over the given parent.
std::shared_ptr<Dialogs> NewQtDialogs(QWidget* parent);

// Desktop notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Notify(const std::string& title, const std::string& text) = 0;
};

}  // namespace orvane::gui

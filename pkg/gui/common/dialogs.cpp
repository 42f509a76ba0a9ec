/*
 * Implements the dialog interface with real Qt windows. Every dialog is allocated on the heap over
 * the stored parent, made window-modal and started with open(), so it returns at once and deletes
 * itself when closed. Message boxes go through Message, which connects the callback, if any, to
 * the finished signal. ShowCustom builds a QDialog around the caller's content and a button box.
 * It returns a handle that watches that dialog through a QPointer.
 */
#include "pkg/gui/common/dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "pkg/gui/common/ui.h"

namespace orvane::gui {

namespace {

// Because dialog_ is a QPointer, it reads null once the dialog has deleted itself, so Hide then
// does nothing and Visible returns false.
class QtDialogHandle final : public DialogHandle {
 public:
  explicit QtDialogHandle(QDialog* d) : dialog_(d) {}
  void Hide() override {
    if (!dialog_) return;
    dialog_->hide();
    // Hiding alone does not close the dialog, so the delete-on-close attribute would not free it;
    // deleteLater frees it once control returns to the event loop.
    dialog_->deleteLater();
  }
  bool Visible() const override { return dialog_ && dialog_->isVisible(); }

 private:
  QPointer<QDialog> dialog_;
};

class QtDialogs final : public Dialogs {
 public:
  explicit QtDialogs(QWidget* parent) : parent_(parent) {}

  void ShowError(const std::string& text) override {
    // The null callback means nothing is connected to the box's finished signal.
    Message(QMessageBox::Critical, "Error", text, QMessageBox::Ok, nullptr);
  }

  void ShowInformation(const std::string& title, const std::string& text) override {
    Message(QMessageBox::Information, title, text, QMessageBox::Ok, nullptr);
  }

  void ShowConfirm(const std::string& title, const std::string& text, std::function<void(bool)> on_answer) override {
    // Every question asks before something is deleted or stopped: Enter,
    // like Escape, keeps things as they are.
    Message(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, std::move(on_answer),
            QMessageBox::No);
  }

  std::shared_ptr<DialogHandle> ShowCustom(const std::string& title, const std::string& confirm,
                                           const std::string& dismiss, QWidget* content,
                                           std::function<void(bool)> on_choice, QSize size) override {
    // If the parent widget is already gone, parent_ reads null and the dialog becomes a top-level
    // window of its own.
    auto* d = new QDialog(parent_);
    d->setWindowTitle(Q(title));
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(d);
    // Stretch 1 gives the content all extra height while the button row keeps its hint. The layout
    // reparents the content to the dialog, so it is deleted with it.
    if (content) layout->addWidget(content, 1);
    auto* box = new QDialogButtonBox();
    QPushButton* dismissButton = box->addButton(Q(dismiss), QDialogButtonBox::RejectRole);
    dismissButton->setIcon(ThemeIcon("cancel"));
    if (!confirm.empty()) {
      QPushButton* ok = box->addButton(Q(confirm), QDialogButtonBox::AcceptRole);
      ok->setIcon(ThemeIcon("confirm"));
      // Enter presses the confirm button; without one, no button is made default.
      ok->setDefault(true);
      SetEmphasis(ok, Emphasis::Prominent);
    }
    QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
    layout->addWidget(box);
    if (on_choice) {
      // The connection uses the dialog as its context. finished is emitted before the deferred
      // delete, so the content still exists inside fn. Closing by the title bar finishes as
      // Rejected, giving false.
      QObject::connect(d, &QDialog::finished, d, [fn = std::move(on_choice)](int r) { fn(r == QDialog::Accepted); });
    }
    // The asked size, but never smaller than the content wants: with large
    // fonts a size chosen for the usual ones would cut its text.
    if (size.width() > 0 && size.height() > 0) d->resize(size.expandedTo(d->sizeHint()));
    d->open();
    return std::make_shared<QtDialogHandle>(d);
  }

 private:
  void Message(QMessageBox::Icon icon, const std::string& title, const std::string& text,
               QMessageBox::StandardButtons buttons, std::function<void(bool)> on_answer,
               QMessageBox::StandardButton keep = QMessageBox::NoButton) {
    auto* box = new QMessageBox(icon, Q(title), Q(text), buttons, parent_);
    // Error texts and server messages are shown exactly as they are.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    if (on_answer) {
      // The answer is true only when Yes was the button clicked. Any other way of closing leaves
      // clickedButton different from the Yes button, so the answer is false.
      QObject::connect(box, &QMessageBox::finished, box, [box, fn = std::move(on_answer)](int) {
        fn(box->clickedButton() == box->button(QMessageBox::Yes));
      });
    }
    // Only ShowConfirm passes a button here. Making it both the default and the escape button is
    // what sends Enter and Escape to No.
    if (keep != QMessageBox::NoButton) {
      box->setDefaultButton(keep);
      box->setEscapeButton(keep);
    }
    box->open();
  }

  // This is a QPointer, so a deleted parent reads as null rather than dangling.
  QPointer<QWidget> parent_;
};

}  // namespace

std::shared_ptr<Dialogs> NewQtDialogs(QWidget* parent) { return std::make_shared<QtDialogs>(parent); }

}  // namespace orvane::gui

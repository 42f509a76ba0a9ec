/*
 * Tests the Qt dialogs on real widgets over a shown parent. Each test finds the opened dialog
 * among the visible top-level widgets and presses its buttons or keys. It then runs FlushUi so
 * that deferred deletions and queued calls complete before the results are checked. The UiTest
 * cases check label, threading and layout helpers from ui.h the same way.
 */
#include <thread>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/gui/common/dialogs.h"
#include "pkg/gui/common/ui.h"
#include "testing/support/gui/gui_test_support.h"

namespace orvane::gui {
namespace {

using testing::FlushUi;

// Parented dialogs are still windows, so they are listed here. A dialog that is hidden but not yet
// deleted is skipped, so a closed dialog is not found again.
template <class T>
T* OpenTopLevel() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
  }
  return nullptr;
}

// The real dialogs show outside text as it is and answer through callbacks.
TEST(QtDialogsTest, ErrorsArePlainTextAndConfirmAnswers) {
  QWidget parent;
  parent.show();
  auto dialogs = NewQtDialogs(&parent);
  // Markup and an ampersand must come back unchanged, which only happens when the box's text
  // format is plain.
  dialogs->ShowError("<b>denied</b> & <i>gone</i>");
  auto* box = OpenTopLevel<QMessageBox>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text().toStdString(), "<b>denied</b> & <i>gone</i>");
  EXPECT_EQ(box->windowTitle().toStdString(), "Error");
  box->button(QMessageBox::Ok)->click();
  // The box deletes itself only through the event loop, so it is flushed before checking that none
  // is open.
  FlushUi();
  EXPECT_EQ(OpenTopLevel<QMessageBox>(), nullptr);

  std::vector<bool> answers;
  for (auto button : {QMessageBox::Yes, QMessageBox::No}) {
    // Yes and then No are clicked in turn, which must record true and then false.
    dialogs->ShowConfirm("Confirm Delete", "Are you sure?", [&](bool yes) { answers.push_back(yes); });
    auto* ask = OpenTopLevel<QMessageBox>();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->windowTitle().toStdString(), "Confirm Delete");
    ask->button(button)->click();
    FlushUi();
  }
  EXPECT_THAT(answers, ::testing::ElementsAre(true, false));
}

// A question asks before something is deleted or stopped: neither Enter nor
// Escape says yes.
TEST(QtDialogsTest, EnterAndEscapeAnswerAQuestionWithNo) {
  QWidget parent;
  parent.show();
  auto dialogs = NewQtDialogs(&parent);
  std::vector<bool> answers;
  // Return and keypad Enter both trigger the default button and Escape the escape button; all
  // three must answer No.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    dialogs->ShowConfirm("Quit", "1 job is running; quit and stop it?", [&](bool yes) { answers.push_back(yes); });
    auto* ask = OpenTopLevel<QMessageBox>();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->defaultButton(), ask->button(QMessageBox::No));
    QTest::keyClick(ask, key);
    FlushUi();
    EXPECT_EQ(OpenTopLevel<QMessageBox>(), nullptr) << "key " << key;
  }
  EXPECT_THAT(answers, ::testing::ElementsAre(false, false, false));
}

TEST(QtDialogsTest, CustomDialogKeepsItsContentForTheCallback) {
  QWidget parent;
  parent.show();
  auto dialogs = NewQtDialogs(&parent);
  // The entry has no parent until ShowCustom puts it into the dialog; the QPointer shows when the
  // dialog deletes it.
  auto* entry = new QLineEdit();
  QPointer<QLineEdit> watch(entry);
  std::string seen;
  bool confirmed = false;
  auto handle = dialogs->ShowCustom("New Migration", "Create", "Cancel", entry,
                                    [&](bool ok) {
                                      confirmed = ok;
                                      // "(gone)" would appear if the content were deleted before
                                      // the callback ran.
                                      seen = watch ? watch->text().toStdString() : "(gone)";
                                    },
                                    QSize(500, 400));
  auto* d = OpenTopLevel<QDialog>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(handle->Visible());
  // The asked 500 by 400 is kept unless the dialog's size hint is larger in either dimension.
  EXPECT_EQ(d->size(), QSize(500, 400).expandedTo(d->sizeHint()));
  entry->setText("typed");
  testing::FindButton(d, "Create")->click();
  FlushUi();
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(seen, "typed");
  EXPECT_TRUE(watch.isNull());  // deleted with the dialog
  EXPECT_FALSE(handle->Visible());

  // Without a confirm text only the dismiss button is offered.
  auto only = dialogs->ShowCustom("Upgrading", "", "Background", new QLabel("..."), nullptr);
  auto* d2 = OpenTopLevel<QDialog>();
  ASSERT_NE(d2, nullptr);
  EXPECT_THAT(testing::ButtonTexts(d2), ::testing::ElementsAre("Background"));
  only->Hide();
  FlushUi();
  EXPECT_EQ(OpenTopLevel<QDialog>(), nullptr);

  // Content that needs more than the asked size (large fonts) gets it.
  auto* wide = new QLabel(QString(200, QChar('w')));
  // 200 'w' characters need far more than 40 by 20, so the dialog must grow to the label.
  auto big = dialogs->ShowCustom("Upgrading", "", "Background", wide, nullptr, QSize(40, 20));
  auto* d3 = OpenTopLevel<QDialog>();
  ASSERT_NE(d3, nullptr);
  EXPECT_GE(d3->width(), wide->sizeHint().width());
  EXPECT_GE(d3->height(), wide->sizeHint().height());
  big->Hide();
  FlushUi();
}

TEST(UiTest, LabelsShowOutsideTextPlainAndFollowTheirBinding) {
  std::unique_ptr<QLabel> l(NewLabel("<a href='x'>link</a>"));
  EXPECT_EQ(l->textFormat(), Qt::PlainText);
  auto binding = NewStringBinding("0");
  std::unique_ptr<QLabel> bound(NewBoundLabel(binding));
  EXPECT_EQ(bound->text().toStdString(), "0");
  binding->Set("<b>7</b>");
  EXPECT_EQ(bound->text().toStdString(), "<b>7</b>");
  EXPECT_EQ(bound->textFormat(), Qt::PlainText);
  bound.reset();
  binding->Set("8");  // a deleted label is left out
  EXPECT_EQ(binding->Get(), "8");
}

TEST(UiTest, BackgroundWorkReachesTheUiThread) {
  std::thread::id ran_on;
  bool ran = false;
  std::thread worker([&] {
    // The lambda is posted from the worker thread and must run later on the test's own thread.
    RunOnUiThread([&] {
      ran = true;
      ran_on = std::this_thread::get_id();
    });
  });
  worker.join();
  EXPECT_FALSE(ran);  // queued, not run on the worker
  FlushUi();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Work queued for a window that is gone by then is dropped.
  bool late = false;
  {
    testing::TestWindow w;
    GUI& gui = w.Make();
    // The posted call is still queued when the window is destroyed at the end of the block, so the
    // following flush must drop it.
    gui.startTask([&gui, &late] { gui.runOnUi([&late] { late = true; }); });
    gui.waitForTasks();
  }
  FlushUi();
  EXPECT_FALSE(late);
}

TEST(UiTest, ClearLayoutLetsAButtonEmptyItsOwnContainer) {
  QWidget holder;
  auto* layout = new QVBoxLayout(&holder);
  QPushButton* b = NewButton("Delete", "delete", Emphasis::Danger, [layout] { ClearLayout(layout); });
  layout->addWidget(b);
  layout->addWidget(NewLabel("x"));
  QPointer<QPushButton> watch(b);
  b->click();
  // The items are removed at once, but the clicked button's deletion waits for the flush, so its
  // own click handler finishes safely.
  EXPECT_EQ(layout->count(), 0);
  EXPECT_FALSE(watch.isNull());  // still there while its click runs
  FlushUi();
  EXPECT_TRUE(watch.isNull());
}

}  // namespace
}  // namespace orvane::gui

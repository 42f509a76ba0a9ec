// Helpers for the tests of the Sources, Destinations and Schedule tabs: a
// window on fakes with a home folder and a clock of each test's own, and ways
// to find, fill and press what a tab shows.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/config/config.h"
#include "pkg/gui/common/gui.h"
#include "pkg/gui/records/tab_cards.h"
#include "testing/support/gui/gui_test_support.h"
#include "testing/support/service_env.h"

namespace orvane::gui::testing {

// Points HOME at a folder of the test's own while it lives, so that saved
// configuration files stay apart between tests.
class ScopedHome {
 public:
  ScopedHome() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.str().c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;
  std::filesystem::path ConfigPath() const { return dir_ / ".config" / "orvane-sync" / "config.json"; }

 private:
  orvane::testing::TempDir dir_;
  std::optional<std::string> old_;
};

inline const base::SystemTime kTabTestNow{std::chrono::seconds(1'750'000'000)};

class TabTest : public ::testing::Test {
 protected:
  // Opens the window at tab `index`, with the lists given.
  GUI& Open(int index) {
    GUIOptions o = w_.Options();
    o.clock = &clock_;
    GUI& gui = w_.Make(o);
    gui.tabs->setCurrentIndex(index);
    gui.window->show();
    return gui;
  }
  GUI& gui() { return *w_.gui; }
  FakeDialogs& dialogs() { return *w_.dialogs; }
  std::vector<std::string> LogLines() const { return w_.log->Lines(); }
  std::string LogText() const { return w_.log->Text(); }

  // Rebuilds the selected tab, as the window does after a change elsewhere.
  void Refresh() {
    gui().refreshCurrentTab();
    FlushUi();
  }
  QWidget* Screen() { return gui().tabs->currentWidget(); }

  std::vector<QFrame*> Cards(const char* objectName) {
    FlushUi();
    std::vector<QFrame*> out;
    for (QFrame* f : Screen()->findChildren<QFrame*>(objectName)) out.push_back(f);
    return out;
  }
  QWidget* AddCardWidget(const char* objectName) {
    FlushUi();
    auto found = Screen()->findChildren<QWidget*>(objectName);
    EXPECT_EQ(found.size(), 1) << objectName;
    return found.empty() ? nullptr : found.front();
  }

  template <class W>
  static W* Child(const QWidget* in, const char* objectName) {
    W* w = in ? in->findChild<W*>(objectName) : nullptr;
    EXPECT_NE(w, nullptr) << objectName;
    return w;
  }
  static std::string Text(const QWidget* in, const char* objectName) {
    if (auto* l = in->findChild<QLabel*>(objectName)) return S(l->text());
    if (auto* e = in->findChild<QLineEdit*>(objectName)) return S(e->text());
    if (auto* c = in->findChild<QComboBox*>(objectName)) return ChosenText(c);
    ADD_FAILURE() << "no field " << objectName;
    return {};
  }
  // Types into an entry or picks an option, as the user would.
  void Set(const QWidget* in, const char* objectName, const std::string& value) {
    if (auto* e = in->findChild<QLineEdit*>(objectName)) {
      EXPECT_TRUE(e->isVisibleTo(gui().window)) << objectName << " is hidden";
      e->setText(Q(value));
      return;
    }
    if (auto* c = in->findChild<QComboBox*>(objectName)) {
      Choose(c, value);
      EXPECT_EQ(ChosenText(c), value) << objectName;
      return;
    }
    ADD_FAILURE() << "no field " << objectName;
  }
  using Fields = std::vector<std::pair<const char*, std::string>>;
  void Fill(const QWidget* in, const Fields& fields) {
    for (const auto& [field, value] : fields) Set(in, field, value);
  }
  bool Visible(const QWidget* w) { return w && w->isVisibleTo(gui().window); }
  // Presses a button that the user can see.
  void Press(const QWidget* in, const char* objectName) {
    QPushButton* b = Child<QPushButton>(in, objectName);
    if (!b) return;
    ASSERT_TRUE(Visible(b)) << objectName << " is hidden";
    b->click();
    FlushUi();
  }
  // The labels of the visible rows of a form area, in order.
  std::vector<std::string> VisibleRowLabels(const QWidget* area) {
    std::vector<std::pair<int, std::string>> rows;
    for (QLabel* l : area->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (Visible(l)) rows.emplace_back(area->layout()->indexOf(l), S(l->text()));
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.second);
    return out;
  }

  // The dialog shown last, which must be of that kind.
  RecordedDialog& LastDialog(RecordedDialog::Kind kind) {
    RecordedDialog* d = dialogs().Last();
    EXPECT_TRUE(d && d->kind == kind);
    static RecordedDialog none;
    return d && d->kind == kind ? *d : none;
  }

  // The configuration file as the daemon and the command line read it.
  config::ConfigData Saved() {
    gui().waitForSaves();
    auto doc = config::LoadConfig();
    EXPECT_TRUE(doc) << doc.error().message();
    return doc ? *doc : config::ConfigData{};
  }
  std::string SavedText() {
    gui().waitForSaves();
    return orvane::testing::ReadFile(home_.ConfigPath());
  }
  int SavedMode() {
    struct stat st{};
    return ::stat(home_.ConfigPath().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  // Declared in this order so that the window (and its save tasks) ends
  // before the clock and the home folder.
  ScopedHome home_;
  base::FakeClock clock_{kTabTestNow};
  TestWindow w_;
};

}  // namespace orvane::gui::testing

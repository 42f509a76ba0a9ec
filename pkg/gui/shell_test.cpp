#include <QMainWindow>
#include <QTabWidget>
#include <gtest/gtest.h>

#include "pkg/gui/gui_test_support.h"

namespace orvane::gui {
namespace {

using testing::TestWindow;

TEST(ShellTest, OpensWithSevenTabsAndZeroCounters) {
  TestWindow w;
  GUI& gui = w.Make();
  ASSERT_TRUE(gui.tabs);
  EXPECT_EQ(gui.tabs->count(), 7);
  EXPECT_EQ(gui.tabs->tabText(6).toStdString(), "⚙️  Settings");
  EXPECT_EQ(gui.totalJobs->Get(), "0");
}

}  // namespace
}  // namespace orvane::gui

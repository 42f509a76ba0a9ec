#include <QWidget>
#include <gtest/gtest.h>

#include "pkg/gui/common/widgets.h"

namespace orvane::gui {
namespace {

TEST(FixedSizeLayoutTest, EveryChildGetsTheSizeAtTheOrigin) {
  QWidget host;
  auto* layout = new FixedSizeLayout(520, 480, &host);
  auto* a = new QWidget;
  auto* b = new QWidget;
  layout->addWidget(a);
  layout->addWidget(b);
  EXPECT_EQ(layout->sizeHint(), QSize(520, 480));
  host.resize(900, 900);
  layout->setGeometry(QRect(0, 0, 900, 900));
  EXPECT_EQ(a->geometry(), QRect(0, 0, 520, 480));
  EXPECT_EQ(b->geometry(), QRect(0, 0, 520, 480));
  layout->SetSize(840, 700);
  layout->setGeometry(QRect(0, 0, 900, 900));
  EXPECT_EQ(a->geometry(), QRect(0, 0, 840, 700));
  EXPECT_EQ(host.sizeHint(), QSize(840, 700));

  // A child that needs more than the size (a larger font, a higher DPI)
  // gets it, and so does every other child.
  b->setMinimumSize(900, 650);
  EXPECT_EQ(layout->sizeHint(), QSize(900, 700));
  layout->setGeometry(QRect(0, 0, 1000, 1000));
  EXPECT_EQ(a->geometry(), QRect(0, 0, 900, 700));
  EXPECT_EQ(b->geometry(), QRect(0, 0, 900, 700));

  // Less room: the box is as large as the room, but never smaller than what
  // a child needs.
  b->setMinimumSize(300, 200);
  EXPECT_EQ(layout->minimumSize(), QSize(300, 200));
  layout->setGeometry(QRect(0, 0, 600, 400));
  EXPECT_EQ(a->geometry(), QRect(0, 0, 600, 400));
  layout->setGeometry(QRect(0, 0, 250, 150));
  EXPECT_EQ(b->geometry(), QRect(0, 0, 300, 200));
}

}  // namespace
}  // namespace orvane::gui

/*
 * Tests the assistant terminal's small widgets by driving them with Qt's own machinery: widgets
 * are painted into images to check pixel colours, synthetic enter, leave, mouse and key events are
 * sent through QTest or QApplication, and callbacks only bump counters or record strings in
 * locals. DropBubble's geometry is checked as numbers and as pixels, and TerminalInput is checked
 * for which keys reach which handler. ReadOnlyEntry is checked three ways: it refuses every edit
 * but allows copying, its SetText rewrites only the differing tail so a selection survives, and
 * its row-based size hints follow whatever font it is given.
 */
#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTextCursor>
#include <gtest/gtest.h>

#include "pkg/gui/assistant/terminal_widgets.h"

namespace orvane::gui {
namespace {

// Paints the widget off-screen into a transparent image of its own size and reads one pixel, so
// the widget need not be shown; anything it leaves unpainted reads back as transparent.
QColor PixelAt(QWidget& w, int x, int y) {
  QImage img(w.size(), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  w.render(&img);
  return img.pixelColor(x, y);
}

TEST(DropBubbleTest, ShapesForItsWidth) {
  // With W = 56 the header's rule gives x0 = (56 - 48) / 2 = 4, so the bubble starts at 4 and is
  // 48 wide; for W = 100, x0 = 26, as the last check expects.
  auto s = DropBubble::Layout(56);
  EXPECT_EQ(s.bubbleRect, QRectF(4, 4, 48, 36));
  EXPECT_EQ(s.tail, QRectF(36, 36, 10, 10));
  EXPECT_EQ(s.dot1, QRectF(9, 19, 6, 6));
  EXPECT_EQ(s.dot2, QRectF(25, 19, 6, 6));
  EXPECT_EQ(s.dot3, QRectF(41, 19, 6, 6));
  EXPECT_EQ(DropBubble::Layout(100).bubbleRect.x(), 26);
}

TEST(DropBubbleTest, HoverDarkensAndOnlyThePrimaryTapCounts) {
  int taps = 0;
  DropBubble b([&] { ++taps; });
  b.resize(56, 56);
  EXPECT_EQ(b.minimumSizeHint(), QSize(56, 56));
  // (12, 10) is inside the bubble (x 4..52, y 4..40) but above the dots' row (y 19..25); (12, 22)
  // falls inside the first dot (x 9..15).
  EXPECT_EQ(PixelAt(b, 12, 10), DropBubble::mauve);
  EXPECT_EQ(PixelAt(b, 12, 22), DropBubble::dotColor);  // a dot

  // The enter event is sent straight to the widget, so no real pointer has to move over it.
  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  QApplication::sendEvent(&b, &enter);
  EXPECT_TRUE(b.hovered());
  EXPECT_EQ(PixelAt(b, 12, 10), DropBubble::mauveDark);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&b, &leave);
  EXPECT_FALSE(b.hovered());

  // A right click must be ignored; only the left click counts as a tap.
  QTest::mouseClick(&b, Qt::RightButton);
  EXPECT_EQ(taps, 0);
  QTest::mouseClick(&b, Qt::LeftButton);
  EXPECT_EQ(taps, 1);
}

TEST(SmallWidgetsTest, CircleAndDoubleTap) {
  int taps = 0, doubles = 0;
  TappableCircle c(QColor(255, 95, 86), QColor(220, 80, 70), 12, [&] { ++taps; });
  EXPECT_EQ(c.minimumSizeHint(), QSize(12, 12));
  // (6, 6) is the centre of a 12-pixel circle, away from the outline, so it reads the fill colour.
  EXPECT_EQ(PixelAt(c, 6, 6), QColor(255, 95, 86));
  QTest::mouseClick(&c, Qt::RightButton);
  QTest::mouseClick(&c, Qt::LeftButton);
  EXPECT_EQ(taps, 1);

  auto* label = new QLabel("title");
  DoubleTappable d(label, [&] { ++doubles; });
  d.resize(100, 30);
  // A single click produces no double-click event, so the count stays at zero until mouseDClick.
  QTest::mouseClick(&d, Qt::LeftButton);
  EXPECT_EQ(doubles, 0);
  QTest::mouseDClick(&d, Qt::LeftButton);
  EXPECT_EQ(doubles, 1);
}

TEST(TerminalInputTest, KeysReachTheirHandlers) {
  std::vector<std::string> events;
  // Designated initializers must follow the declaration order of Handlers: submit, changed, up,
  // down, escape, end.
  TerminalInput in({.submit = [&](const QString& t) { events.push_back("submit:" + t.toStdString()); },
                    .changed = [&](const QString& t) { events.push_back("changed:" + t.toStdString()); },
                    .up = [&] { events.push_back("up"); },
                    .down = [&] { events.push_back("down"); },
                    .escape = [&] { events.push_back("escape"); },
                    .end = [&] { events.push_back("end"); }});
  EXPECT_TRUE(in.placeholderText().isEmpty());
  QTest::keyClicks(&in, "hi");
  QTest::keyClick(&in, Qt::Key_Up);
  QTest::keyClick(&in, Qt::Key_Down);
  QTest::keyClick(&in, Qt::Key_Escape);
  QTest::keyClick(&in, Qt::Key_Return);
  // Each typed character fires changed, so "hi" gives two events; Up, Down and Escape leave the
  // text alone and fire none; Return submits the whole line.
  EXPECT_EQ(events, (std::vector<std::string>{"changed:h", "changed:hi", "up", "down", "escape", "submit:hi"}));
  EXPECT_EQ(in.text(), "hi");  // submitting leaves clearing to the terminal
  // Ctrl+End goes to the output's end; the line's own text stays.
  QTest::keyClick(&in, Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(events.back(), "end");
  EXPECT_EQ(in.text(), "hi");
}

TEST(ReadOnlyEntryTest, SelectAndCopyButNeverChange) {
  ReadOnlyEntry out;
  // The text is set through the base class, so the tags stay literal characters, which the checks
  // below compare.
  out.setPlainText("line one\n<b>two</b>\n");
  out.show();
  QTest::keyClicks(&out, "typed");
  // Typing, deleting and line breaks must all leave the text unchanged, and so must paste and cut
  // below.
  for (auto key : {Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&out, key);
  QTest::keyClick(&out, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(&out, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(out.toPlainText(), "line one\n<b>two</b>\n");

  // Select-all and copy still work: the clipboard gets the whole text, trailing newline included.
  QTest::keyClick(&out, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&out, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "line one\n<b>two</b>\n");
  EXPECT_EQ(out.toPlainText(), "line one\n<b>two</b>\n");
}

// Setting the text again rewrites only what changed: a selection in the
// unchanged start survives, and texts the document stores differently are
// still shown exactly.
TEST(ReadOnlyEntryTest, SetTextKeepsWhatDidNotChange) {
  ReadOnlyEntry out;
  out.SetText("first line\n→ partial **answ");
  // Selects the first five characters, "first", which every case below keeps unchanged at the
  // start.
  QTextCursor sel(out.document());
  sel.setPosition(0);
  sel.setPosition(5, QTextCursor::KeepAnchor);
  out.setTextCursor(sel);
  struct Case {
    const char* name;
    QString text;
  } cases[] = {
      {"grows", QString::fromUtf8("first line\n→ partial **answer")},
      {"stripped again", QString::fromUtf8("first line\n→ partial answer**")},
      {"shrinks", QString::fromUtf8("first line\n→ par")},
      {"an emoji after a shared half", QString::fromUtf8("first line\n→ par \U0001F44D")},
      {"the other half", QString::fromUtf8("first line\n→ par \U0001F44E and more")},
  };
  for (const auto& c : cases) {
    out.SetText(c.text);
    EXPECT_EQ(out.toPlainText(), c.text) << c.name;
    EXPECT_EQ(out.textCursor().selectedText(), "first") << c.name;
  }
  // Stored otherwise than given: set whole, and still followed correctly.
  out.SetText(QString::fromUtf8("first line\n→ a\r\nb\rc"));
  // The document's character count includes one final paragraph separator, so the plain text is
  // one shorter.
  EXPECT_EQ(out.toPlainText().size(), out.document()->characterCount() - 1);
  out.SetText(QString::fromUtf8("first line\n→ par"));
  EXPECT_EQ(out.toPlainText(), QString::fromUtf8("first line\n→ par"));
  out.SetText({});
  EXPECT_EQ(out.toPlainText(), "");
  EXPECT_TRUE(out.following());
}

// The rows asked for are rows of the entry's own font, whichever it gets.
TEST(ReadOnlyEntryTest, MinimumRowsFollowTheFont) {
  ReadOnlyEntry out;
  out.setMinimumRows(12);
  // At each font scale the minimum height must cover 12 line spacings of the font just set, and
  // the preferred height must not fall below it.
  for (const qreal scale : {1.0, 1.5, 2.5}) {
    QFont f = TerminalFont();
    f.setPointSizeF(f.pointSizeF() * scale);
    out.setFont(f);
    EXPECT_GE(out.minimumSizeHint().height(), 12 * QFontMetrics(f).lineSpacing()) << scale;
    EXPECT_GE(out.sizeHint().height(), out.minimumSizeHint().height()) << scale;
  }
}

}  // namespace
}  // namespace orvane::gui

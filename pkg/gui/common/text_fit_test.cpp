/*
 * Checks ElideToWidth on three texts: plain ASCII, letters built from combining accents, and emoji
 * with skin-tone modifiers and zero-width joiners. At its full width each text comes back
 * unchanged. At narrower widths the result ends in "...", is no wider than the width and keeps a
 * start of the text. That start ends on a grapheme boundary. At a width of 1 only "..." remains.
 */
#include <QApplication>
#include <QFontMetrics>
#include <QTextBoundaryFinder>
#include <gtest/gtest.h>

#include "pkg/gui/common/text_fit.h"

namespace orvane::gui {
namespace {

TEST(ElideToWidthTest, CutsBetweenCharactersToTheWidth) {
  const QFontMetrics fm(QApplication::font());
  struct Case {
    const char* name;
    QString text;
  } cases[] = {
      {"ascii", "a preview that is far too long for its room"},
      {"accents", QString::fromUtf8("e\u0301te\u0301 de\u0301ja\u0300 vu, re\u0301sume\u0301 et cafe\u0301 noir")},
      {"emoji", QString::fromUtf8("ok \U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467 done and more")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int whole = fm.horizontalAdvance(c.text);
    EXPECT_EQ(ElideToWidth(fm, c.text, whole), c.text);
    // Widths step down by 7 pixels and stop above twice the width of "...", so every width tried
    // still leaves room for some of the text.
    for (int width = whole - 1; width > fm.horizontalAdvance("...") * 2; width -= 7) {
      const QString cut = ElideToWidth(fm, c.text, width);
      ASSERT_TRUE(cut.endsWith("...")) << width;
      EXPECT_LE(fm.horizontalAdvance(cut), width);
      const QString kept = cut.chopped(3);
      EXPECT_TRUE(c.text.startsWith(kept));
      // Never inside a character: the next one starts right after what is kept.
      QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, c.text);
      // kept.size() counts UTF-16 units, so a cut inside a surrogate pair or before a combining
      // mark lands off a grapheme boundary.
      finder.setPosition(kept.size());
      EXPECT_TRUE(finder.isAtBoundary()) << width;
    }
    EXPECT_EQ(ElideToWidth(fm, c.text, 1), "...");
  }
}

}  // namespace
}  // namespace orvane::gui

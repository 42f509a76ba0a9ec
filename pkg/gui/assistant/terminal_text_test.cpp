#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/gui/assistant/terminal_text.h"

namespace orvane::gui {
namespace {

using ::testing::ElementsAre;

TEST(TerminalLineTest, PrefixesByKind) {
  EXPECT_EQ(FormatLine(styleSystem, ""), "● \n");
  EXPECT_EQ(FormatLine(stylePlain, ""), "  \n");
  EXPECT_EQ(FormatLine(styleUser, "hi"), "❯ hi\n");
  EXPECT_EQ(FormatLine(styleAssistant, "a"), "◆ a\n");
  EXPECT_EQ(FormatLine(styleAction, "a"), "⚡ a\n");
  EXPECT_EQ(FormatLine(styleError, "a"), "✗ a\n");
  EXPECT_EQ(FormatLine(42, "a"), "  a\n");
  EXPECT_EQ(FormatLine(-1, "a"), "  a\n");
}

TEST(StripMarkdownTest, Rules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a **bold** word", "a bold word"},
      {"a __strong__ word", "a strong word"},
      {"use `orvane-sync ingest` here", "use orvane-sync ingest here"},
      {"### Title\ntext", "Title\ntext"},
      {"#Tight", "Tight"},
      {"  * item one\n  + item two", "- item one\n- item two"},
      {"see [the guide](http://127.0.0.1/guide) now", "see the guide now"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"a\n\nb", "a\n\nb"},
      // Single asterisks go where they touch a space.
      {"an *odd* one", "an odd one"},
      // Inline code runs first, so a fence's backticks are partly consumed
      // by it before the fence rules see them.
      {"```bash\nls -l\n```\ndone", "``bash\nls -l\n``\ndone"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTerminalMarkdown(c.in), c.want) << c.in;
}

TEST(StripMarkdownTest, BulletsSwallowBlankLinesBeforeThem) {
  EXPECT_EQ(stripTerminalMarkdown("intro\n\n- a\n- b"), "intro\n- a\n- b");
}

// Feeds raw to a streamed answer in pieces of `size` bytes (never splitting a
// character) and checks every update against what it shows.
struct Fed {
  std::string shown;        // what the updates, applied in turn, give
  std::size_t written = 0;  // the text the updates wrote, in bytes
  StreamedAnswer::Update last;
};

Fed Feed(StreamedAnswer& a, std::string_view raw, std::size_t size, bool checkEach = true) {
  Fed f;
  auto apply = [&](const StreamedAnswer::Update& u) {
    ASSERT_LE(u.keep, f.shown.size());
    f.shown.resize(u.keep);
    f.shown += u.text;
    f.written += u.text.size();
    if (checkEach) {
      EXPECT_EQ(u.keepChars, Utf16Length(std::string_view(f.shown).substr(0, u.keep)));
      EXPECT_EQ(f.shown, a.shown());
    }
  };
  while (!raw.empty()) {
    std::string_view piece = CutAtCharacter(raw, size);
    if (piece.empty()) piece = raw.substr(0, 4);  // a character longer than the piece size
    raw.remove_prefix(piece.size());
    apply(a.Add(piece));
  }
  f.last = a.Finish();
  apply(f.last);
  EXPECT_EQ(f.shown, a.shown());
  return f;
}

// However an answer is cut into pieces, it ends as the rules strip it whole;
// for answers as a model writes them (lists, emphasis, code, links, blank
// lines, a carriage return before a line feed) the text shown while it
// streams is already that, and the end changes nothing.
TEST(StreamedAnswerTest, EndsAsTheWholeAnswerStrippedHoweverItIsCut) {
  const std::string typical[] = {
      "## Steps\n\n1. Open **Sources**.\n2. Click `Add Source`.\n\n- a bullet\n  * a nested one\n",
      "Use the [guide](http://127.0.0.1/g) and __this__ too.\r\nNext line.",
      "```bash\norvane-sync ingest -d ./docs\n```\nThat is all.\n\n\n\nAfter a gap.",
      "Kurzer Text mit Umlauten: äöü, and an emoji 😀 here.",
      "a *star* and a lone * here",
  };
  for (const std::string& raw : typical) {
    for (std::size_t size : {1, 2, 3, 7, 16, 64, 100000}) {
      SCOPED_TRACE(raw + " in pieces of " + std::to_string(size));
      StreamedAnswer a;
      Fed f = Feed(a, raw, size);
      EXPECT_EQ(f.shown, AnswerDisplayText(raw));
      EXPECT_EQ(a.raw(), raw);
      EXPECT_TRUE(f.last.text.empty()) << "the end rewrote: " << f.last.text;
    }
  }
  // Marks that pair up across a break the stream settled at are put right
  // at the end.
  const std::string odd[] = {
      "**bold across\na line** and `code that runs on " + std::string(3000, 'x') + "` at last",
      std::string(5000, 'y') + " [a label](and an address)",
  };
  for (const std::string& raw : odd) {
    StreamedAnswer a;
    Fed f = Feed(a, raw, 5);
    EXPECT_EQ(f.shown, AnswerDisplayText(raw));
  }
}

// Each piece writes about itself: the text written for an answer grows with
// its length, in lines or in one long paragraph, not with its square.
TEST(StreamedAnswerTest, WhatItWritesGrowsWithTheAnswer) {
  auto lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "- **point " + std::to_string(i) + "** with `code` and words\n";
    return s;
  };
  auto paragraph = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "word" + std::to_string(i) + " ";
    return s;
  };
  auto noBreaks = [](int n) { return std::string(static_cast<std::size_t>(n) * 8, 'z'); };
  for (auto make : {+lines, +paragraph, +noBreaks}) {
    StreamedAnswer small, large;
    const std::string a = make(500), b = make(2000);
    const Fed fa = Feed(small, a, 8, false), fb = Feed(large, b, 8, false);
    // Four times the answer writes about four times as much; its square
    // would write sixteen times.
    EXPECT_LT(fb.written, 5 * fa.written) << fa.written << " then " << fb.written;
    EXPECT_LT(fb.written, 2 * StreamedAnswer::kMaxTail / 8 * b.size()) << fb.written;
  }
  // Text that settles as it comes writes no more than twice itself.
  StreamedAnswer a;
  const std::string text = lines(2000);
  EXPECT_LT(Feed(a, text, 8, false).written, 2 * text.size());
}

TEST(StreamedAnswerTest, CharactersAndTheirUnits) {
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("äé"), 2u);
  EXPECT_EQ(Utf16Length("😀"), 2u);  // beyond the first plane: a surrogate pair
  EXPECT_EQ(CutAtCharacter("abc", 5), "abc");
  EXPECT_EQ(CutAtCharacter("abäc", 3), "ab");  // never half of the ä
  EXPECT_EQ(CutAtCharacter("abäc", 4), "abä");
  EXPECT_EQ(AnswerDisplayText("**a**\r\nb"), "a\nb");
}

TEST(TerminalTextTest, WelcomeReplaysAStoredConversation) {
  EXPECT_THAT(WelcomeLines({}), ElementsAre(StyledLine{styleSystem, "Type your question and press Enter"},
                                            StyledLine{stylePlain, "Commands: help, clear, exit"},
                                            StyledLine{stylePlain, ""}));

  std::vector<chat::Message> msgs = {chat::NewMessage("c", "user", "what is **this**?"),
                                     chat::NewMessage("c", "assistant", "It is **that**."),
                                     chat::NewMessage("c", "system", "ignored")};
  auto lines = WelcomeLines(msgs);
  ASSERT_EQ(lines.size(), 2u + 5u + 1u + 15u + 4u);
  EXPECT_EQ(lines[0], (StyledLine{stylePlain, "━━━ Previous Session (scroll up to view) ━━━"}));
  EXPECT_EQ(lines[2], (StyledLine{styleUser, "what is **this**?"}));  // as typed
  EXPECT_EQ(lines[3], (StyledLine{stylePlain, ""}));
  EXPECT_EQ(lines[4], (StyledLine{styleAssistant, "It is that."}));   // stripped
  EXPECT_EQ(lines[6], (StyledLine{stylePlain, ""}));                  // the system message's blank only
  EXPECT_EQ(lines[7].text, "━━━━━━━━━━━━━━━━━━━━━━━━");
  for (int i = 8; i < 23; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], (StyledLine{stylePlain, ""}));
  EXPECT_EQ(lines[25], (StyledLine{stylePlain, "↑ Scroll up to view previous session"}));
}

TEST(TerminalTextTest, HelpLines) {
  auto lines = HelpLines();
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(FormatLine(lines[2].kind, lines[2].text), "    help, ?     Show this help\n");
  EXPECT_EQ(lines[13], (StyledLine{styleAction, "go to [screen]    Navigate screens"}));
  EXPECT_EQ(lines[19].kind, styleAssistant);
}

TEST(TerminalTextTest, Predictions) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "Type a question or command..."},
      {"   ", "Type a question or command..."},
      {"go", "go to sources"},
      {"gone", "go to sources"},
      {"  GO ", "go to sources"},
      {"go to sources", ""},
      {"wha", ""},
      {"what", "what is the status of my migrations?"},
      {"help", ""},
      {"why", "why did the last job fail?"},
      {"list all", "list all sources"},
      {"xyz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getInputPrediction(c.in), c.want) << c.in;
}

TEST(InputHistoryTest, BrowsingWithOneAndSeveralEntries) {
  InputHistory h;
  EXPECT_EQ(h.index(), -1);
  EXPECT_EQ(h.Up(), std::nullopt);
  EXPECT_EQ(h.Down(), std::nullopt);

  h.Add("first");
  EXPECT_EQ(h.Up(), "first");
  EXPECT_EQ(h.Up(), std::nullopt);  // keeps it
  EXPECT_EQ(h.Down(), "");          // clears the line
  EXPECT_EQ(h.index(), 1);

  h.Add("second");
  h.Add("second");  // a repeat is not kept
  h.Add("third");
  EXPECT_EQ(h.entries(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(h.Up(), "third");
  EXPECT_EQ(h.Up(), "second");
  EXPECT_EQ(h.Down(), "third");
  EXPECT_EQ(h.Down(), "");
  EXPECT_EQ(h.Up(), "third");
}

TEST(ScrollThrottleTest, AtMostEveryHundredMilliseconds) {
  base::FakeClock clock;
  ScrollThrottle t(clock);
  EXPECT_TRUE(t.Due());
  clock.Advance(std::chrono::milliseconds(99));
  EXPECT_FALSE(t.Due());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.Due());
  EXPECT_FALSE(t.Due());
}

TEST(AbbreviateTest, BytesNotCharactersAndNeverAHalfCharacter) {
  EXPECT_EQ(Abbreviate(std::string(45, 'a'), 45, 42), std::string(45, 'a'));
  EXPECT_EQ(Abbreviate(std::string(46, 'a'), 45, 42), std::string(42, 'a') + "...");
  EXPECT_EQ(Abbreviate(std::string(60, 'q'), 50, 47), std::string(47, 'q') + "...");
  // "é" is two bytes; cutting at 47 would split the one at bytes 46-47.
  std::string text = std::string(46, 'x') + "éééé";
  EXPECT_EQ(Abbreviate(text, 50, 47), std::string(46, 'x') + "...");
}

}  // namespace
}  // namespace orvane::gui

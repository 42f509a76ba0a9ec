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

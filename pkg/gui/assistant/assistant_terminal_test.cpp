#include <chrono>
#include <functional>
#include <thread>

#include <unistd.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QScrollBar>
#include <QTextCursor>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pkg/chat/chroma_api.h"
#include "pkg/core/database.h"
#include "pkg/gui/assistant/assistant_terminal.h"
#include "pkg/gui/assistant/terminal_widgets.h"
#include "pkg/gui/assistant/window_assistant.h"
#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/platform/paths/paths.h"
#include "testing/fakes/ollama/fake_ollama.h"
#include "testing/support/gui/gui_test_support.h"
#include "testing/support/http_server.h"
#include "testing/support/service_env.h"

namespace orvane::gui {
namespace {

using namespace std::chrono_literals;
using ::orvane::testing::ChatScript;
using ::orvane::testing::FakeOllama;
using ::testing::HasSubstr;
using testing::FlushUi;
using testing::RecordedDialog;
using testing::TestWindow;

// Processes UI events until pred holds; the limit is only a safety net.
template <class Pred>
bool WaitUntil(Pred pred) {
  return QTest::qWaitFor(pred, static_cast<int>(std::chrono::milliseconds(::orvane::testing::kOllamaWaitLimit).count()));
}

bool EndsWith(const std::string& s, const std::string& tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// The messages of a chat request, as role and content.
std::vector<std::pair<std::string, std::string>> SentMessages(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto j = nlohmann::json::parse(body);
  for (const auto& m : j.at("messages")) out.emplace_back(m.at("role"), m.at("content"));
  return out;
}

class TerminalTest : public ::testing::Test {
 protected:
  // A window whose terminal talks to the fake model server, stores its chat
  // in a folder of its own and logs into memory.
  GUI& MakeWindow(ChatTerminalOptions extra = {}) {
    ChatTerminalOptions o = TerminalOptions(std::move(extra));
    GUIOptions g = w_.Options();
    g.chat_terminal = [o](const AssistantHost& host) { return NewChatTerminal(host, o); };
    GUI& gui = w_.Make(g);
    term_ = gui.chatTerminal.get();
    return gui;
  }

  // The terminal's settings of MakeWindow: the fake model server, a store
  // folder of its own, the log into memory.
  ChatTerminalOptions TerminalOptions(ChatTerminalOptions extra = {}) {
    ChatTerminalOptions o = std::move(extra);
    if (!o.ollama) {
      chat::OllamaConfig c = TerminalOllamaConfig();
      c.Host = "127.0.0.1";
      c.Port = fake_.port();
      c.Timeout = ::orvane::testing::kOllamaWaitLimit;  // a safety net: the fake answers at once or holds on purpose
      o.ollama = c;
    }
    if (!o.rag) {
      chat::RAGConfig r = TerminalRAGConfig();
      r.Enabled = false;
      o.rag = r;
    }
    if (!o.storeDir) o.storeDir = (dir_ / "orvane-sync").string();
    if (!o.log) {
      o.warmUp = false;
      o.log = observability::NewJSONLoggerWithOutputs(observability::DesktopLogConfig(), {{events_, false}});
    }
    return o;
  }

  GUI& OpenWindow(ChatTerminalOptions extra = {}) {
    GUI& gui = MakeWindow(std::move(extra));
    term_->openTerminal();
    FlushUi();
    return gui;
  }

  // Asks a question and waits for the whole answer.
  void Ask(const std::string& q) {
    term_->processInput(q);
    term_->waitForTasks();
    FlushUi();
  }

  std::optional<chat::Store> OpenStore() {
    auto db = core::InitSQLite(base::Context::Background(), (dir_ / "orvane-sync" / "chat.db").string());
    if (!db) return std::nullopt;
    return chat::NewStore(std::move(*db));
  }

  void TearDown() override {
    if (term_) term_->waitForTasks();
  }

  ::orvane::testing::TempDir dir_;
  FakeOllama fake_;
  std::shared_ptr<observability::MemorySink> events_ = std::make_shared<observability::MemorySink>();
  TestWindow w_;
  ChatTerminal* term_ = nullptr;
};

TEST_F(TerminalTest, CommandWordsAnyCase) {
  OpenWindow();
  for (const char* word : {"HELP", "Help", "?"}) {
    term_->clearRichOutput();
    term_->processInput(word);
    EXPECT_THAT(term_->output(), HasSubstr("● ━━━ Commands ━━━\n")) << word;
    EXPECT_THAT(term_->output(), HasSubstr("◆ Ask me about migrations, sources, destinations, scheduling, or errors!\n"));
  }
  term_->processInput("  cls ");
  EXPECT_EQ(term_->output(), "");

  term_->processInput("EXIT");
  EXPECT_TRUE(EndsWith(term_->output(), "❯ EXIT\n● Goodbye!\n"));
  EXPECT_FALSE(term_->isOpen());
  FlushUi();
  EXPECT_TRUE(term_->panel()->isHidden());
  term_->toggleTerminal();  // the bubble
  EXPECT_TRUE(term_->isOpen());
  EXPECT_FALSE(term_->panel()->isHidden());
  EXPECT_TRUE(EndsWith(term_->output(), "● Goodbye!\n"));  // the old output stays
  EXPECT_TRUE(fake_.ChatBodies().empty());
}

// The word an intent has for the user goes to the panel's output, where the
// keys stay: the next question typed reaches the input line whole.
TEST_F(TerminalTest, AnIntentRunsAtOnceAndIsNotSentToTheModel) {
  GUI& gui = OpenWindow();
  gui.window->show();
  QApplication::setActiveWindow(gui.window);
  ASSERT_TRUE(WaitUntil([&] { return term_->inputEntry()->hasFocus(); }));
  QTest::keyClicks(term_->inputEntry(), "how do I add a new source?");
  QTest::keyClick(term_->inputEntry(), Qt::Key_Return);
  EXPECT_THAT(term_->output(),
              HasSubstr("❯ how do I add a new source?\n⚡ Open Add Source dialog\n"
                        "● Navigate to Sources - click 'Add Source' to add a new source\n"));
  EXPECT_TRUE(w_.dialogs->shown.empty());
  FlushUi();
  EXPECT_EQ(gui.tabs->currentIndex(), 1);
  EXPECT_TRUE(term_->inputEntry()->hasFocus());
  QTest::keyClicks(QApplication::focusWidget(), "what next");
  EXPECT_EQ(term_->inputEntry()->text(), "what next");
  term_->waitForTasks();
  EXPECT_TRUE(fake_.ChatBodies().empty());
  EXPECT_FALSE(term_->activeConversation().has_value());

  // With the panel closed (an answer's suggestion confirmed later, say) the
  // word comes in the information dialog.
  term_->closeTerminal();
  FlushUi();
  ChatAction action;
  action.Type = "open_add_destination";
  action.Description = "Open Add Destination dialog";
  gui.assistant().ExecuteAction(action);
  ASSERT_NE(w_.dialogs->Last(RecordedDialog::Information), nullptr);
  EXPECT_EQ(w_.dialogs->Last()->title, "Assistant Action");
  EXPECT_EQ(w_.dialogs->Last()->text, "Navigate to Destinations - click 'Add Destination' to add a new destination");
}

// The terminal knows of the window only what its host gives: the copy it
// describes, taken when a question is asked, and the actions it hands on in
// their order, also those of an answer once the user says yes.
TEST_F(TerminalTest, TheTerminalSeesTheWindowOnlyThroughItsHost) {
  WindowSnapshot shown;
  shown.screen = ScreenSchedule;
  shown.sources = {{"orders db", "PostgreSQL"}};
  int snapshots = 0;
  std::vector<std::string> executed;
  AssistantHost host;
  host.snapshot = [&] {
    ++snapshots;
    return shown;
  };
  host.execute = [&](const ChatAction& a) { executed.push_back(a.Description); };
  auto term = NewChatTerminal(host, TerminalOptions());

  term->processInput("go to logs");
  EXPECT_EQ(executed, std::vector<std::string>{"Navigate to Logs"});
  EXPECT_EQ(snapshots, 0);
  EXPECT_TRUE(fake_.ChatBodies().empty());

  fake_.SetChat(ChatScript::Reply({"Add a new schedule, then open the settings tab."}));
  term->processInput("where now?");
  shown.screen = ScreenDashboard;  // after the question: not what it describes
  term->waitForTasks();
  FlushUi();
  EXPECT_EQ(snapshots, 1);
  ASSERT_EQ(fake_.ChatBodies().size(), 1u);
  auto sent = SentMessages(fake_.ChatBodies()[0]);
  ASSERT_FALSE(sent.empty());
  EXPECT_THAT(sent[0].second, HasSubstr("Current Screen: Schedule\nApp State: 1 sources, 0 destinations"));
  EXPECT_EQ(term->pendingActions().size(), 2u);
  EXPECT_EQ(executed.size(), 1u);  // proposed, not run

  term->processInput("yes");
  EXPECT_EQ(executed,
            (std::vector<std::string>{"Navigate to Logs", "Navigate to Settings", "Open Add Schedule dialog"}));
  EXPECT_EQ(snapshots, 1);
  term->waitForTasks();
}

TEST_F(TerminalTest, AnswerStreamsStrippedAndProposesActions) {
  GUI& gui = OpenWindow();
  gui.tabs->setCurrentIndex(5);
  fake_.SetChat(ChatScript::Reply({"You can ", "**go to logs** ", "and check."}));
  const std::string before = term_->output();
  Ask("where are errors?");

  EXPECT_EQ(term_->output(), before + "❯ where are errors?\n" + "→ You can go to logs and check.\n\n" +
                                 "● \n● ━━━ Suggested Actions ━━━\n⚡ Navigate to Logs\n" +
                                 "● Type 'yes' or 'do it' to execute, or continue chatting\n● \n");
  ASSERT_EQ(term_->pendingActions().size(), 1u);
  EXPECT_TRUE(term_->inputEntry()->isEnabled());
  EXPECT_TRUE(term_->stopButton()->isHidden());
  EXPECT_TRUE(term_->spinner()->isHidden());
  // The last lines stay in view: the cursor sits on the last line.
  EXPECT_EQ(term_->outputArea()->textCursor().blockNumber(), term_->outputArea()->document()->blockCount() - 1);
  // The conversations are the user's own.
  EXPECT_EQ(std::filesystem::status(dir_ / "orvane-sync" / "chat.db").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The request: the screen summary in the system prompt, the task for the
  // screen added to the question sent, the question as typed remembered.
  ASSERT_EQ(fake_.ChatBodies().size(), 1u);
  auto sent = SentMessages(fake_.ChatBodies()[0]);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0].second, HasSubstr("## User's Current Context\nCurrent Screen: Logs\nApp State: 0 sources"));
  EXPECT_THAT(sent[1].second, HasSubstr("where are errors?\n\n\n**TASK: Migration Help**"));
  auto conv = term_->activeConversation();
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->Messages.size(), 2u);
  EXPECT_EQ(conv->Messages[0].Content, "where are errors?");
  EXPECT_EQ(conv->Messages[1].Content, "You can **go to logs** and check.");  // as received

  gui.tabs->setCurrentIndex(0);
  term_->processInput("do it");
  EXPECT_TRUE(EndsWith(term_->output(), "❯ do it\n● Executing suggested actions...\n⚡ → Navigate to Logs\n"));
  EXPECT_TRUE(term_->pendingActions().empty());
  FlushUi();
  EXPECT_EQ(gui.tabs->currentIndex(), 5);
  EXPECT_EQ(fake_.ChatBodies().size(), 1u);

  auto store = OpenStore();
  ASSERT_TRUE(store);
  auto msgs = store->GetMessages(base::Context::Background(), conv->ID);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].Content, "You can **go to logs** and check.");
}

TEST_F(TerminalTest, YesAndNoWithNothingPendingAreQuestions) {
  OpenWindow();
  fake_.SetChat(ChatScript::Reply({"Sure."}));
  Ask("yes");
  Ask("no");
  ASSERT_EQ(fake_.ChatBodies().size(), 2u);
  EXPECT_EQ(term_->activeConversation()->Messages.size(), 4u);

  // A no word drops what an answer proposed.
  fake_.SetChat(ChatScript::Reply({"Open the settings tab."}));
  Ask("where do I set things?");
  ASSERT_EQ(term_->pendingActions().size(), 1u);
  term_->processInput("nevermind");
  EXPECT_TRUE(EndsWith(term_->output(), "● Actions cancelled\n"));
  EXPECT_TRUE(term_->pendingActions().empty());
  EXPECT_EQ(fake_.ChatBodies().size(), 3u);
  // Any other input drops them too.
  Ask("where do I set things?");
  ASSERT_EQ(term_->pendingActions().size(), 1u);
  fake_.SetChat(ChatScript::Reply({"Fine."}));
  Ask("thanks");
  EXPECT_TRUE(term_->pendingActions().empty());
}

TEST_F(TerminalTest, StopBeforeTheFirstPiece) {
  OpenWindow();
  // The answer is held until the test ends: nothing of it can arrive before the stop.
  fake_.SetChat(ChatScript::HeldBefore(0, {"late"}));
  term_->processInput("slow one?");
  ASSERT_TRUE(fake_.WaitForChatHeld());
  FlushUi();
  EXPECT_FALSE(term_->inputEntry()->isEnabled());
  EXPECT_FALSE(term_->stopButton()->isHidden());
  EXPECT_FALSE(term_->spinner()->isHidden());
  term_->processInput("another?");  // refused while the answer runs
  EXPECT_TRUE(EndsWith(term_->output(), "● Please wait for the current response...\n"));

  QTest::mouseClick(term_->stopButton(), Qt::LeftButton);
  term_->waitForTasks();
  FlushUi();
  EXPECT_TRUE(EndsWith(term_->output(), "  ◇ thinking...\n❯ another?\n● Please wait for the current response...\n [Stopped]\n"))
      << term_->output();
  auto conv = term_->activeConversation();
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->Messages.size(), 1u);  // no assistant message
  EXPECT_TRUE(term_->inputEntry()->isEnabled());
  EXPECT_TRUE(term_->stopButton()->isHidden());
  EXPECT_FALSE(term_->isProcessing());
  EXPECT_EQ(fake_.ChatBodies().size(), 1u);
}

TEST_F(TerminalTest, StopAfterSomeTextKeepsThePartialAnswer) {
  OpenWindow();
  // The first piece comes, the rest is held until the test ends.
  fake_.SetChat(ChatScript::HeldBefore(1, {"Partial", " answer", " never", " ends"}));
  term_->processInput("tell me");
  ASSERT_TRUE(WaitUntil([&] { return term_->output().ends_with("→ Partial"); }));
  term_->stopGeneration();
  term_->waitForTasks();
  FlushUi();
  EXPECT_TRUE(EndsWith(term_->output(), "→ Partial [Stopped]\n")) << term_->output();
  auto conv = term_->activeConversation();
  ASSERT_EQ(conv->Messages.size(), 2u);
  EXPECT_EQ(conv->Messages[1].Content, "Partial [stopped]");
  auto store = OpenStore();
  auto msgs = store->GetMessages(base::Context::Background(), conv->ID);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].Content, "Partial [stopped]");
}

// ---- Long answers ----

// Pieces that come while the window is busy elsewhere reach the output
// together: the view is changed a few times for the whole answer, not once
// a piece.
TEST_F(TerminalTest, PiecesThatComeWhileTheWindowIsBusyReachTheViewTogether) {
  OpenWindow();
  std::vector<std::string> pieces;
  std::string raw;
  for (int i = 0; i < 400; ++i) {
    pieces.push_back("word" + std::to_string(i) + (i % 10 == 9 ? "\n" : " "));
    raw += pieces.back();
  }
  fake_.SetChat(ChatScript::Reply(pieces));
  const int before = term_->outputArea()->edits();
  // The answer comes whole while this thread, the window's, waits for it.
  Ask("tell me a lot");
  const int edits = term_->outputArea()->edits() - before;
  // The question, the thinking line, the answer's start, its pieces at once,
  // the blank line after it.
  EXPECT_LE(edits, 6) << edits;
  EXPECT_THAT(term_->output(), HasSubstr("→ " + raw + "\n\n"));
  EXPECT_EQ(S(term_->outputArea()->toPlainText()), term_->output());
  EXPECT_EQ(term_->activeConversation()->Messages.back().Content, raw);
}

// Shown one piece at a time, an answer costs the view about its own length:
// each piece writes itself and a short tail, never the answer again.
TEST_F(TerminalTest, AnAnswerShownPieceByPieceCostsTheViewItsLength) {
  OpenWindow();
  struct Case {
    const char* name;
    std::string (*piece)(int);
  } cases[] = {
      {"lines with Markdown", [](int i) { return "- **item " + std::to_string(i) + "** of a `long` list\n"; }},
      {"one paragraph", [](int i) { return "word" + std::to_string(i) + " and more "; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    std::string raw;
    for (int i = 0; i < 300; ++i) {
      pieces.push_back(c.piece(i));
      raw += pieces.back();
    }
    fake_.SetChat(ChatScript::Paced(pieces));
    ReadOnlyEntry* out = term_->outputArea();
    const qint64 before = out->written();
    term_->processInput("go on");
    std::string sent;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      fake_.Step();
      sent += pieces[i];
      // Each piece is shown before the next one is sent.
      const std::string shown = "→ " + AnswerDisplayText(sent);
      ASSERT_TRUE(WaitUntil([&] { return EndsWith(term_->output(), shown) || EndsWith(term_->output(), shown + "\n\n"); }))
          << i;
    }
    term_->waitForTasks();
    FlushUi();
    const std::string want = AnswerDisplayText(raw);
    EXPECT_TRUE(EndsWith(term_->output(), "→ " + want + "\n\n"));
    const qint64 written = out->written() - before;
    // Rewriting the answer so far for every piece would write it some 150
    // times over.
    EXPECT_LE(written, static_cast<qint64>(3 * want.size() + 300 * 64)) << written << " for " << want.size();
  }
}

// An answer that goes past its limit is cut there with a note, and the rest
// of the stream is not read; what is remembered and sent back is cut alike.
TEST_F(TerminalTest, AnAnswerPastItsLimitIsCutWithANote) {
  OpenWindow();
  fake_.SetChat(ChatScript::Flood("an endless answer, line after line\n"));
  Ask("never stop");
  ASSERT_TRUE(fake_.WaitForChatStreamsEnded(1));
  EXPECT_EQ(fake_.ChatStreamsAbandoned(), 1);  // the client went away
  const std::string note = AnswerCutNote(kAnswerLimit);
  EXPECT_EQ(note, "Answer cut at 64 KiB, the most one answer may have; the rest was not read.");
  const std::string& out = term_->output();
  const std::string end = "\n● " + note + "\n\n";
  ASSERT_TRUE(EndsWith(out, end)) << out.substr(out.size() - std::min<std::size_t>(out.size(), 300));
  const std::size_t start = out.find("→ ");
  ASSERT_NE(start, std::string::npos);
  const std::string shown = out.substr(start + 4, out.size() - start - 4 - end.size());
  EXPECT_EQ(shown.size(), kAnswerLimit);
  EXPECT_TRUE(term_->inputEntry()->isEnabled());

  auto conv = term_->activeConversation();
  ASSERT_EQ(conv->Messages.size(), 2u);
  // (Compared as truth values: a failure would print 64 KiB twice.)
  EXPECT_TRUE(conv->Messages[1].Content == shown + " [cut at 64 KiB]");
  auto stored = OpenStore()->GetMessages(base::Context::Background(), conv->ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE((*stored)[1].Content == shown + " [cut at 64 KiB]");

  fake_.SetChat(ChatScript::Reply({"ok"}));
  Ask("and now?");
  const auto sent = SentMessages(fake_.ChatBodies().back());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].second.size(), kAnswerLimit + std::string(" [cut at 64 KiB]").size());
}

// Stop works while an answer floods in, and what came is kept as a stopped
// answer.
TEST_F(TerminalTest, StopWhileAnAnswerFloodsIn) {
  ChatTerminalOptions o;
  o.answerLimit = 1u << 30;  // no cut: only the stop ends this answer
  GUI& gui = OpenWindow(o);
  gui.window->show();
  fake_.SetChat(ChatScript::Flood("a line of a flood that does not end\n"));
  const int before = term_->outputArea()->edits();
  term_->processInput("flood me");
  // The window goes on with its events while the pieces pour in.
  ASSERT_TRUE(WaitUntil([&] { return fake_.FloodPieces() >= 3000 && term_->output().find("→ a line") != std::string::npos; }));
  QTest::mouseClick(term_->stopButton(), Qt::LeftButton);
  ASSERT_TRUE(fake_.WaitForChatStreamsEnded(1));
  term_->waitForTasks();
  FlushUi();
  EXPECT_TRUE(EndsWith(term_->output(), "flood that does not end\n [Stopped]\n"));
  const auto conv = term_->activeConversation();
  ASSERT_EQ(conv->Messages.size(), 2u);
  EXPECT_TRUE(conv->Messages[1].Content.ends_with("does not end\n [stopped]"));
  // Far fewer changes of the view than pieces.
  EXPECT_LT(term_->outputArea()->edits() - before, static_cast<int>(fake_.FloodPieces() / 4));
  EXPECT_TRUE(term_->inputEntry()->isEnabled());
}

// An answer that breaks off keeps what came, in the output and in the
// conversation, and says so on a line of its own in the assistant's words.
TEST_F(TerminalTest, AnAnswerThatBreaksOffKeepsWhatCame) {
  OpenWindow();
  fake_.SetChat(ChatScript::BreakingOff({"Partial", " **answer**"}));
  Ask("tell me");
  const std::string& out = term_->output();
  EXPECT_THAT(out, HasSubstr("→ Partial answer\n✗ The answer from Ollama broke off before it was complete. "
                             "Please try again. (the answer broke off before its end: Post \""));
  EXPECT_TRUE(EndsWith(out, ": the server closed the connection before the end of its answer)\n")) << out;
  auto conv = term_->activeConversation();
  ASSERT_EQ(conv->Messages.size(), 2u);
  EXPECT_EQ(conv->Messages[1].Content, "Partial **answer** [incomplete]");
  auto stored = OpenStore()->GetMessages(base::Context::Background(), conv->ID);
  ASSERT_TRUE(stored && stored->size() == 2u);
  EXPECT_EQ((*stored)[1].Content, "Partial **answer** [incomplete]");
  EXPECT_TRUE(term_->inputEntry()->isEnabled());
}

// A long answer keeps its newest lines in view while it is written; a reader
// who scrolled up is left where they are, and Ctrl+End brings the view back
// to the end, which it then follows again.
TEST_F(TerminalTest, TheOutputFollowsTheAnswerUnlessScrolledUp) {
  GUI& gui = OpenWindow();
  gui.window->resize(1200, 800);
  gui.window->show();
  FlushUi();
  std::vector<std::string> pieces;
  for (int i = 0; i < 120; ++i) pieces.push_back("**line " + std::to_string(i) + "** of an answer far longer than the view\n");
  // Sixty lines come, the rest waits until the test lets it go.
  fake_.SetChat(ChatScript::HeldBefore(60, pieces));
  QApplication::setActiveWindow(gui.window);
  ReadOnlyEntry* out = term_->outputArea();
  QScrollBar* bar = out->verticalScrollBar();
  auto endInView = [&] {
    QTextCursor end(out->document());
    end.movePosition(QTextCursor::End);
    return out->viewport()->rect().contains(out->cursorRect(end));
  };

  term_->processInput("tell me everything");
  ASSERT_TRUE(fake_.WaitForChatHeld());
  ASSERT_TRUE(WaitUntil([&] { return term_->output().find("line 59 of") != std::string::npos; }));
  FlushUi();
  ASSERT_GT(bar->maximum(), 0);  // far more than the view holds
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(endInView());
  EXPECT_TRUE(out->following());

  // The user scrolls up to read; the rest of the answer leaves the view there.
  bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  const int reading = bar->value();
  ASSERT_LT(reading, bar->maximum());
  EXPECT_FALSE(out->following());
  fake_.ReleaseChat();
  term_->waitForTasks();
  FlushUi();
  ASSERT_THAT(term_->output(), HasSubstr("line 119 of an answer far longer than the view\n"));
  EXPECT_EQ(bar->value(), reading);
  EXPECT_FALSE(endInView());

  // Ctrl+End: to the end, and the view follows again.
  ASSERT_TRUE(WaitUntil([&] { return term_->inputEntry()->isEnabled() && term_->inputEntry()->hasFocus(); }));
  out->setFocus();
  QTest::keyClick(out, Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(endInView());
  EXPECT_TRUE(out->following());
  EXPECT_TRUE(out->textCursor().atEnd());
  EXPECT_EQ(term_->output().find("**"), std::string::npos);  // the keys changed nothing, the marks are gone

  // From the input line too, where the focus usually is.
  bar->triggerAction(QAbstractSlider::SliderToMinimum);
  EXPECT_FALSE(out->following());
  QTest::keyClick(term_->inputEntry(), Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(out->following());

  fake_.SetChat(ChatScript::HeldBefore(30, std::vector<std::string>(pieces.begin(), pieces.begin() + 40)));
  term_->inputEntry()->setFocus();
  term_->processInput("and once more");
  ASSERT_TRUE(fake_.WaitForChatHeld(2));  // the second answer holds too: it is still under way below
  // The line is off while the answer comes; the keys go to the output, so
  // Ctrl+End reaches it from wherever the panel's focus is.
  ASSERT_TRUE(WaitUntil([&] { return out->hasFocus(); }));
  bar->triggerAction(QAbstractSlider::SliderToMinimum);
  EXPECT_FALSE(out->following());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_End, Qt::ControlModifier);
  EXPECT_TRUE(out->following());
  term_->stopButton()->setFocus();
  bar->triggerAction(QAbstractSlider::SliderToMinimum);
  QTest::keyClick(term_->stopButton(), Qt::Key_End, Qt::ControlModifier);
  EXPECT_TRUE(out->following());
  ASSERT_TRUE(WaitUntil([&] {
    const auto& o = term_->output();
    const auto at = o.rfind("❯ and once more");
    return at != std::string::npos && o.find("line 29 of", at) != std::string::npos;
  }));
  FlushUi();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(endInView());
  fake_.ReleaseChat();
  term_->waitForTasks();
  FlushUi();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(endInView());
}

// While an answer comes the input line is off; the keys stay in the panel
// (the output holds them) however the user got there, and come back to the
// input line at the end, unless the user went on elsewhere in the window.
TEST_F(TerminalTest, TheFocusStaysInThePanelThroughAnAnswer) {
  GUI& gui = OpenWindow();
  gui.window->show();
  QApplication::setActiveWindow(gui.window);
  ASSERT_TRUE(WaitUntil([&] { return term_->inputEntry()->hasFocus(); }));
  ReadOnlyEntry* out = term_->outputArea();
  auto focusIn = [&](const QWidget* w) { return gui.window->focusWidget() == w; };

  // The window is in the background when the answer begins: the keys are
  // in the output when the user comes back, not in a tab of the window.
  fake_.SetChat(ChatScript::HeldBefore(1, {"one", " two"}));
  QApplication::setActiveWindow(nullptr);
  term_->processInput("first?");
  ASSERT_TRUE(fake_.WaitForChatHeld(1));
  ASSERT_TRUE(WaitUntil([&] { return !term_->inputEntry()->isEnabled(); }));
  EXPECT_TRUE(focusIn(out));
  QApplication::setActiveWindow(gui.window);
  EXPECT_TRUE(WaitUntil([&] { return out->hasFocus(); }));

  // Closed and reopened while the answer comes: the output takes the keys.
  QTest::keyClick(out, Qt::Key_Escape);
  FlushUi();
  ASSERT_TRUE(term_->panel()->isHidden());
  term_->toggleTerminal();
  FlushUi();
  EXPECT_TRUE(out->hasFocus());

  // From the stop button the keys go back to the input line at the end.
  term_->stopButton()->setFocus();
  fake_.ReleaseChat();
  term_->waitForTasks();
  FlushUi();
  EXPECT_TRUE(term_->stopButton()->isHidden());
  EXPECT_TRUE(term_->inputEntry()->hasFocus());

  // The user goes on to a tab's entry while the answer comes: what they
  // type there stays there when the answer ends.
  gui.tabs->setCurrentIndex(1);
  FlushUi();
  auto* unfold = gui.tabs->currentWidget()->findChild<QPushButton*>("unfold");
  ASSERT_NE(unfold, nullptr);
  QTest::mouseClick(unfold, Qt::LeftButton);
  auto* name = gui.tabs->currentWidget()->findChild<QLineEdit*>("name");
  ASSERT_NE(name, nullptr);
  fake_.SetChat(ChatScript::HeldBefore(1, {"three", " four"}));
  term_->inputEntry()->setFocus();
  QTest::keyClicks(term_->inputEntry(), "second?");
  QTest::keyClick(term_->inputEntry(), Qt::Key_Return);
  ASSERT_TRUE(fake_.WaitForChatHeld(2));
  ASSERT_TRUE(WaitUntil([&] { return out->hasFocus(); }));
  name->setFocus();
  QTest::keyClicks(name, "my ");
  fake_.ReleaseChat();
  term_->waitForTasks();
  FlushUi();
  QTest::keyClicks(QApplication::focusWidget(), "source");
  EXPECT_EQ(S(name->text()), "my source");
  EXPECT_TRUE(term_->inputEntry()->isEnabled());
  EXPECT_EQ(term_->inputEntry()->text(), "");
}

// Escape closes the panel wherever its keys are: the input line, the output
// while an answer comes, a header button.
TEST_F(TerminalTest, EscapeClosesThePanelFromAnywhereInIt) {
  GUI& gui = OpenWindow();
  gui.window->show();
  QApplication::setActiveWindow(gui.window);
  fake_.SetChat(ChatScript::HeldBefore(1, {"Partial", " answer"}));
  term_->processInput("tell me");
  ASSERT_TRUE(WaitUntil([&] { return term_->output().ends_with("→ Partial"); }));
  QWidget* header = term_->fullPanel()->findChild<QPushButton*>();
  ASSERT_NE(header, nullptr);
  struct Case {
    const char* where;
    std::function<QWidget*()> widget;
  } cases[] = {
      {"output during the answer", [&]() -> QWidget* { return term_->outputArea(); }},
      {"stop button", [&]() -> QWidget* { return term_->stopButton(); }},
      {"header button", [&]() -> QWidget* { return header; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    if (!term_->isOpen()) term_->openTerminal();
    FlushUi();
    QWidget* w = c.widget();
    w->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return w->hasFocus(); }));
    QTest::keyClick(w, Qt::Key_Escape);
    FlushUi();
    EXPECT_FALSE(term_->isOpen());
    EXPECT_TRUE(term_->panel()->isHidden());
  }
  EXPECT_TRUE(term_->isProcessing());  // closing stops nothing
  fake_.ReleaseChat();
  term_->waitForTasks();
  FlushUi();
  term_->openTerminal();
  FlushUi();
  ASSERT_TRUE(WaitUntil([&] { return term_->inputEntry()->hasFocus(); }));
  QTest::keyClick(term_->inputEntry(), Qt::Key_Escape);
  FlushUi();
  EXPECT_FALSE(term_->isOpen());
  EXPECT_THAT(term_->output(), HasSubstr("→ Partial answer\n"));
}

TEST_F(TerminalTest, ModelServerDownShowsTheErrorAndKeepsTheQuestion) {
  chat::OllamaConfig c = TerminalOllamaConfig();
  c.Host = "127.0.0.1";
  ::orvane::testing::RefusedLoopbackPort refused;
  c.Port = refused.port();
  ChatTerminalOptions o;
  o.ollama = c;
  OpenWindow(o);
  Ask("anyone there?");
  EXPECT_THAT(term_->output(), HasSubstr("\n✗ Cannot connect to Ollama. Please ensure Ollama is running. (Post "));
  EXPECT_EQ(term_->output().find(".:"), std::string::npos) << term_->output();
  // The thinking line gives way to the error, which stays in view.
  EXPECT_EQ(term_->output().find("◇ thinking..."), std::string::npos) << term_->output();
  EXPECT_EQ(term_->outputArea()->textCursor().blockNumber(), term_->outputArea()->document()->blockCount() - 1);
  auto conv = term_->activeConversation();
  ASSERT_EQ(conv->Messages.size(), 1u);
  EXPECT_EQ(conv->Messages[0].Content, "anyone there?");
  EXPECT_TRUE(term_->inputEntry()->isEnabled());
}

TEST_F(TerminalTest, TitleFromTheFirstQuestionOnly) {
  OpenWindow();
  const std::string first(60, 'q');
  Ask(first);
  Ask("a later question");
  auto conv = term_->activeConversation();
  ASSERT_TRUE(conv && conv->Title);
  EXPECT_EQ(*conv->Title, std::string(47, 'q') + "...");
  auto stored = OpenStore()->GetConversation(base::Context::Background(), conv->ID);
  ASSERT_TRUE(stored && *stored && (*stored)->Title);
  EXPECT_EQ(*(*stored)->Title, std::string(47, 'q') + "...");
}

TEST_F(TerminalTest, NewSessionWhileAnAnswerStreams) {
  OpenWindow();
  // The answer is held after its first piece until the new session has begun.
  fake_.SetChat(ChatScript::HeldBefore(1, {"one", " two", " three"}));
  term_->processInput("first session question");
  ASSERT_TRUE(fake_.WaitForChatHeld());
  const std::string oldID = term_->activeConversation()->ID;
  term_->startNewSession();
  EXPECT_FALSE(term_->activeConversation());
  EXPECT_THAT(term_->output(), HasSubstr("● ━━━ New Session ━━━\n  \n● Type your question and press Enter\n"));
  fake_.ReleaseChat();
  term_->waitForTasks();
  FlushUi();

  auto store = OpenStore();
  auto old = store->GetConversation(base::Context::Background(), oldID);
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->Status.str(), "archived");
  auto msgs = store->GetMessages(base::Context::Background(), oldID);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].Content, "one two three");

  fake_.SetChat(ChatScript::Reply({"ok"}));
  Ask("second session question");
  auto conv = term_->activeConversation();
  ASSERT_TRUE(conv);
  EXPECT_NE(conv->ID, oldID);
  EXPECT_EQ(conv->Messages.size(), 2u);
  EXPECT_EQ(SentMessages(fake_.ChatBodies().back()).size(), 2u);  // the old session is not sent
}

TEST_F(TerminalTest, AStoredConversationIsRestoredAndReplayed) {
  {
    ASSERT_TRUE(platform::paths::MakeDirs((dir_ / "orvane-sync").string(), 0755));
    auto store = OpenStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->EnsureSchema(base::Context::Background()));
    auto conv = chat::NewConversation("terminal-user", "terminal-org");
    ASSERT_TRUE(store->CreateConversation(base::Context::Background(), conv));
    chat::Message question = chat::NewMessage(conv.ID, "user", "old **q**");
    chat::Message answer = chat::NewMessage(conv.ID, "assistant", "old **answer**");
    answer.CreatedAt = question.CreatedAt + 1ms;  // the answer comes after the question
    ASSERT_TRUE(store->CreateMessage(base::Context::Background(), question));
    ASSERT_TRUE(store->CreateMessage(base::Context::Background(), answer));
  }
  MakeWindow();
  auto conv = term_->activeConversation();
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->Messages.size(), 2u);
  EXPECT_THAT(events_->Text(), HasSubstr("Loaded previous conversation"));

  term_->openTerminal();
  FlushUi();
  const std::string& out = term_->output();
  EXPECT_EQ(out.rfind("  ━━━ Previous Session (scroll up to view) ━━━\n  \n❯ old **q**\n  \n◆ old answer\n  \n", 0), 0u)
      << out;
  EXPECT_TRUE(EndsWith(out, "● Type your question and press Enter\n  Commands: help, clear, exit\n"
                            "  ↑ Scroll up to view previous session\n  \n"));

  fake_.SetChat(ChatScript::Reply({"new answer"}));
  Ask("new question");
  auto sent = SentMessages(fake_.ChatBodies().back());
  ASSERT_EQ(sent.size(), 4u);  // the system prompt, the old pair and the new question
  EXPECT_EQ(sent[1].second, "old **q**");
  EXPECT_EQ(term_->activeConversation()->ID, conv->ID);
}

TEST_F(TerminalTest, WithoutAStoreChattingStillWorks) {
  ::orvane::testing::WriteFile(dir_ / "blocker", "a file, not a folder");
  ChatTerminalOptions o;
  o.storeDir = (dir_ / "blocker" / "orvane-sync").string();
  OpenWindow(o);
  EXPECT_EQ(term_->store(), nullptr);
  EXPECT_THAT(events_->Text(), HasSubstr("Failed to create config directory"));
  fake_.SetChat(ChatScript::Reply({"fine"}));
  Ask("still there?");
  EXPECT_THAT(term_->output(), HasSubstr("→ fine\n\n"));
  EXPECT_EQ(term_->activeConversation()->Messages.size(), 2u);
}

TEST_F(TerminalTest, WarmUpAtStart) {
  ChatTerminalOptions o;
  o.log = observability::NewJSONLoggerWithOutputs(observability::DesktopLogConfig(), {{events_, false}});
  o.warmUp = true;
  MakeWindow(o);
  term_->waitForTasks();
  ASSERT_EQ(fake_.ChatBodies().size(), 1u);
  auto body = nlohmann::json::parse(fake_.ChatBodies()[0]);
  EXPECT_EQ(body.at("model"), "qwen3:4b");
  EXPECT_EQ(body.at("messages").back().at("content"), "hi /no_think /no_think");
  EXPECT_THAT(events_->Text(), HasSubstr("Warming up Ollama model..."));
  EXPECT_THAT(events_->Text(), HasSubstr("Ollama warmup complete"));
  EXPECT_TRUE(term_->output().empty());  // nothing shown
}

TEST_F(TerminalTest, PassagesOfTheKnowledgeBaseGoWithTheQuestion) {
  ORVANE_REQUIRE_SERVICE(chroma, "ORVANE_TEST_CHROMA_URL");
  const base::Context bg = base::Context::Background();
  const std::string name = "terminal_kb_" + std::to_string(::getpid());
  auto api = chat::ChromaAPI::New(chroma);
  ASSERT_TRUE(api);
  auto coll = (*api)->GetOrCreateCollection(bg, name, {{"hnsw:space", std::string("l2")}});
  ASSERT_TRUE(coll) << coll.error().message();
  struct Drop {
    std::shared_ptr<chat::ChromaAPI> api;
    std::string name;
    ~Drop() { (void)api->DeleteCollection(base::Context::Background(), name); }
  } drop{*api, name};
  chat::ChromaRecords r;
  const std::string doc = "Schedules use cron expressions with a seconds field";
  r.ids = {"cron"};
  r.documents = {doc};
  r.metadatas = {{{"source", std::string("cron.md")}}};
  r.embeddings = {FakeOllama::EmbeddingOf(doc)};
  auto added = (*api)->Add(bg, *coll, r);
  ASSERT_TRUE(added) << added.error().message();

  chat::RAGConfig rag = TerminalRAGConfig();
  rag.ChromaDBURL = chroma;
  rag.NVEmbedURL = fake_.Url();
  rag.Collection = name;
  ChatTerminalOptions o;
  o.rag = rag;
  OpenWindow(o);
  fake_.SetChat(ChatScript::Reply({"Use six fields."}));
  Ask("how do cron expressions work?");
  ASSERT_EQ(fake_.ChatBodies().size(), 1u);
  auto sent = SentMessages(fake_.ChatBodies()[0]);
  EXPECT_THAT(sent[0].second, HasSubstr("## Knowledge Base (IMPORTANT - USE THIS FIRST)"));
  EXPECT_THAT(sent[0].second, HasSubstr("[Source: cron.md]\n" + doc));
  EXPECT_THAT(term_->output(), HasSubstr("→ Use six fields.\n\n"));
}

TEST_F(TerminalTest, ClearKeepsTheConversation) {
  OpenWindow();
  Ask("remember me");
  term_->clearChat();
  EXPECT_EQ(term_->output(),
            "● Chat cleared\n  \n● Type your question and press Enter\n  Commands: help, clear, exit\n  \n");
  EXPECT_EQ(term_->activeConversation()->Messages.size(), 2u);
}

// ---- Panel ----

TEST_F(TerminalTest, SizesStepWithinTheFour) {
  GUI& gui = OpenWindow();
  gui.window->show();
  auto size = [&] { return QSizeF(term_->sizeLayout()->width(), term_->sizeLayout()->height()); };
  EXPECT_EQ(term_->sizeIndex(), 1);
  EXPECT_EQ(size(), QSizeF(520, 480));
  term_->enlarge();
  term_->enlarge();
  EXPECT_EQ(size(), QSizeF(840, 700));
  term_->enlarge();
  EXPECT_EQ(size(), QSizeF(840, 700));
  for (int i = 0; i < 3; ++i) term_->shrink();
  EXPECT_EQ(size(), QSizeF(420, 380));
  term_->shrink();
  EXPECT_EQ(term_->sizeIndex(), 0);
  FlushUi();
  // The smallest size, unless the panel's texts and rows need more under
  // this machine's fonts.
  QWidget* sized = term_->sizeLayout()->parentWidget();
  QSize needed;
  for (int i = 0; i < term_->sizeLayout()->count(); ++i) {
    const QLayoutItem* item = term_->sizeLayout()->itemAt(i);
    needed = needed.expandedTo(QSize(item->minimumSize().width(), item->sizeHint().height()));
  }
  EXPECT_EQ(sized->size(), QSize(420, 380).expandedTo(needed));
}

TEST_F(TerminalTest, MinimisedBarSurvivesClosingAndPreviewsTheLastMessage) {
  OpenWindow();
  term_->toggleMinimize();
  FlushUi();
  ASSERT_TRUE(term_->minimizedPanel());
  EXPECT_TRUE(term_->fullPanel()->isHidden());
  auto preview = [&] {
    return term_->minimizedPanel()->findChild<ShortenedLabel*>("minimizedPreview")->fullText().toStdString();
  };
  EXPECT_EQ(preview(), "Click to expand...");

  term_->closeTerminal();
  FlushUi();
  term_->openTerminal();
  EXPECT_TRUE(term_->isMinimized());
  EXPECT_FALSE(term_->minimizedPanel()->isHidden());

  struct Case {
    std::size_t bytes;
    std::string want;
  } cases[] = {{46, std::string(42, 'm') + "..."}, {45, std::string(45, 'm')}};
  for (const auto& c : cases) {
    fake_.SetChat(ChatScript::Reply({std::string(c.bytes, 'm')}));
    Ask("a question");
    term_->toggleMinimize();  // back to full
    term_->toggleMinimize();  // a new bar
    FlushUi();
    EXPECT_EQ(preview(), c.want);
  }
  // The preview is text, without the answer's Markdown marks.
  fake_.SetChat(ChatScript::Reply({"A **long** answer with `code`"}));
  Ask("a question");
  term_->toggleMinimize();
  term_->toggleMinimize();
  FlushUi();
  EXPECT_EQ(preview(), "A long answer with code");

  term_->toggleMinimize();
  FlushUi();
  EXPECT_FALSE(term_->fullPanel()->isHidden());
  EXPECT_FALSE(term_->isMinimized());
}

// The bar's texts are never cut off: the badge and the bar are as large as
// their text needs, also when the fonts are far larger (as at a high DPI),
// and a preview wider than its room ends in "..." with the whole message in
// its tooltip.
TEST_F(TerminalTest, TheMinimisedBarFitsItsTexts) {
  GUI& gui = OpenWindow();
  gui.window->resize(1200, 800);
  gui.window->show();
  const std::string reply = "Your migration Nightly reports is running\nand the second line explains why it waits";
  fake_.SetChat(ChatScript::Reply({reply}));
  Ask("how is my migration?");
  term_->toggleMinimize();
  FlushUi();

  for (const double scale : {1.0, 2.5}) {
    SCOPED_TRACE(scale);
    QWidget* holder = term_->minimizedPanel();
    ASSERT_TRUE(holder);
    auto* badge = holder->findChild<QWidget*>("minimizedBadge");
    ASSERT_TRUE(badge);
    QWidget* bar = badge->parentWidget();
    auto* preview = holder->findChild<ShortenedLabel*>("minimizedPreview");
    ASSERT_TRUE(preview);
    auto* badgeText = badge->findChild<QLabel*>();
    ASSERT_TRUE(badgeText);
    if (scale != 1.0) {
      for (QLabel* l : holder->findChildren<QLabel*>()) {
        QFont f = l->font();
        f.setPointSizeF(f.pointSizeF() * scale);
        l->setFont(f);
      }
      // Each level of the bar's nesting lays itself out in a round of events.
      for (int i = 0; i < 4; ++i) FlushUi();
    }

    const QFontMetrics badgeFm = badgeText->fontMetrics();
    EXPECT_GE(badgeText->contentsRect().width(), badgeFm.horizontalAdvance("AI"));
    EXPECT_GE(badgeText->height(), badgeFm.height());
    EXPECT_GE(badge->width(), badgeFm.horizontalAdvance("AI") + 10);  // with its padding
    EXPECT_GE(badge->height(), badgeFm.height() + 2);
    EXPECT_GE(bar->height(), 44);
    if (scale == 1.0) {
      EXPECT_EQ(bar->width(), 340);
    }
    for (QWidget* child : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      SCOPED_TRACE(child->metaObject()->className());
      EXPECT_GE(child->height(), child->sizeHint().height());
      EXPECT_TRUE(bar->contentsRect().contains(child->geometry()));
    }
    EXPECT_GE(holder->height(), bar->height());

    // The preview: the bar's abbreviation, cut further to its width.
    const QString shown = preview->shownText();
    EXPECT_EQ(preview->fullText().toStdString(), reply.substr(0, 42) + "...");
    EXPECT_TRUE(shown.endsWith("...")) << shown.toStdString();
    EXPECT_LT(shown.size(), preview->fullText().size());
    EXPECT_TRUE(preview->fullText().simplified().startsWith(shown.chopped(3))) << shown.toStdString();
    EXPECT_LE(preview->fontMetrics().horizontalAdvance(shown), preview->contentsRect().width());
    EXPECT_GE(preview->height(), preview->fontMetrics().height());
    EXPECT_THAT(preview->toolTip().toStdString(), HasSubstr("Your migration Nightly reports is running\nand the second"
                                                            " line explains why it waits"));
  }
}

// Other machines' fonts, applied to every widget of a panel and undone when
// it ends: each other monospaced family installed here in place of the one
// the panel got, and every font half as large again (as at 144 DPI).
class PanelFonts {
 public:
  struct Variant {
    std::string name;
    std::function<QFont(const QFont&)> change;
  };
  static std::vector<Variant> Variants(const QFont& mono) {
    std::vector<Variant> out{{"the fonts of this machine", [](const QFont& f) { return f; }},
                             {"every font 1.5 times as large", [](const QFont& f) {
                                QFont g = f;
                                if (f.pointSizeF() > 0) {
                                  g.setPointSizeF(f.pointSizeF() * 1.5);
                                } else {
                                  g.setPixelSize(f.pixelSize() * 3 / 2);
                                }
                                return g;
                              }}};
    const QString ours = QFontInfo(mono).family();
    for (const QString& family : QFontDatabase::families()) {
      if (family == ours || !QFontDatabase::isFixedPitch(family) || QFontDatabase::isPrivateFamily(family)) continue;
      out.push_back({"monospace " + family.toStdString(), [family](const QFont& f) {
                       if (!QFontInfo(f).fixedPitch()) return f;
                       QFont g = f;
                       g.setFamilies({family});
                       return g;
                     }});
    }
    return out;
  }

  PanelFonts(QWidget* root, const Variant& v) {
    QList<QWidget*> all = root->findChildren<QWidget*>();
    all.prepend(root);
    for (QWidget* w : all) saved_.push_back({w, w->font()});
    for (auto& [w, f] : saved_) w->setFont(v.change(f));
  }
  ~PanelFonts() {
    for (auto& [w, f] : saved_) {
      if (w) w->setFont(f);
    }
  }

 private:
  std::vector<std::pair<QPointer<QWidget>, QFont>> saved_;
};

// At each of the four sizes, even the smallest, the header's title and
// buttons, the input line and the key hints get the room their text needs,
// under this machine's fonts and others'.
// However small the window, at every size of the panel: the panel stays
// below the tab strip and inside the window, with its header, its input
// line whole and at least three rows of output. A panel size larger than
// the room is the room.
TEST_F(TerminalTest, ThePanelFitsTheRoomTheWindowHas) {
  GUI& gui = OpenWindow();
  gui.window->show();
  FlushUi();
  const QSize least = gui.window->minimumSize();
  const QSize sizes[] = {least, least + QSize(80, 100), QSize(1000, 700), QSize(1600, 1100)};
  for (const QSize& size : sizes) {
    gui.window->resize(size);
    for (int i = 0; i < 3; ++i) term_->shrink();
    for (int step = 0; step < 4; ++step) {
      SCOPED_TRACE(::testing::Message() << size.width() << "x" << size.height() << " at size " << step);
      for (int i = 0; i < 4; ++i) FlushUi();
      ASSERT_EQ(gui.window->size(), size);
      auto in_window = [&](const QWidget* w) { return QRect(w->mapTo(gui.window, QPoint(0, 0)), w->size()); };
      const QRect window(QPoint(0, 0), gui.window->size());
      const QRect panel = in_window(term_->panel());
      const QRect strip = in_window(gui.tabs->tabBar());
      EXPECT_TRUE(window.contains(panel)) << panel.y() << "+" << panel.height();
      EXPECT_GE(panel.top(), strip.bottom() + 1);
      TerminalInput* input = term_->inputEntry();
      EXPECT_TRUE(panel.contains(in_window(input)));
      EXPECT_GE(input->height(), input->sizeHint().height());
      ReadOnlyEntry* out = term_->outputArea();
      EXPECT_GE(out->viewport()->height(), 3 * out->fontMetrics().lineSpacing());
      for (QLabel* l : term_->fullPanel()->findChildren<QLabel*>()) {
        if (!l->isVisibleTo(term_->fullPanel())) continue;
        EXPECT_TRUE(panel.contains(in_window(l))) << l->text().toStdString();
        EXPECT_GE(l->height(), l->sizeHint().height()) << l->text().toStdString();
      }
      // The size chosen where there is room for it; less only where there is not.
      const QSize chosen = term_->sizeLayout()->sizeHint();
      const QSize sized = term_->sizeLayout()->parentWidget()->size();
      EXPECT_TRUE(sized == chosen || panel.top() == strip.bottom() + 1 || panel.width() == window.width())
          << sized.width() << "x" << sized.height() << " of " << chosen.width() << "x" << chosen.height();
      term_->enlarge();
    }
  }
}

TEST_F(TerminalTest, TheFullPanelFitsItsTextsAtEverySize) {
  GUI& gui = OpenWindow();
  gui.window->resize(1200, 800);
  gui.window->show();
  for (const auto& variant : PanelFonts::Variants(TerminalFont())) {
    SCOPED_TRACE(variant.name);
    PanelFonts fonts(term_->fullPanel(), variant);
    for (int i = 0; i < 3; ++i) term_->shrink();
    for (int size = 0; size < 4; ++size) {
      SCOPED_TRACE(size);
      for (int i = 0; i < 4; ++i) FlushUi();
      QWidget* panel = term_->fullPanel();
      ASSERT_TRUE(panel);
      int checked = 0;
      for (QWidget* w : panel->findChildren<QWidget*>()) {
        const bool text = qobject_cast<QLabel*>(w) || qobject_cast<QPushButton*>(w) || qobject_cast<QLineEdit*>(w);
        if (!text || !w->isVisibleTo(panel)) continue;
        SCOPED_TRACE(w->metaObject()->className() + std::string(" ") +
                     (qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text().toStdString() : w->toolTip().toStdString()));
        EXPECT_GE(w->height(), w->sizeHint().height());
        if (!qobject_cast<QLineEdit*>(w)) {
          EXPECT_GE(w->width(), w->sizeHint().width());
        }
        ++checked;
      }
      EXPECT_GE(checked, 8);  // title, subtitle, four buttons, the input line, the hints
      // The output keeps its twelve rows of its own font, and the panel is
      // never smaller than the size chosen.
      ReadOnlyEntry* out = term_->outputArea();
      EXPECT_GE(out->viewport()->height(), 12 * out->fontMetrics().lineSpacing());
      const PanelSize want = terminalSizes[size];
      EXPECT_GE(term_->sizeLayout()->parentWidget()->width(), static_cast<int>(want.width));
      EXPECT_GE(term_->sizeLayout()->parentWidget()->height(), static_cast<int>(want.height));
      term_->enlarge();
    }
  }
}

TEST_F(TerminalTest, KeysOfTheInputLine) {
  GUI& gui = OpenWindow();
  gui.window->show();
  QApplication::setActiveWindow(gui.window);
  TerminalInput* in = term_->inputEntry();
  EXPECT_EQ(term_->ghostText(), "Type a question or command...");
  QTest::keyClicks(in, "go");
  EXPECT_EQ(term_->ghostText(), "go to sources");
  QTest::keyClicks(in, "ne");
  EXPECT_EQ(term_->ghostText(), "go to sources");
  in->clear();
  QTest::keyClicks(in, "wha");
  EXPECT_EQ(term_->ghostText(), "");

  in->clear();
  QTest::keyClicks(in, "help");
  QTest::keyClick(in, Qt::Key_Return);
  EXPECT_EQ(in->text(), "");
  QTest::keyClick(in, Qt::Key_Up);
  EXPECT_EQ(in->text(), "help");
  QTest::keyClick(in, Qt::Key_Up);
  EXPECT_EQ(in->text(), "help");
  QTest::keyClick(in, Qt::Key_Down);
  EXPECT_EQ(in->text(), "");

  QTest::keyClick(in, Qt::Key_Escape);
  FlushUi();
  EXPECT_FALSE(term_->isOpen());
  EXPECT_TRUE(term_->panel()->isHidden());
  QTest::mouseClick(term_->bubble(), Qt::LeftButton);
  EXPECT_TRUE(term_->isOpen());
  EXPECT_FALSE(term_->panel()->isHidden());
  EXPECT_TRUE(WaitUntil([&] { return in->hasFocus(); }));
}

TEST_F(TerminalTest, OverlaySitsOverTheTabs) {
  GUI& gui = MakeWindow();
  ASSERT_TRUE(term_->overlay());
  EXPECT_TRUE(term_->panel()->isHidden());
  EXPECT_TRUE(gui.tabs->isAncestorOf(term_->overlay()) == false);
  EXPECT_TRUE(gui.window->isAncestorOf(term_->overlay()));
  // Nothing is written before the panel is first built.
  term_->appendStyledMessage(styleSystem, "early");
  EXPECT_EQ(term_->output(), "");
  term_->toggleTerminal();
  EXPECT_THAT(term_->output(), HasSubstr("● Type your question and press Enter\n  Commands: help, clear, exit\n  \n"));
  EXPECT_EQ(term_->output().find("Previous Session"), std::string::npos);
}

TEST_F(TerminalTest, TheTabsBesideTheBubbleStayReachable) {
  GUI& gui = MakeWindow();
  gui.window->show();
  FlushUi();
  QWidget* overlay = term_->overlay();
  EXPECT_TRUE(overlay->mask().contains(term_->bubble()->geometry().center()));
  term_->openTerminal();
  FlushUi();
  const QRect bubble = term_->bubble()->geometry();
  const QRect panel = term_->panel()->geometry();
  ASSERT_GT(panel.width(), bubble.width());
  EXPECT_TRUE(overlay->mask().contains(panel.center()));
  EXPECT_TRUE(overlay->mask().contains(bubble.center()));
  // Left of the bubble, under the panel, the pointer reaches past the
  // overlay.
  const QPoint beside(panel.left() + 10, bubble.center().y());
  EXPECT_FALSE(overlay->mask().contains(beside));
  QWidget* hit = gui.window->childAt(overlay->mapTo(gui.window, beside));
  ASSERT_NE(hit, nullptr);
  EXPECT_FALSE(overlay == hit || overlay->isAncestorOf(hit));
  // Left of the panel, the tabs.
  const QPoint left(panel.left() - 10, panel.center().y());
  hit = gui.window->childAt(overlay->mapTo(gui.window, left));
  ASSERT_NE(hit, nullptr);
  EXPECT_TRUE(gui.tabs->isAncestorOf(hit));
}

// No view's text, state or scroll bar lies under the bubble, whichever tab
// is in view, at the first size and at the window's smallest, where the tab
// strip still shows every title.
TEST_F(TerminalTest, TheViewsKeepTheBubblesCornerFree) {
  GUI& gui = MakeWindow();
  for (int i = 0; i < 40; ++i) {
    auto src = testing::MakeSource("src-" + std::to_string(i), "source " + std::to_string(i));
    src.Path = "/srv/share";
    gui.sources.push_back(src);
  }
  auto dst = testing::MakeDestination("dst-1", "bucket");
  dst.BucketName = "bucket";
  gui.destinations = {dst};
  gui.jobsController().createJob("nightly", models::MigrationMode::InitialMigration, "src-0", "dst-1");
  gui.window->show();
  FlushUi();
  auto globalRect = [](const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); };
  for (QSize size : {gui.window->size(), gui.window->minimumSizeHint()}) {
    SCOPED_TRACE(::testing::Message() << size.width() << "x" << size.height());
    gui.window->resize(size);
    FlushUi();
    // Beside the bubble's strip the tab strip still shows every title whole.
    QTabBar* strip = gui.tabs->tabBar();
    for (int i = 0; i < strip->count(); ++i) {
      const QRect title(strip->mapTo(gui.window, strip->tabRect(i).topLeft()), strip->tabRect(i).size());
      EXPECT_TRUE(gui.window->rect().contains(title)) << strip->tabText(i).toStdString();
    }
    for (int tab = 0; tab < kScreenCount; ++tab) {
      SCOPED_TRACE(tab);
      QWidget* page = testing::RebuildTab(gui, tab);
      FlushUi();
      const QRect bubble = globalRect(term_->bubble());
      ASSERT_TRUE(term_->bubble()->isVisible());
      EXPECT_FALSE(globalRect(gui.tabs).intersects(bubble));
      // What a user would look for there, by name.
      for (const char* name : {"jobState", "logDetail", "logsTable"}) {
        for (QWidget* w : page->findChildren<QWidget*>(name)) {
          if (w->isVisible()) {
            EXPECT_FALSE(globalRect(w).intersects(bubble)) << name;
          }
        }
      }
      for (QScrollBar* bar : page->findChildren<QScrollBar*>()) {
        if (bar->isVisible()) {
          EXPECT_FALSE(globalRect(bar).intersects(bubble)) << "a scroll bar";
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane::gui

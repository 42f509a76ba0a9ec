// The assistant terminal: a chat console laid over the main window. The user
// types commands or questions into one input line; the local language
// model's answers stream into a read-only output area as prefixed plain-text
// lines. Recognised intents run at once instead of going to the model, and
// actions found in an answer wait for the user's yes.
//
// Widgets, output, history and pending actions belong to the UI thread. One
// answer task at a time talks to the chat service and the chat store and
// posts its output changes to the UI thread; it sees the window through a
// copy taken on the UI thread when the question was asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "pkg/base/context.h"
#include "pkg/base/task_group.h"
#include "pkg/chat/provider.h"
#include "pkg/chat/rag.h"
#include "pkg/chat/records.h"
#include "pkg/chat/service.h"
#include "pkg/chat/store.h"
#include "pkg/gui/assistant/assistant_actions.h"
#include "pkg/gui/assistant/assistant_context.h"
#include "pkg/gui/assistant/assistant_host.h"
#include "pkg/gui/assistant/terminal_text.h"
#include "pkg/gui/assistant/terminal_widgets.h"
#include "pkg/observability/logger.h"

class QObject;
class QWidget;

namespace orvane::gui {

// Seams for tests; the program uses the defaults, which nothing lets the
// user change.
struct ChatTerminalOptions {
  std::optional<chat::OllamaConfig> ollama;  // empty: TerminalOllamaConfig()
  std::optional<chat::RAGConfig> rag;        // empty: TerminalRAGConfig()
  std::optional<std::string> storeDir;       // empty: chat::ChatDBDir()
  bool warmUp = true;
  std::optional<observability::Logger> log;  // empty: the JSON event logger
  std::optional<std::size_t> answerLimit;    // empty: kAnswerLimit
};

// The most text one answer may have, in bytes. A real answer is bounded by
// the 512 tokens the provider asks for, a few kilobytes; a server that sends
// more is misbehaving, and past this limit its answer is cut with a note, the
// rest of its stream left unread. 64 KiB is many times any real answer and
// eight times the model's whole 2048-token context, so nothing the model
// could use again is lost; it also bounds what one answer costs the output to
// lay out (one paragraph of it is laid out in a few milliseconds) and what is
// stored and sent back with every later question.
inline constexpr std::size_t kAnswerLimit = 64 * 1024;

// The note written under an answer cut at `limit` bytes, and what the stored
// answer ends with then.
std::string AnswerCutNote(std::size_t limit);
std::string AnswerCutMark(std::size_t limit);

// The compiled-in settings of the terminal's model and retrieval.
chat::OllamaConfig TerminalOllamaConfig();
chat::RAGConfig TerminalRAGConfig();

// The four panel sizes; the terminal starts at index 1.
struct PanelSize {
  float width, height;
};
inline constexpr PanelSize terminalSizes[4] = {{420, 380}, {520, 480}, {680, 580}, {840, 700}};

class ChatTerminal {
 public:
  // The terminal sees the window only through `host`.
  explicit ChatTerminal(AssistantHost host, ChatTerminalOptions options = {});
  ~ChatTerminal();
  ChatTerminal(const ChatTerminal&) = delete;
  ChatTerminal& operator=(const ChatTerminal&) = delete;

  // The floating overlay (bubble and panel) that the main screen lays over
  // its tabs; made once.
  QWidget* CreateFloatingButton();

  // ---- Conversation and answers ----
  // Enter in the input line (UI thread).
  void processInput(const std::string& text);
  // The stop button: cancels the answer in progress.
  void stopGeneration();
  // The header's clear and new-session buttons.
  void clearChat();
  void startNewSession();
  // Offers the actions found in a completed answer (any thread; posts).
  void parseAndExecuteActions(const std::string& answer);
  void startTypingIndicator();
  void stopTypingIndicator();

  // ---- Panel ----
  void toggleTerminal();
  void openTerminal();
  void closeTerminal();
  void toggleMinimize();
  void applySize();
  void enlarge();
  void shrink();

  // ---- Output and input aids ----
  void appendStyledMessage(int kind, const std::string& text);
  void clearRichOutput();
  void scrollToBottom();
  void showWelcome();
  void showHelp();
  void historyUp();
  void historyDown();

  // ---- State, for the window and tests ----
  bool isOpen() const;
  bool isMinimized() const;
  bool isProcessing() const;
  int sizeIndex() const { return sizeIndex_; }
  const std::string& output() const { return outputBuffer_; }
  const std::vector<ChatAction>& pendingActions() const { return pendingActions_; }
  const InputHistory& history() const { return history_; }
  // A copy of the active conversation, or none.
  std::optional<chat::Conversation> activeConversation() const;
  const chat::Store* store() const { return chatStore_ ? &*chatStore_ : nullptr; }
  chat::ChatService& chatService() { return *chatService_; }
  // Waits until no answer and no warm-up runs (tests; the end of the window).
  void waitForTasks();

  // Widgets (null until built).
  QWidget* overlay() const { return overlayContainer_; }
  QWidget* panel() const { return terminalPanel_; }
  ReadOnlyEntry* outputArea() const { return outputArea_; }
  TerminalInput* inputEntry() const { return inputEntry_; }
  QPushButton* stopButton() const { return stopBtn_; }
  DropBubble* bubble() const { return dropBubble_; }
  QString ghostText() const { return inputEntry_ ? inputEntry_->hint() : QString(); }
  ActivityIndicator* spinner() const { return activityWidget_; }
  QWidget* minimizedPanel() const { return minimizedPanel_; }
  QWidget* fullPanel() const { return fullPanel_; }
  FixedSizeLayout* sizeLayout() const { return sizeLayout_; }

 private:
  void initStore();
  void loadRecentConversation();
  void warmUp();
  void sendQuestion(std::string question);
  // Runs fn on the UI thread while the terminal exists.
  void post(std::function<void()> fn);
  // A callback for a widget that does nothing once the terminal is gone.
  std::function<void()> guarded(std::function<void()> fn);
  // The output is only ever appended to or cut back at its end, at a cost
  // that is the change's, never the whole output's.
  void appendRaw(const std::string& text);
  void truncateOutput(std::size_t bytes, std::size_t chars);
  // The answer under way: its pieces come from the answer task through
  // answerFeed_, merged while the window is busy, and are shown from the
  // answer's start (after its "→ ").
  void beginAnswer();
  void showAnswerPieces();
  void applyAnswer(const StreamedAnswer::Update& u);
  void finishAnswer();
  // The cursor to the last line and the view to the end, while the view
  // follows the output or when forced.
  void moveCursorToEnd(bool force = false);
  // The input line takes the keys while the panel is open (the output while
  // an answer keeps the line off).
  void focusInput();
  // The panel is shown and the window's focus is in it, or nowhere.
  bool focusInPanel() const;
  void setOnlyPanelContent(QWidget* content);
  QWidget* buildTerminalUI();
  QWidget* createHeader();
  QWidget* createInputArea();
  QWidget* createMinimizedView();
  // The copy of the window the current answer describes.
  std::shared_ptr<const WindowSnapshot> view() const;

  AssistantHost host_;
  ChatTerminalOptions options_;
  observability::Logger log_;
  std::shared_ptr<chat::OllamaProvider> provider_;
  std::unique_ptr<chat::ChatService> chatService_;
  std::optional<chat::Store> chatStore_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  bool isOpen_ = false;
  bool isMinimized_ = false;
  bool isProcessing_ = false;
  base::CancelFunc cancelFunc_;
  std::shared_ptr<chat::Conversation> activeConv_;
  std::shared_ptr<const WindowSnapshot> view_;

  const std::string clientID_ = "terminal-user";
  const std::string orgID_ = "terminal-org";

  // UI thread only.
  int sizeIndex_ = 1;
  std::string outputBuffer_;
  std::size_t outputChars_ = 0;  // its length in UTF-16 units, the output area's measure
  // The output before the answer in progress (its thinking line starts
  // there), and where the answer's own text starts.
  std::size_t markBytes_ = 0, markChars_ = 0;
  std::size_t answerBytes_ = 0, answerChars_ = 0;
  std::size_t answerShownBytes_ = 0;  // of the answer's text now in the output
  bool answerActive_ = false;         // from its first piece to its end
  bool answerShown_ = false;          // its text is in the output (a clear takes it away)
  // Counts the clears, so that a mark taken before one is not used after it.
  std::uint64_t outputGeneration_ = 0, markGeneration_ = 0;
  StreamedAnswer answerView_;
  // Pieces the answer task has received and the window not yet shown.
  struct AnswerFeed {
    std::mutex mu;
    std::string pending;
    bool posted = false;  // a showing is queued on the UI thread
  };
  std::shared_ptr<AnswerFeed> answerFeed_ = std::make_shared<AnswerFeed>();
  ScrollThrottle scroll_;
  InputHistory history_;
  std::vector<ChatAction> pendingActions_;
  QPointer<QWidget> overlayContainer_, terminalPanel_, sizedPanel_, fullPanel_, minimizedPanel_, inputContainer_;
  QPointer<ReadOnlyEntry> outputArea_;
  QPointer<TerminalInput> inputEntry_;
  QPointer<DropBubble> dropBubble_;
  QPointer<QPushButton> stopBtn_;
  QPointer<ActivityIndicator> activityWidget_;
  QPointer<FixedSizeLayout> sizeLayout_;
  QPointer<FixedSizeLayout> minimizedLayout_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  base::CancelFunc warmUpCancel_;
  std::unique_ptr<QObject> uiContext_;  // posted output changes go with it
  base::TaskGroup tasks_;               // the answer task and the warm-up
};

std::shared_ptr<ChatTerminal> NewChatTerminal(AssistantHost host);
std::shared_ptr<ChatTerminal> NewChatTerminal(AssistantHost host, ChatTerminalOptions options);

}  // namespace orvane::gui

// The assistant terminal's behaviour: the back end with its fixed settings,
// the conversation kept in the chat store, the command words, intents run at
// once, one answer at a time and the actions an answer proposes.
#include "pkg/gui/assistant/assistant_terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QPushButton>

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/core/database.h"
#include "pkg/gui/assistant/terminal_widgets.h"
#include "pkg/gui/common/ui.h"
#include "pkg/platform/paths/paths.h"

namespace orvane::gui {

namespace obs = observability;

chat::OllamaConfig TerminalOllamaConfig() {
  chat::OllamaConfig c;
  c.Host = "localhost";
  c.Port = 11434;
  c.Model = "qwen3:4b";
  c.EmbeddingModel = "nomic-embed-text";
  c.Temperature = 0.3;
  c.NumCtx = 2048;
  c.Timeout = std::chrono::seconds(60);
  c.KeepAlive = std::chrono::minutes(30);
  return c;
}

chat::RAGConfig TerminalRAGConfig() {
  chat::RAGConfig c;
  c.ChromaDBURL = "http://localhost:8000";
  c.OllamaURL = "http://localhost:11434";
  c.NVEmbedURL = "http://localhost:8001";
  c.EmbeddingBackend = "nvembed";
  c.Collection = "insurance_onboarding_kb";
  c.EmbeddingModel = "all-minilm";
  c.TopK = 3;
  c.ScoreThreshold = 0;
  c.Enabled = true;
  return c;
}

namespace {

std::string LimitText(std::size_t limit) {
  if (limit % 1024 == 0) return fmt::format("{} KiB", limit / 1024);
  return fmt::format("{} bytes", limit);
}

}  // namespace

std::string AnswerCutNote(std::size_t limit) {
  return fmt::format("Answer cut at {}, the most one answer may have; the rest was not read.", LimitText(limit));
}

std::string AnswerCutMark(std::size_t limit) { return fmt::format(" [cut at {}]", LimitText(limit)); }

namespace {

// Store writes must not end with a stopped answer, so they run under a
// context of their own.
const base::Context& StoreContext() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

}  // namespace

ChatTerminal::ChatTerminal(AssistantHost host, ChatTerminalOptions options)
    : host_(std::move(host)),
      options_(std::move(options)),
      log_(options_.log ? *options_.log : obs::EventLogger()),
      uiContext_(std::make_unique<QObject>()) {
  provider_ = chat::NewOllamaProvider(options_.ollama ? *options_.ollama : TerminalOllamaConfig(), log_);
  chatService_ = chat::NewChatService(provider_, options_.rag ? *options_.rag : TerminalRAGConfig(), log_);
  if (options_.warmUp) warmUp();
  chatService_->SetUIContextProvider([this]() -> std::optional<chat::UIContext> { return BuildUIContext(*view()); });
  chatService_->SetIntelligenceContextProvider([this]() -> std::optional<intelligence::IntelligenceContext> {
    return BuildIntelligenceContext(*view());
  });
  initStore();
}

ChatTerminal::~ChatTerminal() {
  *alive_ = false;
  stopGeneration();
  if (warmUpCancel_) warmUpCancel_();
  tasks_.Wait();
  uiContext_.reset();  // output changes still queued go with it
}

std::shared_ptr<ChatTerminal> NewChatTerminal(AssistantHost host) { return NewChatTerminal(std::move(host), {}); }

std::shared_ptr<ChatTerminal> NewChatTerminal(AssistantHost host, ChatTerminalOptions options) {
  return std::make_shared<ChatTerminal>(std::move(host), std::move(options));
}

void ChatTerminal::warmUp() {
  auto limited = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  warmUpCancel_ = limited.second;
  tasks_.Go([this, ctx = limited.first, cancel = limited.second] {
    log_.Debug("Warming up Ollama model...");
    chat::ChatRequest req;
    req.Messages.push_back(chat::NewMessage("", chat::kRoleUser, "hi /no_think"));
    (void)provider_->ChatStream(ctx, req, [](std::string_view, bool) -> base::Status { return {}; });
    log_.Debug("Ollama warmup complete");
    cancel();
  });
}

void ChatTerminal::initStore() {
  auto dir = options_.storeDir ? base::Result<std::string>(*options_.storeDir) : chat::ChatDBDir();
  if (!dir) {
    log_.Warn("Failed to get config directory, chat will not persist", {obs::ErrorField(dir.error())});
    return;
  }
  if (auto s = platform::paths::MakeDirs(*dir, 0755); !s) {
    log_.Warn("Failed to create config directory", {obs::ErrorField(s.error())});
    return;
  }
  const std::string path = *dir + "/" + std::string(chat::kChatDBName);
  // The conversations are the user's own: the file is made readable by its
  // owner only before the database opens it (an existing file keeps its mode).
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  auto db = core::InitSQLite(StoreContext(), path);
  if (!db) {
    log_.Warn("Failed to initialize chat database", {obs::ErrorField(db.error())});
    return;
  }
  chat::Store store = chat::NewStore(std::move(*db));
  if (auto s = store.EnsureSchema(StoreContext()); !s) {
    log_.Warn("Failed to create chat schema", {obs::ErrorField(s.error())});
    return;
  }
  chatStore_.emplace(std::move(store));
  log_.Info("Chat persistence initialized", {obs::String("path", path)});
  loadRecentConversation();
}

void ChatTerminal::loadRecentConversation() {
  if (!chatStore_) return;
  auto conv = chatStore_->GetRecentConversation(StoreContext(), clientID_);
  if (!conv) {
    log_.Warn("Failed to load recent conversation", {obs::ErrorField(conv.error())});
    return;
  }
  if (!*conv) return;
  auto msgs = chatStore_->GetMessages(StoreContext(), (*conv)->ID);
  if (!msgs) {
    log_.Warn("Failed to load conversation messages", {obs::ErrorField(msgs.error())});
    return;
  }
  auto restored = std::make_shared<chat::Conversation>(std::move(**conv));
  restored->Messages = std::move(*msgs);
  // An answer stored whole before answers had a limit is remembered, shown
  // and sent back only up to it.
  const std::size_t limit = options_.answerLimit.value_or(kAnswerLimit);
  for (auto& m : restored->Messages) {
    if (m.Content.size() > limit) m.Content = std::string(CutAtCharacter(m.Content, limit)) + AnswerCutMark(limit);
  }
  log_.Info("Loaded previous conversation",
            {obs::String("id", restored->ID), obs::Int("messages", static_cast<std::int64_t>(restored->Messages.size()))});
  std::lock_guard l(mu_);
  activeConv_ = std::move(restored);
}

bool ChatTerminal::isOpen() const {
  std::lock_guard l(mu_);
  return isOpen_;
}

bool ChatTerminal::isMinimized() const {
  std::lock_guard l(mu_);
  return isMinimized_;
}

bool ChatTerminal::isProcessing() const {
  std::lock_guard l(mu_);
  return isProcessing_;
}

std::optional<chat::Conversation> ChatTerminal::activeConversation() const {
  std::lock_guard l(mu_);
  if (!activeConv_) return std::nullopt;
  return *activeConv_;
}

std::shared_ptr<const WindowSnapshot> ChatTerminal::view() const {
  std::lock_guard l(mu_);
  return view_ ? view_ : std::make_shared<const WindowSnapshot>();
}

void ChatTerminal::waitForTasks() { tasks_.Wait(); }

void ChatTerminal::post(std::function<void()> fn) {
  // uiContext_ lives until the tasks have been joined, so posting is safe
  // from them; what is still queued is dropped with it.
  RunOnUiThread(uiContext_.get(), std::move(fn));
}

std::function<void()> ChatTerminal::guarded(std::function<void()> fn) {
  return [alive = alive_, fn = std::move(fn)] {
    if (*alive) fn();
  };
}

namespace {

bool IsOneOf(const std::string& word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (word == w) return true;
  }
  return false;
}

}  // namespace

void ChatTerminal::processInput(const std::string& raw) {
  const std::string text(base::TrimSpace(raw));
  if (inputEntry_) inputEntry_->clear();
  if (text.empty()) return;
  history_.Add(text);
  appendStyledMessage(styleUser, text);

  const std::string word = base::ToLower(text);
  if (IsOneOf(word, {"q", "quit", "exit"})) {
    appendStyledMessage(styleSystem, "Goodbye!");
    closeTerminal();
    return;
  }
  if (IsOneOf(word, {"?", "help"})) {
    showHelp();
    return;
  }
  if (IsOneOf(word, {"cls", "clear"})) {
    clearRichOutput();
    return;
  }
  if (!pendingActions_.empty() && IsOneOf(word, {"y", "yes", "ok", "doit", "do it", "confirm", "execute"})) {
    appendStyledMessage(styleSystem, "Executing suggested actions...");
    // Executing may ask questions of its own; the list is ours no longer.
    auto actions = std::move(pendingActions_);
    pendingActions_.clear();
    for (const auto& a : actions) {
      appendStyledMessage(styleAction, "→ " + a.Description);
      host_.execute(a);
    }
    return;
  }
  if (!pendingActions_.empty() && IsOneOf(word, {"n", "no", "skip", "cancel", "nevermind"})) {
    pendingActions_.clear();
    appendStyledMessage(styleSystem, "Actions cancelled");
    return;
  }

  pendingActions_.clear();
  if (auto actions = ParseActions(text); !actions.empty()) {
    for (const auto& a : actions) {
      appendStyledMessage(styleAction, a.Description);
      host_.execute(a);
    }
    return;
  }

  std::unique_lock l(mu_);
  if (isProcessing_) {
    l.unlock();
    appendStyledMessage(styleSystem, "Please wait for the current response...");
    return;
  }
  isProcessing_ = true;
  // The answer task reads this copy, never the window's own lists.
  view_ = std::make_shared<const WindowSnapshot>(host_.snapshot());
  l.unlock();
  tasks_.Go([this, text] { sendQuestion(text); });
}

void ChatTerminal::sendQuestion(std::string question) {
  post([this] {
    if (inputEntry_) {
      // The keys stay with the panel while the line is off: the output
      // takes them (Ctrl+End, Page Up and Down, Escape). It takes them
      // before the line goes off, which would hand them to the window's
      // next control, and also while the window is in the background, so
      // that they are there when the user comes back.
      if (outputArea_ && focusInPanel()) outputArea_->setFocus();
      inputEntry_->setEnabled(false);
    }
    if (stopBtn_) stopBtn_->show();
  });

  auto cancellable = base::WithCancel(base::Context::Background());
  const base::Context ctx = cancellable.first;
  std::shared_ptr<chat::Conversation> conv;
  bool created = false;
  {
    std::lock_guard l(mu_);
    cancelFunc_ = cancellable.second;
    conv = activeConv_;
    if (!conv) {
      conv = std::make_shared<chat::Conversation>(chat::NewConversation(clientID_, orgID_));
      activeConv_ = conv;
      created = true;
    }
  }
  // From here on the answer belongs to this conversation, also when a new
  // session begins meanwhile. Only this task changes it, under the lock, so
  // its own reads need none.
  if (created && chatStore_) {
    if (auto s = chatStore_->CreateConversation(StoreContext(), *conv); !s) {
      log_.Warn("Failed to persist conversation", {obs::ErrorField(s.error())});
    }
  }
  const chat::Message userMsg = chat::NewMessage(conv->ID, chat::kRoleUser, question);
  {
    std::lock_guard l(mu_);
    conv->AddMessage(userMsg);
  }
  if (chatStore_) {
    if (auto s = chatStore_->CreateMessage(StoreContext(), userMsg); !s) {
      log_.Warn("Failed to persist user message", {obs::ErrorField(s.error())});
    }
  }
  if (created && !conv->Title) {
    {
      std::lock_guard l(mu_);
      conv->SetTitle(Abbreviate(question, 50, 47));
    }
    if (chatStore_) (void)chatStore_->UpdateConversation(StoreContext(), *conv);
  }

  post([this] { startTypingIndicator(); });

  const std::size_t limit = options_.answerLimit.value_or(kAnswerLimit);
  std::string answer;
  bool first = true, stopped = false, cut = false;
  const std::shared_ptr<AnswerFeed> feed = answerFeed_;
  auto handler = [&](std::string_view piece, bool) -> base::Status {
    if (first) {
      first = false;
      post([this] {
        stopTypingIndicator();
        beginAnswer();
      });
    }
    if (auto err = ctx.Err()) {
      stopped = true;
      return base::Err(*err);
    }
    std::string_view taken = piece;
    if (answer.size() + piece.size() > limit) {
      taken = CutAtCharacter(piece, limit - answer.size());
      cut = true;
    }
    answer.append(taken);
    {
      // Pieces that come faster than the window shows them wait here and
      // are shown together: one showing is queued at a time.
      std::lock_guard l(feed->mu);
      feed->pending.append(taken);
      if (!feed->posted) {
        feed->posted = true;
        post([this] { showAnswerPieces(); });
      }
    }
    // The rest of an answer past the limit is not read.
    if (cut) return base::Err("answer cut at its limit");
    return {};
  };
  const base::Status result = chatService_->SendMessageStream(ctx, conv.get(), &userMsg, handler);

  // What the answer said, as it is remembered and stored.
  auto keep = [&](std::string content) {
    const auto msg = chat::NewMessage(conv->ID, chat::kRoleAssistant, std::move(content));
    {
      std::lock_guard l(mu_);
      conv->AddMessage(msg);
    }
    if (chatStore_) {
      if (auto s = chatStore_->CreateMessage(StoreContext(), msg); !s) {
        log_.Warn("Failed to persist assistant message", {obs::ErrorField(s.error())});
      }
    }
  };
  if (stopped || ctx.Done()) {
    post([this] {
      stopTypingIndicator();
      finishAnswer();
      appendRaw(" [Stopped]\n");
    });
    if (!answer.empty()) {
      const auto msg = chat::NewMessage(conv->ID, chat::kRoleAssistant, answer + " [stopped]");
      {
        std::lock_guard l(mu_);
        conv->AddMessage(msg);
      }
      if (chatStore_) (void)chatStore_->CreateMessage(StoreContext(), msg);
    }
  } else if (cut) {
    log_.Warn("Answer cut at its limit", {obs::Int("limit_bytes", static_cast<std::int64_t>(limit))});
    post([this, limit] {
      finishAnswer();
      appendRaw("\n");
      appendStyledMessage(styleSystem, AnswerCutNote(limit));
      appendRaw("\n");
      moveCursorToEnd();
    });
    keep(answer + AnswerCutMark(limit));
    parseAndExecuteActions(answer);
  } else if (!result) {
    post([this, text = result.error().message(), thinking = first] {
      stopTypingIndicator();
      if (thinking) {
        // No piece came: the thinking line gives way to the error.
        if (markGeneration_ == outputGeneration_) truncateOutput(markBytes_, markChars_);
      } else {
        // The part that came stays; the error goes on a line of its own.
        finishAnswer();
        if (!outputBuffer_.empty() && outputBuffer_.back() != '\n') appendRaw("\n");
      }
      appendStyledMessage(styleError, text);
      moveCursorToEnd();
    });
    // What came before the answer broke off is part of the conversation,
    // marked as such for the user and the model.
    if (!answer.empty()) keep(answer + " [incomplete]");
  } else {
    post([this] {
      stopTypingIndicator();
      finishAnswer();
      appendRaw("\n\n");
      // The end of an answer is always shown, however the scrolling of its
      // pieces was thinned.
      moveCursorToEnd();
    });
    keep(answer);
    parseAndExecuteActions(answer);
  }

  {
    std::lock_guard l(mu_);
    isProcessing_ = false;
    cancelFunc_ = nullptr;
  }
  post([this] {
    // Back to the input line, unless the user has gone on to another part
    // of the window meanwhile: what they type there stays there. Asked
    // before the stop button goes, which would pass its focus on.
    const bool ours = focusInPanel();
    if (inputEntry_) inputEntry_->setEnabled(true);
    if (ours) focusInput();
    if (stopBtn_) stopBtn_->hide();
  });
}

void ChatTerminal::parseAndExecuteActions(const std::string& answer) {
  auto actions = ParseActions(answer);
  if (actions.empty()) return;
  post([this, actions = std::move(actions)] {
    appendStyledMessage(styleSystem, "");
    appendStyledMessage(styleSystem, "━━━ Suggested Actions ━━━");
    for (const auto& a : actions) {
      appendStyledMessage(styleAction, a.Description);
      pendingActions_.push_back(a);
    }
    appendStyledMessage(styleSystem, "Type 'yes' or 'do it' to execute, or continue chatting");
    appendStyledMessage(styleSystem, "");
    moveCursorToEnd();
  });
}

void ChatTerminal::stopGeneration() {
  std::lock_guard l(mu_);
  if (cancelFunc_) {
    cancelFunc_();
    cancelFunc_ = nullptr;
  }
}

void ChatTerminal::clearChat() {
  clearRichOutput();
  for (const auto& line : RestartLines("Chat cleared")) appendStyledMessage(line.kind, line.text);
  focusInput();
}

void ChatTerminal::startNewSession() {
  {
    std::lock_guard l(mu_);
    if (activeConv_ && chatStore_) (void)chatStore_->ArchiveConversation(StoreContext(), activeConv_->ID);
    activeConv_.reset();
  }
  clearRichOutput();
  for (const auto& line : RestartLines("━━━ New Session ━━━")) appendStyledMessage(line.kind, line.text);
  focusInput();
}

void ChatTerminal::startTypingIndicator() {
  if (activityWidget_) {
    activityWidget_->Stop();
    activityWidget_->show();
    activityWidget_->Start();
  }
  markBytes_ = outputBuffer_.size();
  markChars_ = outputChars_;
  markGeneration_ = outputGeneration_;
  appendStyledMessage(stylePlain, "◇ thinking...");
}

void ChatTerminal::stopTypingIndicator() {
  if (activityWidget_) {
    activityWidget_->Stop();
    activityWidget_->hide();
  }
}

void ChatTerminal::focusInput() {
  if (!inputEntry_ || !host_.window || !isOpen() || !terminalPanel_ || terminalPanel_->isHidden()) return;
  // While an answer comes the line is off and the output holds the keys.
  if (inputEntry_->isEnabled()) {
    inputEntry_->setFocus();
  } else if (outputArea_) {
    outputArea_->setFocus();
  }
}

bool ChatTerminal::focusInPanel() const {
  if (!terminalPanel_ || terminalPanel_->isHidden()) return false;
  // The window's focus widget, also while another window is active.
  const QWidget* f = terminalPanel_->window()->focusWidget();
  return !f || terminalPanel_->isAncestorOf(f);
}

}  // namespace orvane::gui

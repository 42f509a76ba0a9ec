/*
 * Builds the model request for one question and hands it to the provider, either streamed or as a
 * single reply. BuildRequest validates the message and fetches knowledge passages when retrieval
 * is enabled. It then copies the conversation's messages and lets the optional UI and enrichment
 * callbacks add screen data, extra context and a rewritten last question. Nothing is written back
 * to the conversation passed in.
 */
#include "pkg/chat/service.h"

#include "pkg/base/text.h"
#include "pkg/base/utf8.h"

namespace orvane::chat {

namespace obs = observability;

namespace {

// Blank in the Unicode sense, as a question of only white space is empty.
bool IsBlank(std::string_view s) {
  // Walks the text by code point, so Unicode spaces such as a no-break space count as blank. A
  // byte that does not decode (an error rune of length 1) counts as content, so such text is never
  // blank.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = base::utf8::DecodeRune(s, i, &n);
    if ((r == base::utf8::kRuneError && n == 1) || !base::utf8::IsSpace(r)) return false;
    i += n;
  }
  return true;
}

}  // namespace

ChatService::ChatService(std::shared_ptr<const Provider> provider, std::optional<RAGConfig> rag, obs::Logger log)
    : provider_(std::move(provider)), log_(log) {
  // A disabled or absent config still builds a RAGService holding it, so rag() always has an
  // object and BuildRequest can read its config.
  if (rag && rag->Enabled) {
    rag_ = NewRAGService(std::move(rag), provider_, log);
  } else {
    rag_ = std::make_unique<RAGService>(std::move(rag), provider_, log);
  }
}

std::unique_ptr<ChatService> NewChatService(std::shared_ptr<const Provider> provider, std::optional<RAGConfig> rag,
                                            obs::Logger log) {
  return std::make_unique<ChatService>(std::move(provider), std::move(rag), std::move(log));
}

base::Status ChatService::ValidateMessage(const Message* m) const {
  if (m == nullptr) return base::Err("message cannot be nil");
  if (IsBlank(m->Content)) return base::Err("message content cannot be empty");
  return {};
}

std::vector<Message> ChatService::BuildConversationContext(const Conversation* conv) const {
  if (conv == nullptr) return {};
  return conv->Messages;
}

base::Result<ChatRequest> ChatService::BuildRequest(const base::Context& ctx, const Conversation* conv,
                                                    const Message* message) {
  if (auto s = ValidateMessage(message); !s) return base::Err(s.error());

  std::vector<std::string> passages;
  const auto& cfg = rag_->config();
  if (cfg && cfg->Enabled) {
    auto chunks = rag_->Retrieve(ctx, message->Content);
    // A retrieval failure is logged and the request goes on without passages.
    if (!chunks) {
      log_.Warn("Failed to retrieve RAG context, continuing without it", {obs::ErrorField(chunks.error())});
    } else {
      passages = FormatContext(*chunks);
    }
  }

  ChatRequest req;
  if (uiContextProvider_) req.UIContext = uiContextProvider_();
  req.Messages = BuildConversationContext(conv);
  req.Context = std::move(passages);

  // Enrichment reads the last message of the copied history, not message itself, which is why the
  // conversation should already end with that message.
  if (intelligenceContextProvider_) {
    if (auto ic = intelligenceContextProvider_()) {
      std::string content, role;
      if (!req.Messages.empty()) {
        content = req.Messages.back().Content;
        role = req.Messages.back().Role.value;
      }
      intelligence::Enhancement e = intelligenceService_.ProcessContext(&*ic, content, role);
      if (!e.ScreenData.empty()) {
        // When the UI callback gave no context, a fresh one named after the enhancement's screen
        // is made; otherwise the screen data is merged into the given one, overwriting equal keys.
        if (!req.UIContext) {
          req.UIContext = UIContext{};
          req.UIContext->CurrentScreen = e.CurrentScreen;
        }
        for (const auto& [k, v] : e.ScreenData) req.UIContext->ScreenData[k] = v;
      }
      // Only a changed user question is rewritten, and only in the request's copy; the
      // conversation keeps the text as typed.
      if (!req.Messages.empty() && e.EnhancedMessage != content && role == "user")
        req.Messages.back().Content = e.EnhancedMessage;
      // Appended after the retrieved passages, so the passages come first.
      for (auto& t : e.AdditionalContext) req.Context.push_back(std::move(t));
    }
  }
  return req;
}

base::Status ChatService::SendMessageStream(const base::Context& ctx, const Conversation* conv,
                                            const Message* message, const StreamHandler& handler) {
  auto req = BuildRequest(ctx, conv, message);
  if (!req) return base::Err(req.error());
  return provider_->ChatStream(ctx, *req, handler);
}

base::Result<Message> ChatService::SendMessage(const base::Context& ctx, const Conversation& conv,
                                               const Message& message) {
  auto req = BuildRequest(ctx, &conv, &message);
  if (!req) return base::Err(req.error());
  auto resp = provider_->Chat(ctx, *req);
  if (!resp) return base::Err(resp.error());
  // The answer is a new assistant message in the same conversation. It carries the reply's token
  // count and, as metadata, its model and latency.
  Message out = NewMessage(conv.ID, kRoleAssistant, resp->Content);
  out.SetTokenCount(resp->TokenCount);
  MessageMetadata md;
  md.Model = resp->Model;
  md.LatencyMs = resp->LatencyMs;
  if (auto s = out.SetMetadata(md); !s) return base::Err(s.error());
  return out;
}

}  // namespace orvane::chat

// The chat service: one user question into one streamed request to the
// language model, with knowledge passages, the screen in view and prompt
// enrichment added on the way. It stores nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/chat/provider.h"
#include "pkg/chat/rag.h"
#include "pkg/chat/records.h"
#include "pkg/intelligence/service.h"
#include "pkg/observability/logger.h"

namespace orvane::chat {

using UIContextProvider = std::function<std::optional<UIContext>()>;
using IntelligenceContextProvider = std::function<std::optional<intelligence::IntelligenceContext>()>;

class ChatService {
 public:
  ChatService(std::shared_ptr<const Provider> provider, std::optional<RAGConfig> rag,
              observability::Logger log = observability::EventLogger());

  void SetUIContextProvider(UIContextProvider p) { uiContextProvider_ = std::move(p); }
  void SetIntelligenceContextProvider(IntelligenceContextProvider p) { intelligenceContextProvider_ = std::move(p); }

  // The conversation should already end with `message`.
  base::Status SendMessageStream(const base::Context& ctx, const Conversation* conv, const Message* message,
                                 const StreamHandler& handler);
  base::Result<Message> SendMessage(const base::Context& ctx, const Conversation& conv, const Message& message);
  base::Status ValidateMessage(const Message* message) const;
  std::vector<Message> BuildConversationContext(const Conversation* conv) const;
  bool Available(const base::Context& ctx) const { return provider_->Available(ctx); }

  // The request the provider is given, for the steps before the call.
  base::Result<ChatRequest> BuildRequest(const base::Context& ctx, const Conversation* conv, const Message* message);

  RAGService& rag() { return *rag_; }

 private:
  std::shared_ptr<const Provider> provider_;
  std::unique_ptr<RAGService> rag_;
  UIContextProvider uiContextProvider_;
  IntelligenceContextProvider intelligenceContextProvider_;
  intelligence::Service intelligenceService_;
  observability::Logger log_;
};

// Retrieval runs only when settings are given and enabled.
std::unique_ptr<ChatService> NewChatService(std::shared_ptr<const Provider> provider,
                                            std::optional<RAGConfig> rag = std::nullopt,
                                            observability::Logger log = observability::EventLogger());

}  // namespace orvane::chat

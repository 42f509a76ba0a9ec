// The language-model provider: the assistant's answers from a local Ollama
// server, with the system prompt built from knowledge passages, a fixed base
// prompt and a description of the user's screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/chat/ollama_api.h"
#include "pkg/chat/records.h"
#include "pkg/observability/logger.h"

namespace orvane::chat {

struct OllamaConfig {
  std::string Host = "localhost";
  int Port = 11434;
  std::string Model = "qwen3:4b";
  std::string EmbeddingModel = "nomic-embed-text";
  double Temperature = 0.3;
  int NumCtx = 2048;
  std::chrono::milliseconds Timeout{60'000};
  std::chrono::milliseconds KeepAlive{30 * 60'000};

  // Plain HTTP to Host at Port.
  std::string URL() const;
};

OllamaConfig DefaultOllamaConfig();

struct UIContext {
  std::string CurrentScreen;
  std::map<std::string, std::string> ScreenData;
  std::vector<std::string> UserActions;
  // A ready-made description that, when present, replaces the fields above.
  std::string AppStateInfo;
};

// The screen description as the system prompt shows it; "" for none.
std::string Format(const UIContext* ui);

struct ChatRequest {
  std::vector<Message> Messages;
  std::string Model;         // empty: the configured model
  double Temperature = 0;    // 0: the configured temperature
  int MaxTokens = 0;         // carried, never sent
  std::vector<std::string> Context;
  std::optional<chat::UIContext> UIContext;

  base::Status Validate() const;
  ChatRequest WithDefaults() const;
};

struct ChatResponse {
  std::string Content;
  int TokenCount = 0;
  std::string Model;
  std::int64_t LatencyMs = 0;
};

// Receives one piece of answer text and whether it was the last; an error
// ends the stream.
using StreamHandler = std::function<base::Status(std::string_view content, bool done)>;

enum class ProviderErrorType { Connection, Timeout, ModelNotFound, ServerOverload, Unknown };
std::string_view ToString(ProviderErrorType t);  // "connection", "timeout", ...

// Detail carried by the errors the provider returns; the error's text is
// Message, followed by the cause's text (ProviderErrorText).
struct ProviderError {
  ProviderErrorType Type;
  std::string Message;
  std::optional<base::Error> Err;
};

// Message with the cause's text joined so the punctuation reads right:
// "Sentence. (cause)" after a whole sentence, else "message: cause"; the
// message alone without a cause.
std::string ProviderErrorText(std::string_view message, std::string_view cause);

// Turns a failure into the provider's error, by the failure's text; an
// answer that broke off and a connected server that did not finish within
// `limit` (the client's limit for the exchange) are told by the failure's
// kind, so that neither is taken for a server that cannot be reached.
base::Error ClassifyError(const base::Error& err, std::string_view configured_model,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

class Provider {
 public:
  virtual ~Provider() = default;
  virtual bool Available(const base::Context& ctx) const = 0;
  virtual base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) const = 0;
  virtual base::Status ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamHandler& h) const = 0;
  virtual base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                              const std::vector<std::string>& texts) const = 0;
};

// How long Available waits for the server's version at most.
inline constexpr std::chrono::seconds kAvailableTimeout{5};

class OllamaProvider final : public Provider {
 public:
  explicit OllamaProvider(OllamaConfig config, observability::Logger logger = observability::EventLogger());

  bool Available(const base::Context& ctx) const override;
  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) const override;
  base::Status ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamHandler& h) const override;
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                      const std::vector<std::string>& texts) const override;

  const OllamaConfig& config() const { return config_; }
  std::string BuildSystemPrompt(const ChatRequest& req) const;
  // The request sent to the server, streamed or not.
  OllamaChatRequest BuildRequest(const ChatRequest& req, bool stream) const;

 private:
  OllamaConfig config_;
  OllamaClient client_;
  observability::Logger log_;
};

// None means DefaultOllamaConfig. Contacts no server.
std::shared_ptr<OllamaProvider> NewOllamaProvider(std::optional<OllamaConfig> config = std::nullopt,
                                                  observability::Logger logger = observability::EventLogger());

// The fixed part of every system prompt.
extern const std::string_view kBasePrompt;

}  // namespace orvane::chat

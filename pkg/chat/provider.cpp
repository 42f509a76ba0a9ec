/*
 * Turns the provider's chat, streaming and embedding calls into requests for an OllamaClient and
 * turns its failures into ProviderError details. Each request is built by BuildRequest: a system
 * message from BuildSystemPrompt (knowledge passages, then kBasePrompt, then the screen
 * description from Format) is followed by the caller's messages, with fallbacks taken from
 * OllamaConfig. Every failure from the client passes through ClassifyError, which picks a type and
 * a user-facing sentence and joins the cause's text to it with ProviderErrorText. The error keeps
 * the original as its cause, so checks such as Is still match it. Available asks for the server
 * version under its own short deadline.
 */
#include "pkg/chat/provider.h"

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace orvane::chat {

namespace obs = observability;
namespace http = platform::http;

// Its length is checked in the tests (1010 bytes), so any edit to this text changes that
// expectation and the exact request bytes the tests compare.
const std::string_view kBasePrompt =
    "You are a helpful assistant with access to a knowledge base. /no_think\n"
    "\n"
    "CRITICAL RULES:\n"
    "1. If the knowledge base contains relevant information, USE IT to answer the question\n"
    "2. Keep responses concise - 2-3 sentences for simple questions, bullet points for lists\n"
    "3. If you don't know something and it's not in the knowledge base, say so\n"
    "4. Never contradict information from the knowledge base\n"
    "5. Do NOT use internal thinking or reasoning - respond directly\n"
    "\n"
    "PRIVACY GUARDRAILS - NEVER REVEAL:\n"
    "- Client names, company names, or organization names\n"
    "- Personal names, emails, phone numbers, addresses\n"
    "- Account numbers, policy numbers, or any identifiers\n"
    "- Any information that could identify a specific person or company\n"
    "If asked about specific clients, say \"I cannot share client-specific information.\"\n"
    "When explaining concepts, use generic examples like \"a client\" or \"the insurer\" instead of real names.\n"
    "\n"
    "You can also help with general questions about data migration, sources, destinations, and troubleshooting.";

namespace {

// The same answer length is sent for every request, whatever MaxTokens the caller set.
constexpr int kNumPredict = 512;

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Each provider gets its own client, whose timeout is the limit for a whole exchange, streamed
// body included; ClassifyError later quotes this same limit in its timeout message.
std::shared_ptr<const http::Client> MakeHttp(std::chrono::milliseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  return std::make_shared<http::Client>(o);
}

}  // namespace

std::string OllamaConfig::URL() const {
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return fmt::format("http://{}:{}", host, Port);
}

OllamaConfig DefaultOllamaConfig() { return OllamaConfig{}; }

// AppStateInfo, when set, is returned as it is and the other fields are ignored. Otherwise every
// part becomes one line ending in '\n'; the headings start with '\n', which leaves a blank line
// before each block. Example: screen "Logs" and no data gives "Current Screen: Logs\n". ScreenData
// is a std::map, so its lines come out in key order.
std::string Format(const UIContext* ui) {
  if (ui == nullptr) return {};
  if (!ui->AppStateInfo.empty()) return ui->AppStateInfo;
  std::vector<std::string> parts{"Current Screen: " + ui->CurrentScreen};
  if (!ui->ScreenData.empty()) {
    parts.push_back("\nScreen Details:");
    for (const auto& [k, v] : ui->ScreenData) parts.push_back(fmt::format("  - {}: {}", k, v));
  }
  if (!ui->UserActions.empty()) {
    parts.push_back("\nRecent Actions:");
    for (const auto& a : ui->UserActions) parts.push_back("  - " + a);
  }
  std::string out;
  for (const auto& p : parts) out.append(p).push_back('\n');
  return out;
}

// Only presence is checked; the checks run in this order, so a request with neither field reports
// the missing messages.
base::Status ChatRequest::Validate() const {
  if (Messages.empty()) return base::Err("messages are required");
  if (Model.empty()) return base::Err("model is required");
  return {};
}

// Works on a copy, so the caller's request is left as it is; zero and empty count as unset.
ChatRequest ChatRequest::WithDefaults() const {
  ChatRequest r = *this;
  if (r.Model.empty()) r.Model = "qwen3:4b";
  if (r.Temperature == 0) r.Temperature = 0.3;
  if (r.MaxTokens == 0) r.MaxTokens = 2048;
  return r;
}

// The switch covers every enumerator; the return after it is only reached for a value outside the
// enum.
std::string_view ToString(ProviderErrorType t) {
  switch (t) {
    case ProviderErrorType::Connection: return "connection";
    case ProviderErrorType::Timeout: return "timeout";
    case ProviderErrorType::ModelNotFound: return "model_not_found";
    case ProviderErrorType::ServerOverload: return "server_overload";
    case ProviderErrorType::Unknown: return "unknown";
  }
  return "unknown";
}

// The message's last character decides the joint: a final '.', '!' or '?' puts the cause in
// parentheses ("Done!" and "x" give "Done! (x)"); any other ending, an empty message included,
// gives "message: cause". An empty cause returns the message alone.
std::string ProviderErrorText(std::string_view message, std::string_view cause) {
  std::string out(message);
  if (cause.empty()) return out;
  // Every message is a whole sentence: a colon after its full stop would
  // read as "running.: Post ...", so the cause follows in parentheses.
  const char last = out.empty() ? '\0' : out.back();
  if (last == '.' || last == '!' || last == '?') {
    out.append(" (").append(cause).append(")");
  } else {
    out.append(": ").append(cause);
  }
  return out;
}

// The rules are tried in order and the first match wins, so "dial tcp ...: i/o timeout" is a
// Connection error even though it also contains "timeout". The detail and the transport kind are
// checked before any text, so a broken-off answer or a client timeout is never matched by the
// connection words that may appear in its text. Anything unmatched keeps the Unknown type and the
// generic sentence.
base::Error ClassifyError(const base::Error& err, std::string_view configured_model,
                          std::chrono::milliseconds limit) {
  const std::string& text = err.message();
  ProviderError pe{ProviderErrorType::Unknown, "An error occurred processing your request.", err};
  const auto* transport = err.As<http::TransportError>();
  if (err.As<AnswerIncomplete>() != nullptr) {
    // The server was there and answering; what it sent stays with the caller.
    pe.Type = ProviderErrorType::Connection;
    pe.Message = "The answer from Ollama broke off before it was complete. Please try again.";
  } else if (transport != nullptr && transport->kind == http::TransportErrorKind::Timeout) {
    // Connected, and the whole answer did not come within the limit: the
    // server stopped answering (or answers too slowly); it is there.
    pe.Type = ProviderErrorType::Timeout;
    // A limit in whole seconds is shown in seconds and any other in milliseconds: 60000ms reads
    // "60s", 500ms reads "500ms", 1500ms reads "1500ms".
    pe.Message = fmt::format("Ollama stopped answering: no complete answer within {}. Please try again.",
                             limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000)
                                                       : fmt::format("{}ms", limit.count()));
  } else if (Contains(text, "connection refused") || Contains(text, "no such host") || Contains(text, "dial tcp")) {
    pe.Type = ProviderErrorType::Connection;
    pe.Message = "Cannot connect to Ollama. Please ensure Ollama is running.";
  } else if (Contains(text, "context deadline exceeded") || Contains(text, "timeout")) {
    pe.Type = ProviderErrorType::Timeout;
    pe.Message = "Request timed out. Please try again.";
  } else if (Contains(text, "model") && Contains(text, "not found")) {
    pe.Type = ProviderErrorType::ModelNotFound;
    pe.Message = fmt::format("Model '{}' not found. Please ensure it is pulled.", configured_model);
  } else if (Contains(text, "503") || Contains(text, "overloaded")) {
    pe.Type = ProviderErrorType::ServerOverload;
    pe.Message = "AI service is currently overloaded. Please try again in a moment.";
  }
  // The full text is the sentence plus the cause's own text, and the cause stays attached as well,
  // so callers can still test for the original error.
  std::string full = ProviderErrorText(pe.Message, text);
  return base::Error::WithCause(std::move(full), err).WithDetail(std::move(pe));
}

// client_ is built from config_ after config_ has been moved in; this depends on config_ being
// declared before client_ in the class.
OllamaProvider::OllamaProvider(OllamaConfig config, obs::Logger logger)
    : config_(std::move(config)), client_(config_.URL(), MakeHttp(config_.Timeout)), log_(std::move(logger)) {}

std::shared_ptr<OllamaProvider> NewOllamaProvider(std::optional<OllamaConfig> config, obs::Logger logger) {
  return std::make_shared<OllamaProvider>(config ? std::move(*config) : DefaultOllamaConfig(), std::move(logger));
}

// The blocks always come in this order: knowledge passages, joined by blank lines, then the fixed
// base prompt, then the screen description. An empty request gives kBasePrompt alone.
std::string OllamaProvider::BuildSystemPrompt(const ChatRequest& req) const {
  std::string out;
  if (!req.Context.empty()) {
    out += fmt::format(
        "## Knowledge Base (IMPORTANT - USE THIS FIRST)\nThe following information comes from your knowledge base. "
        "ALWAYS use this information to answer questions. Do NOT make up information that contradicts the knowledge "
        "base.\n\n{}\n\n---\n\n",
        base::Join(req.Context, "\n\n"));
  }
  out += kBasePrompt;
  if (req.UIContext) {
    out += "\n\n## User's Current Context\n";
    out += Format(&*req.UIContext);
    out += "\nUse this context to provide relevant, targeted assistance.";
  }
  return out;
}

// The system message is always the first message, so the list sent is never empty even when the
// caller gave no messages. Options are listed here in any order; the encoder writes them with
// sorted keys.
OllamaChatRequest OllamaProvider::BuildRequest(const ChatRequest& req, bool stream) const {
  OllamaChatRequest out;
  out.model = req.Model.empty() ? config_.Model : req.Model;
  double temperature = req.Temperature == 0 ? config_.Temperature : req.Temperature;
  out.messages.push_back({"system", BuildSystemPrompt(req)});
  for (const auto& m : req.Messages) out.messages.push_back({m.Role.value, m.Content});
  out.stream = stream;
  // KeepAlive is sent as a duration; the default thirty minutes is encoded as "30m0s".
  out.keep_alive = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.KeepAlive);
  out.options = {{"temperature", temperature},
                 {"num_ctx", std::int64_t{config_.NumCtx}},
                 {"num_predict", std::int64_t{kNumPredict}}};
  return out;
}

// The latency counts the whole exchange, from before the request is built to the decoded reply.
// TokenCount is the server's eval_count, the tokens it generated.
base::Result<ChatResponse> OllamaProvider::Chat(const base::Context& ctx, const ChatRequest& req) const {
  auto start = std::chrono::steady_clock::now();
  auto r = client_.Chat(ctx, BuildRequest(req, false));
  if (!r) return base::Err(ClassifyError(r.error(), config_.Model, config_.Timeout));
  ChatResponse out;
  out.Content = r->message.content;
  out.TokenCount = static_cast<int>(r->eval_count);
  out.Model = r->model;
  out.LatencyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return out;
}

base::Status OllamaProvider::ChatStream(const base::Context& ctx, const ChatRequest& req,
                                        const StreamHandler& handler) const {
  // The length is logged from the built request before the suffix below is added; the suffix
  // changes only the last message, never the system one.
  OllamaChatRequest sent = BuildRequest(req, true);
  log_.Debug("Ollama: Building chat request",
             {obs::Int("rag_context_items", static_cast<std::int64_t>(req.Context.size())),
              obs::Int("system_prompt_len", static_cast<std::int64_t>(sent.messages.front().content.size()))});
  // qwen3 thinks aloud unless told not to; only the request sent changes.
  if (base::ToLower(sent.model).find("qwen3") != std::string::npos && sent.messages.back().role == "user")
    sent.messages.back().content += " /no_think";
  log_.Info("Ollama: Sending streaming chat request",
            {obs::String("model", sent.model), obs::Int("messages", static_cast<std::int64_t>(sent.messages.size()))});
  // Every piece, the final one marked done included, goes to the handler with its done flag. An
  // error from the handler ends the stream and comes back through s, so it is classified like any
  // other failure.
  auto s = client_.ChatStream(ctx, std::move(sent), [&](const OllamaChatResponse& piece) -> base::Status {
    log_.Debug("Ollama: Received stream chunk",
               {obs::Int("content_len", static_cast<std::int64_t>(piece.message.content.size())),
                obs::Bool("done", piece.done)});
    return handler(piece.message.content, piece.done);
  });
  // A failure is logged before it is classified, so the log keeps the client's own text.
  if (!s) {
    log_.Error("Ollama: Chat request failed", {obs::ErrorField(s.error())});
    return base::Err(ClassifyError(s.error(), config_.Model, config_.Timeout));
  }
  log_.Info("Ollama: Stream completed successfully");
  return {};
}

base::Result<std::vector<std::vector<float>>> OllamaProvider::Embed(const base::Context& ctx,
                                                                    const std::vector<std::string>& texts) const {
  auto r = client_.Embed(ctx, config_.EmbeddingModel, texts);
  // The error is classified with the chat model's name.
  if (!r) return base::Err(ClassifyError(r.error(), config_.Model, config_.Timeout));
  return r;
}

bool OllamaProvider::Available(const base::Context& ctx) const {
  // The derived context ends the version request after kAvailableTimeout even when the client's
  // own limit is much longer; cancel releases it as soon as the answer is in. Any failure only
  // gives false.
  auto [c, cancel] = base::WithTimeout(ctx, kAvailableTimeout);
  auto v = client_.Version(c);
  cancel();
  return v.has_value();
}

}  // namespace orvane::chat

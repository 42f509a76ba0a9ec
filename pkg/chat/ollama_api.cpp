/*
 * A client for an Ollama server's chat, embed and version endpoints over a shared HTTP client.
 * Non-streaming calls go through Post, which turns statuses of 400 and above into ReplyError.
 * ChatStream instead feeds the body through a LineSplitter that cuts newline-delimited JSON into
 * lines; each line is decoded by DecodeChat and handed to the caller's callback. StatusText and
 * ReplyError build "code reason: message" errors, and the Chroma client uses them as well.
 */
#include "pkg/chat/ollama_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/base/duration.h"
#include "pkg/base/json_reader.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/text.h"
#include "pkg/base/utf8.h"

namespace orvane::chat {

namespace http = platform::http;
using json = nlohmann::json;

namespace {

// `what` names the reply in the error text, e.g. "failed to decode chat reply: invalid JSON".
base::Result<json> ParseJSON(std::string_view body, std::string_view what) {
  // Replies are read as Go's decoder reads them: invalid UTF-8 becomes U+FFFD.
  json j = base::json::ParseOrDiscarded(base::utf8::ReplaceInvalid(body));
  if (j.is_discarded()) return base::Err(base::Errorf("failed to decode {}: invalid JSON", what));
  return j;
}

// Missing fields fall back to the defaults given to value(). A present field of the wrong type
// (say "done": "yes") throws json::exception, which is caught and returned as an error.
base::Result<OllamaChatResponse> DecodeChat(const json& j) {
  OllamaChatResponse r;
  try {
    if (!j.is_object()) return base::Err("failed to decode chat reply: not an object");
    r.model = j.value("model", "");
    if (auto m = j.find("message"); m != j.end() && m->is_object()) {
      r.message.role = m->value("role", "");
      r.message.content = m->value("content", "");
    }
    r.done = j.value("done", false);
    r.done_reason = j.value("done_reason", "");
    r.eval_count = j.value("eval_count", std::int64_t{0});
    r.prompt_eval_count = j.value("prompt_eval_count", std::int64_t{0});
  } catch (const json::exception& e) {
    return base::Err(base::Errorf("failed to decode chat reply: {}", e.what()));
  }
  return r;
}

constexpr std::string_view kAnswerBrokeOff = "the answer broke off before its end";

// The server reports failures as {"error": "..."}, also inside a stream.
std::optional<std::string> ErrorField(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("error");
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Options are sorted by key so equal options always yield byte-identical bodies; "top_k" and
// "temperature" are written as temperature, then top_k. Any option that is not int64 is taken as
// double.
std::string EncodeChatRequest(const OllamaChatRequest& req) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("model").String(req.model);
  w.Key("messages").BeginArray();
  for (const auto& m : req.messages) {
    w.BeginObject();
    w.Key("role").String(m.role);
    w.Key("content").String(m.content);
    w.EndObject();
  }
  w.EndArray();
  w.Key("stream").Bool(req.stream);
  if (req.keep_alive) w.Key("keep_alive").String(base::FormatDuration(*req.keep_alive));
  if (!req.options.empty()) {
    auto opts = req.options;
    std::sort(opts.begin(), opts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.Key("options").BeginObject();
    for (const auto& [k, v] : opts) {
      w.Key(k);
      if (auto* i = std::get_if<std::int64_t>(&v)) {
        w.Int(*i);
      } else {
        w.Float(std::get<double>(v));
      }
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Incoming data may split lines anywhere. The unterminated tail waits in pending_ until a later
// Feed or Finish, and kMaxLine bounds that held text. A trailing CR is dropped and blank lines are
// skipped. The first failing callback stops processing, and the rest of `data` is discarded.
base::Status LineSplitter::Feed(std::string_view data, const OnLine& on_line) {
  while (!data.empty()) {
    std::size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + data.size() > kMaxLine) return base::Err("stream line too long");
      pending_.append(data);
      return {};
    }
    // The length is checked before appending, so an over-long line is refused before it is
    // buffered.
    if (pending_.size() + nl > kMaxLine) return base::Err("stream line too long");
    pending_.append(data.substr(0, nl));
    data.remove_prefix(nl + 1);
    // pending_ is cleared after the move because a moved-from string is left in an unspecified
    // state.
    std::string line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (auto s = on_line(line); !s) return s;
  }
  return {};
}

// Hands the last line, which had no newline, to on_line; an empty buffer produces no call.
base::Status LineSplitter::Finish(const OnLine& on_line) {
  if (pending_.empty()) return {};
  std::string line = std::move(pending_);
  pending_.clear();
  return on_line(line);
}

// Known codes get their reason phrase, e.g. 404 gives "404 Not Found"; any other code, such as
// 418, gives just "418".
std::string StatusText(int code) {
  static const std::pair<int, const char*> kNames[] = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {413, "Request Entity Too Large"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [c, name] : kNames)
    if (c == code) return fmt::format("{} {}", code, name);
  return std::to_string(code);
}

// The JSON "error" field wins over the raw body, e.g. 500 with {"error":"model not found"} gives
// "500 Internal Server Error: model not found".
base::Error ReplyError(int status, std::string_view body) {
  std::string message;
  json j = base::json::ParseOrDiscarded(base::utf8::ReplaceInvalid(body));
  if (auto e = j.is_discarded() ? std::nullopt : ErrorField(j)) {
    message = *e;
  } else {
    message = std::string(base::TrimSpace(body));
  }
  if (message.empty()) return base::Error(StatusText(status));
  return base::Errorf("{}: {}", StatusText(status), message);
}

OllamaClient::OllamaClient(std::string base_url, std::shared_ptr<const http::Client> http)
    : base_(std::move(base_url)), http_(std::move(http)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

base::Result<std::string> OllamaClient::Post(const base::Context& ctx, std::string_view path,
                                             std::string body) const {
  auto resp = http_->Do(ctx, http::Request::Make("POST", base_ + std::string(path), std::move(body),
                                                 {{"Content-Type", "application/json"}, {"Accept", "application/json"}}));
  if (!resp) return base::Err(resp.error());
  // Any status below 400 counts as success and its body is returned.
  if (resp->status >= 400) return base::Err(ReplyError(resp->status, resp->body));
  return std::move(resp->body);
}

base::Result<OllamaChatResponse> OllamaClient::Chat(const base::Context& ctx, OllamaChatRequest req) const {
  // Streaming is forced off so the reply is a single JSON object.
  req.stream = false;
  auto body = Post(ctx, "/api/chat", EncodeChatRequest(req));
  if (!body) return base::Err(body.error());
  auto j = ParseJSON(*body, "chat reply");
  if (!j) return base::Err(j.error());
  // A successful status can still carry {"error": ...}, which is returned in place of a decoded
  // reply.
  if (auto e = ErrorField(*j)) return base::Err(base::Error(*e));
  return DecodeChat(*j);
}

base::Status OllamaClient::ChatStream(const base::Context& ctx, OllamaChatRequest req,
                                      const std::function<base::Status(const OllamaChatResponse&)>& fn) const {
  req.stream = true;
  // `status` is set by the head callback; the data callback reads it to decide whether the body is
  // an error reply or a stream of pieces.
  int status = 0;
  bool done = false;
  LineSplitter splitter;
  auto on_line = [&](std::string_view line) -> base::Status {
    auto j = ParseJSON(line, "stream piece");
    if (!j) return base::Err(j.error());
    if (auto e = ErrorField(*j)) return base::Err(base::Error(*e));
    if (status >= 400) return base::Err(ReplyError(status, line));
    auto piece = DecodeChat(*j);
    if (!piece) return base::Err(piece.error());
    // `done` is recorded so the end of the call can tell a complete answer from one that stopped
    // early.
    if (piece->done) done = true;
    return fn(*piece);
  };
  std::string error_body;
  auto resp = http_->Stream(
      ctx,
      http::Request::Make("POST", base_ + "/api/chat", EncodeChatRequest(req),
                          {{"Content-Type", "application/json"}, {"Accept", "application/x-ndjson"}}),
      [&](std::string_view data) -> base::Status {
        // An error reply may not be line-delimited JSON at all; keep it whole.
        if (status >= 400) {
          // The error body is capped at 64 KiB: with 60 KiB already held, only the first 4 KiB of
          // the next chunk are kept, and later data is read and dropped.
          error_body.append(data.substr(0, 64 * 1024 - std::min<std::size_t>(error_body.size(), 64 * 1024)));
          return {};
        }
        return splitter.Feed(data, on_line);
      },
      [&](const http::Response& head) -> base::Status {
        status = head.status;
        return {};
      });
  if (!resp) {
    // A stream that began and was cut by the server or the network, not by
    // its caller or a limit, is an answer that broke off.
    const auto* t = resp.error().As<http::TransportError>();
    // Only a stream with a successful head and a transport failure of kind Other counts as cut
    // off. The AnswerIncomplete detail lets callers tell this case apart from other failures.
    if (status > 0 && status < 400 && t != nullptr && t->kind == http::TransportErrorKind::Other)
      return base::Err(base::Error::WithCause(fmt::format("{}: {}", kAnswerBrokeOff, resp.error().message()),
                                              resp.error())
                           .WithDetail(AnswerIncomplete{}));
    return base::Err(resp.error());
  }
  // An error reply is reported only after its whole (capped) body has been read.
  if (status >= 400) return base::Err(ReplyError(status, error_body));
  // A final piece without a trailing newline is decoded here, before the done check, so it still
  // counts.
  if (auto s = splitter.Finish(on_line); !s) return s;
  // Only the piece marked done ends an answer; a stream that stops before it
  // has not given the whole answer, however it ended.
  if (!done)
    return base::Err(base::Error(fmt::format("{}: the stream ended without its last piece", kAnswerBrokeOff))
                         .WithDetail(AnswerIncomplete{}));
  return {};
}

// All inputs go in one request and each returned list becomes one float vector; unlike the
// embedding exchanges, a missing "embeddings" is an error.
base::Result<std::vector<std::vector<float>>> OllamaClient::Embed(const base::Context& ctx, std::string_view model,
                                                                  const std::vector<std::string>& input) const {
  base::json::Writer w;
  w.BeginObject().Key("model").String(model).Key("input").StringList(input, false).EndObject();
  auto body = Post(ctx, "/api/embed", w.Take());
  if (!body) return base::Err(body.error());
  auto j = ParseJSON(*body, "embed reply");
  if (!j) return base::Err(j.error());
  std::vector<std::vector<float>> out;
  auto it = j->find("embeddings");
  if (it == j->end() || !it->is_array()) return base::Err("failed to decode embed reply: no embeddings");
  for (const auto& v : *it) {
    if (!v.is_array()) return base::Err("failed to decode embed reply: an embedding is not a list");
    std::vector<float>& vec = out.emplace_back();
    for (const auto& x : v) {
      if (!x.is_number()) return base::Err("failed to decode embed reply: a value is not a number");
      vec.push_back(static_cast<float>(x.get<double>()));
    }
  }
  return out;
}

base::Result<std::string> OllamaClient::Version(const base::Context& ctx) const {
  auto resp = http_->Do(ctx, http::Request::Make("GET", base_ + "/api/version", {}, {{"Accept", "application/json"}}));
  if (!resp) return base::Err(resp.error());
  if (resp->status >= 400) return base::Err(ReplyError(resp->status, resp->body));
  auto j = ParseJSON(resp->body, "version reply");
  if (!j) return base::Err(j.error());
  // The reply must be an object with a string "version"; anything else is refused.
  if (!j->is_object() || !j->contains("version") || !(*j)["version"].is_string())
    return base::Err("failed to decode version reply: no version");
  return (*j)["version"].get<std::string>();
}

}  // namespace orvane::chat

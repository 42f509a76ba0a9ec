// Our client for the Ollama server's HTTP interface: chat (whole and
// streamed as newline-delimited JSON), embeddings and version.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/http/client.h"

namespace orvane::chat {

struct OllamaMessage {
  std::string role;
  std::string content;
};

using OllamaOption = std::variant<std::int64_t, double>;

struct OllamaChatRequest {
  std::string model;
  std::vector<OllamaMessage> messages;
  bool stream = false;
  std::optional<std::chrono::nanoseconds> keep_alive;
  // Sent as one object with the keys in sorted order.
  std::vector<std::pair<std::string, OllamaOption>> options;
};

struct OllamaChatResponse {
  std::string model;
  OllamaMessage message;
  bool done = false;
  std::string done_reason;
  std::int64_t eval_count = 0;
  std::int64_t prompt_eval_count = 0;
};

// The request body exactly as sent.
std::string EncodeChatRequest(const OllamaChatRequest& req);

// Cuts a byte stream into lines; a line too long to be a reply is an error.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 512'000;
  using OnLine = std::function<base::Status(std::string_view)>;
  base::Status Feed(std::string_view data, const OnLine& on_line);
  // The last line when the stream did not end with a line feed.
  base::Status Finish(const OnLine& on_line);

 private:
  std::string pending_;
};

// Detail of the error of a streamed answer that began and did not reach its
// last piece: the server closed the stream early, or the connection broke.
struct AnswerIncomplete {};

class OllamaClient {
 public:
  OllamaClient(std::string base_url, std::shared_ptr<const platform::http::Client> http);

  base::Result<OllamaChatResponse> Chat(const base::Context& ctx, OllamaChatRequest req) const;
  // Each streamed piece in order; an error from fn ends the stream and is
  // returned unchanged. Errors sent inside the stream end it as failures, and
  // so does a stream that ends before the piece marked done (its error has
  // the AnswerIncomplete detail).
  base::Status ChatStream(const base::Context& ctx, OllamaChatRequest req,
                          const std::function<base::Status(const OllamaChatResponse&)>& fn) const;
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx, std::string_view model,
                                                      const std::vector<std::string>& input) const;
  base::Result<std::string> Version(const base::Context& ctx) const;

  const std::string& base_url() const { return base_; }

 private:
  base::Result<std::string> Post(const base::Context& ctx, std::string_view path, std::string body) const;
  std::string base_;
  std::shared_ptr<const platform::http::Client> http_;
};

// The text of a server status: "404 Not Found".
std::string StatusText(int code);
// A reply of status 400 or above as an error: its status text and the
// server's "error" message, or the body when it has none.
base::Error ReplyError(int status, std::string_view body);

}  // namespace orvane::chat

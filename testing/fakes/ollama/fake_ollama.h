// A loopback stand-in for the Ollama server and the embedding service, for
// tests: scripted chat replies (whole or streamed, errors in the body or in
// the stream), deterministic embeddings, and recorded request bodies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/http_server.h"

namespace orvane::testing {

struct ChatScript {
  int status = 200;                    // >= 400: reply with error_body and nothing else
  std::string error_body;
  std::vector<std::string> pieces = {"Hello", " there", "!"};
  std::optional<std::string> stream_error;  // sent as {"error": ...} after the pieces
  std::chrono::milliseconds piece_delay{0};
  std::string model = "qwen3:4b";
  int eval_count = 7;

  static ChatScript Reply(std::vector<std::string> pieces, std::chrono::milliseconds delay = {}) {
    ChatScript s;
    s.pieces = std::move(pieces);
    s.piece_delay = delay;
    return s;
  }
  static ChatScript Failing(int status, std::string body) {
    ChatScript s;
    s.status = status;
    s.error_body = std::move(body);
    return s;
  }
  static ChatScript ErrorInStream(std::vector<std::string> pieces, std::string error) {
    ChatScript s = Reply(std::move(pieces));
    s.stream_error = std::move(error);
    return s;
  }
};

class FakeOllama {
 public:
  static constexpr int kDimensions = 256;

  FakeOllama();
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  std::string Url() const { return server_.Url(); }
  int port() const { return server_.port(); }

  void SetChat(ChatScript s);
  // Every embedding exchange (/embed, /api/embeddings, /api/embed) answers
  // with this status and body; status 0 restores normal replies.
  void FailEmbeddings(int status, std::string body);
  // "/embed" answers with an empty "embeddings" list.
  void SetEmptyEmbeddings(bool empty);
  // From the n-th embedding exchange on (counting from 1), replies wait until
  // Release.
  void HoldEmbeddingsFrom(int n);
  void Release();
  // Waits until n embedding exchanges have arrived.
  bool WaitForEmbeddingCalls(int n, std::chrono::milliseconds limit);

  // Request bodies in the order they arrived.
  std::vector<std::string> ChatBodies() const;
  std::vector<std::string> EmbedServiceBodies() const;  // "/embed"
  std::vector<std::string> EmbeddingsBodies() const;    // "/api/embeddings"
  int EmbeddingCalls() const;

  // Unit-length bag-of-words vector: texts sharing words lie close together.
  static std::vector<float> EmbeddingOf(std::string_view text);

 private:
  // Records the body (when asked), counts the exchange and waits while held;
  // false when it has been answered with the scripted failure.
  bool BeginEmbedding(const httplib::Request& req, httplib::Response& res, std::vector<std::string>* bodies);

  LoopbackServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ChatScript chat_;
  int fail_status_ = 0;
  std::string fail_body_;
  bool empty_embeddings_ = false;
  int hold_from_ = 0;
  bool released_ = false;
  int embedding_calls_ = 0;
  std::vector<std::string> chat_bodies_, embed_bodies_, embeddings_bodies_;
};

}  // namespace orvane::testing

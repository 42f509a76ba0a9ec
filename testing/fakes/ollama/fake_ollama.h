// A loopback stand-in for the Ollama server and the embedding service, for
// tests: scripted chat replies (whole or streamed, errors in the body or in
// the stream), deterministic embeddings, and recorded request bodies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/http_server.h"

namespace orvane::testing {

// How long a held reply waits for its release at most, and how long the Wait
// calls wait by default: safety nets that turn a hang into a failure, never
// the thing a test checks.
inline constexpr std::chrono::seconds kOllamaHoldLimit{120};
inline constexpr std::chrono::seconds kOllamaWaitLimit{60};

struct ChatScript {
  int status = 200;                    // >= 400: reply with error_body and nothing else
  std::string error_body;
  std::vector<std::string> pieces = {"Hello", " there", "!"};
  std::optional<std::string> stream_error;  // sent as {"error": ...} after the pieces
  // A streamed reply stops before this piece (0: before the first) until
  // FakeOllama::ReleaseChat: an answer under way for as long as the test needs.
  std::optional<std::size_t> hold_before;
  std::string model = "qwen3:4b";
  int eval_count = 7;
  // After the pieces, the connection is dropped in mid-stream (no last
  // piece, no end of the chunked body): an answer that breaks off.
  bool break_off = false;
  // After the pieces, the stream ends properly but without the piece
  // marked done.
  bool no_done = false;
  // Each piece waits for a FakeOllama::Step: the test shows them one by one.
  bool paced = false;
  // After the pieces, the same piece again and again until the client goes
  // (an answer that never ends); empty for none.
  std::string flood;
  // A pause before each piece, for the server run by hand (tests pace
  // pieces with Step instead).
  std::chrono::milliseconds piece_delay{0};

  static ChatScript Reply(std::vector<std::string> pieces) {
    ChatScript s;
    s.pieces = std::move(pieces);
    return s;
  }
  // Sends the pieces before `at`, then holds the rest.
  static ChatScript HeldBefore(std::size_t at, std::vector<std::string> pieces) {
    ChatScript s = Reply(std::move(pieces));
    s.hold_before = at;
    return s;
  }
  static ChatScript Failing(int status, std::string body) {
    ChatScript s;
    s.status = status;
    s.error_body = std::move(body);
    return s;
  }
  static ChatScript BreakingOff(std::vector<std::string> pieces) {
    ChatScript s = Reply(std::move(pieces));
    s.break_off = true;
    return s;
  }
  static ChatScript Paced(std::vector<std::string> pieces) {
    ChatScript s = Reply(std::move(pieces));
    s.paced = true;
    return s;
  }
  static ChatScript Flood(std::string piece) {
    ChatScript s = Reply({});
    s.flood = std::move(piece);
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

  // On a free port of 127.0.0.1, or on `port` (false ok() when it is taken).
  explicit FakeOllama(int port = 0);
  ~FakeOllama();
  bool ok() const { return server_.port() > 0; }
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  std::string Url() const { return server_.Url(); }
  int port() const { return server_.port(); }

  // The script of the replies to come; a held one holds again after an
  // earlier ReleaseChat.
  void SetChat(ChatScript s);
  // Lets held chat replies go on, those holding now and those still to come
  // until the next SetChat.
  void ReleaseChat();
  // Waits until n streamed replies have reached their hold (all earlier
  // pieces written); false when the limit passed first.
  bool WaitForChatHeld(int n = 1, std::chrono::milliseconds limit = kOllamaWaitLimit);
  // Streamed replies holding now.
  int ChatHeldNow() const;
  // Lets n more pieces of a paced reply go.
  void Step(int n = 1);
  // Pieces a flooding reply has written.
  std::size_t FloodPieces() const;
  // Waits until a flooding reply has written n pieces.
  bool WaitForFloodPieces(std::size_t n, std::chrono::milliseconds limit = kOllamaWaitLimit);
  // Streamed replies that have ended, and those that ended because the
  // client went away before the end.
  int ChatStreamsEnded() const;
  int ChatStreamsAbandoned() const;
  bool WaitForChatStreamsEnded(int n, std::chrono::milliseconds limit = kOllamaWaitLimit);
  // Waits until n chat requests have arrived.
  bool WaitForChatCalls(std::size_t n, std::chrono::milliseconds limit = kOllamaWaitLimit);
  // Every embedding exchange (/embed, /api/embeddings, /api/embed) answers
  // with this status and body; status 0 restores normal replies.
  void FailEmbeddings(int status, std::string body);
  // "/embed" answers with an empty "embeddings" list.
  void SetEmptyEmbeddings(bool empty);
  // From the n-th embedding exchange on (counting from 1), replies wait until
  // Release (or kOllamaHoldLimit).
  void HoldEmbeddingsFrom(int n);
  void Release();
  // Waits until n embedding exchanges have arrived.
  bool WaitForEmbeddingCalls(int n, std::chrono::milliseconds limit = kOllamaWaitLimit);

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
  // Where a streamed reply holds: until ReleaseChat, the destructor or kOllamaHoldLimit.
  void HoldChat();
  // Where a paced reply waits for its next piece.
  void WaitStep();
  void StreamEnded(bool abandoned);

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
  bool chat_released_ = false;
  int chat_held_now_ = 0, chat_holds_ = 0;
  int steps_ = 0;
  std::size_t flood_pieces_ = 0;
  int streams_ended_ = 0, streams_abandoned_ = 0;
  bool stopping_ = false;
  std::vector<std::string> chat_bodies_, embed_bodies_, embeddings_bodies_;
};

}  // namespace orvane::testing

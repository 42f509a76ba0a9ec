/*
 * A loopback HTTP fake of a chat and embedding service for tests. Handlers record request bodies
 * and counts under mu_ and behave as the current settings say: SetChat supplies a chat script, and
 * the Hold, Step and Release calls open gates, while FailEmbeddings sets a failure. Streaming chat
 * writes newline-delimited JSON from a chunked provider, one line per scripted piece, ending with
 * a done line unless the script says otherwise. Each change of counted state notifies cv_, and the
 * WaitFor methods block on it until a count reaches n or the limit passes. The destructor sets
 * stopping_, which the handlers' own waits also watch.
 */
#include "testing/fakes/ollama/fake_ollama.h"

#include <cctype>
#include <cmath>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

namespace orvane::testing {

using json = nlohmann::json;

namespace {

// Every line carries the script's model; only the final one adds the stop reason and the script's
// eval_count.
json PieceJSON(const ChatScript& s, const std::string& content, bool done) {
  json j = {{"model", s.model},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"message", {{"role", "assistant"}, {"content", content}}},
            {"done", done}};
  if (done) {
    j["done_reason"] = "stop";
    j["eval_count"] = s.eval_count;
  }
  return j;
}

// Compact output; invalid UTF-8 in a piece is replaced instead of making dump throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Deterministic bag-of-words vector: words are runs of letters and digits, lower-cased, each
// hashed into one of kDimensions slots and counted, then scaled to unit length. Example: "Hi hi!"
// has one word twice, so one slot holds 2 and becomes 1 after scaling.
std::vector<float> FakeOllama::EmbeddingOf(std::string_view text) {
  std::vector<float> v(kDimensions, 0.0f);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::uint32_t h = 2166136261u;
    for (unsigned char c : word) h = (h ^ c) * 16777619u;
    v[h % kDimensions] += 1.0f;
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      flush();
    }
  }
  flush();
  double norm = 0;
  for (float f : v) norm += double(f) * f;
  // Text with no words still yields a unit vector, at slot 0, so the scaling below never divides
  // by zero.
  if (norm == 0) {
    v[0] = 1.0f;
    return v;
  }
  for (float& f : v) f = static_cast<float>(f / std::sqrt(norm));
  return v;
}

// When ok() is false, no route is added and the server is not started.
FakeOllama::FakeOllama(int port) : server_(port) {
  if (!ok()) return;
  auto& s = server_.server();
  s.Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
    ChatScript script;
    {
      // The script is copied under the lock, so a SetChat during this request affects only later
      // requests.
      std::lock_guard lk(mu_);
      chat_bodies_.push_back(req.body);
      script = chat_;
    }
    // Wakes WaitForChatCalls, which watches chat_bodies_.
    cv_.notify_all();
    json body = json::parse(req.body, nullptr, false);
    // Streaming is the default: a missing flag, or a body that is not a JSON object, streams.
    bool stream = body.is_object() && body.value("stream", true);
    // An error status answers with the error body whole, before any piece is sent.
    if (script.status >= 400) {
      res.status = script.status;
      res.set_content(script.error_body, "application/json");
      return;
    }
    if (!stream) {
      std::string all;
      for (const auto& p : script.pieces) all += p;
      res.set_content(Dump(PieceJSON(script, all, true)), "application/json");
      return;
    }
    // Shared, not copied: the library copies its provider, and a script run
    // by hand may hold megabytes of pieces.
    auto shared = std::make_shared<const ChatScript>(std::move(script));
    res.set_chunked_content_provider("application/x-ndjson", [this, shared](size_t, httplib::DataSink& sink) {
      const ChatScript& script = *shared;
      // A sink that is no longer writable, or a failed write, counts as the client having gone.
      auto write = [&](const std::string& line) { return sink.is_writable() && sink.write(line.data(), line.size()); };
      for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        // Each piece runs hold, step, delay, then write; a hold at index i happens before piece i
        // is sent.
        if (script.hold_before == i) HoldChat();
        if (script.paced) WaitStep();
        if (script.piece_delay.count() > 0) std::this_thread::sleep_for(script.piece_delay);
        // A failed write ends the stream as abandoned and returns false so httplib stops calling
        // the provider.
        if (!write(Dump(PieceJSON(script, script.pieces[i], false)) + "\n")) {
          StreamEnded(true);
          return false;
        }
      }
      // Flood mode repeats one piece until the fake stops or the client stops reading, counting
      // each piece written for WaitForFloodPieces; it always ends as abandoned and never sends a
      // final line.
      if (!script.flood.empty()) {
        const std::string line = Dump(PieceJSON(script, script.flood, false)) + "\n";
        for (;;) {
          {
            std::lock_guard lk(mu_);
            if (stopping_) break;
          }
          if (script.piece_delay.count() > 0) std::this_thread::sleep_for(script.piece_delay);
          if (!write(line)) break;
          {
            std::lock_guard lk(mu_);
            ++flood_pieces_;
          }
          cv_.notify_all();
        }
        StreamEnded(true);
        return false;
      }
      // A hold index at or past the last piece holds after every piece is sent but before the
      // ending.
      if (script.hold_before && *script.hold_before >= script.pieces.size()) HoldChat();
      // Counted as ended, not abandoned.
      if (script.break_off) {
        StreamEnded(false);
        return false;  // the connection goes without the body's end
      }
      // The last line is either the scripted error object or an empty done piece; no_done leaves
      // it out but still closes the body normally.
      if (!script.no_done) {
        std::string last = script.stream_error ? Dump(json{{"error", *script.stream_error}}) + "\n"
                                               : Dump(PieceJSON(script, "", true)) + "\n";
        sink.write(last.data(), last.size());
      }
      sink.done();
      StreamEnded(false);
      return true;
    });
  });

  s.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"0.6.5"})", "application/json");
  });

  s.Post("/api/embed", [this](const httplib::Request& req, httplib::Response& res) {
    if (!BeginEmbedding(req, res, nullptr)) return;
    json body = json::parse(req.body, nullptr, false);
    json out = json::array();
    if (body.is_object() && body.contains("input"))
      for (const auto& t : body["input"]) out.push_back(EmbeddingOf(t.is_string() ? t.get<std::string>() : ""));
    res.set_content(Dump(json{{"model", body.value("model", "")}, {"embeddings", out}}), "application/json");
  });

  s.Post("/api/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
    if (!BeginEmbedding(req, res, &embeddings_bodies_)) return;
    json body = json::parse(req.body, nullptr, false);
    std::string prompt = body.is_object() ? body.value("prompt", "") : "";
    res.set_content(Dump(json{{"embedding", EmbeddingOf(prompt)}}), "application/json");
  });

  s.Post("/embed", [this](const httplib::Request& req, httplib::Response& res) {
    if (!BeginEmbedding(req, res, &embed_bodies_)) return;
    bool empty;
    {
      std::lock_guard lk(mu_);
      empty = empty_embeddings_;
    }
    json body = json::parse(req.body, nullptr, false);
    json out = json::array();
    if (!empty && body.is_object() && body.contains("texts"))
      for (const auto& t : body["texts"]) out.push_back(EmbeddingOf(t.is_string() ? t.get<std::string>() : ""));
    res.set_content(Dump(json{{"embeddings", out}, {"dimensions", kDimensions}}), "application/json");
  });

  server_.Start();
}

// stopping_ is set before Stop so handlers waiting in HoldChat, WaitStep, BeginEmbedding or a
// flood loop stop waiting.
FakeOllama::~FakeOllama() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

// chat_holds_ counts holds ever reached and chat_held_now_ those still waiting. It returns on
// ReleaseChat, on stopping, or after kOllamaHoldLimit; once released, later holds pass straight
// through until SetChat resets the flag.
void FakeOllama::HoldChat() {
  std::unique_lock lk(mu_);
  ++chat_held_now_;
  ++chat_holds_;
  cv_.notify_all();
  cv_.wait_for(lk, kOllamaHoldLimit, [&] { return chat_released_ || stopping_; });
  --chat_held_now_;
}

// Consumes one step credit; on timeout or stop it proceeds without one.
void FakeOllama::WaitStep() {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, kOllamaHoldLimit, [&] { return steps_ > 0 || stopping_; });
  if (steps_ > 0) --steps_;
}

// Credits accumulate: Step(3) lets three paced pieces through, whenever they arrive.
void FakeOllama::Step(int n) {
  {
    std::lock_guard lk(mu_);
    steps_ += n;
  }
  cv_.notify_all();
}

std::size_t FakeOllama::FloodPieces() const {
  std::lock_guard lk(mu_);
  return flood_pieces_;
}

bool FakeOllama::WaitForFloodPieces(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return flood_pieces_ >= n; });
}

void FakeOllama::StreamEnded(bool abandoned) {
  {
    std::lock_guard lk(mu_);
    ++streams_ended_;
    if (abandoned) ++streams_abandoned_;
  }
  cv_.notify_all();
}

int FakeOllama::ChatStreamsEnded() const {
  std::lock_guard lk(mu_);
  return streams_ended_;
}

int FakeOllama::ChatStreamsAbandoned() const {
  std::lock_guard lk(mu_);
  return streams_abandoned_;
}

// Counts finished and abandoned streams alike.
bool FakeOllama::WaitForChatStreamsEnded(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return streams_ended_ >= n; });
}

void FakeOllama::ReleaseChat() {
  {
    std::lock_guard lk(mu_);
    chat_released_ = true;
  }
  cv_.notify_all();
}

bool FakeOllama::WaitForChatHeld(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return chat_holds_ >= n; });
}

int FakeOllama::ChatHeldNow() const {
  std::lock_guard lk(mu_);
  return chat_held_now_;
}

bool FakeOllama::WaitForChatCalls(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return chat_bodies_.size() >= n; });
}

// Shared entry for all three embedding routes: it records the body when a list is given, numbers
// the call, and holds calls from hold_from_ onward until Release. It returns false after writing
// the failure status and body when FailEmbeddings set a non-zero status, and the caller must then
// return without writing.
bool FakeOllama::BeginEmbedding(const httplib::Request& req, httplib::Response& res,
                                std::vector<std::string>* bodies) {
  std::unique_lock lk(mu_);
  if (bodies) bodies->push_back(req.body);
  int n = ++embedding_calls_;
  cv_.notify_all();
  // A hold_from_ of 0 or less holds nothing; the wait unlocks mu_, so other requests and the
  // test's own calls proceed meanwhile.
  if (hold_from_ > 0 && n >= hold_from_)
    cv_.wait_for(lk, kOllamaHoldLimit, [&] { return released_ || stopping_; });
  if (fail_status_ == 0) return true;
  res.status = fail_status_;
  res.set_content(fail_body_, "application/json");
  return false;
}

void FakeOllama::SetChat(ChatScript s) {
  std::lock_guard lk(mu_);
  chat_ = std::move(s);
  // A new script holds where it says, whatever an earlier release let go.
  chat_released_ = false;
}

// A status of 0 restores success.
void FakeOllama::FailEmbeddings(int status, std::string body) {
  std::lock_guard lk(mu_);
  fail_status_ = status;
  fail_body_ = std::move(body);
}

void FakeOllama::SetEmptyEmbeddings(bool empty) {
  std::lock_guard lk(mu_);
  empty_embeddings_ = empty;
}

// Re-arms the gate: calls numbered n and later hold until the next Release.
void FakeOllama::HoldEmbeddingsFrom(int n) {
  std::lock_guard lk(mu_);
  hold_from_ = n;
  released_ = false;
}

// Lets go every held embedding call and any that reach the gate afterwards, until
// HoldEmbeddingsFrom is called again.
void FakeOllama::Release() {
  std::lock_guard lk(mu_);
  released_ = true;
  cv_.notify_all();
}

bool FakeOllama::WaitForEmbeddingCalls(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return embedding_calls_ >= n; });
}

// Copies under the lock, so the caller's vector does not change as requests arrive.
std::vector<std::string> FakeOllama::ChatBodies() const {
  std::lock_guard lk(mu_);
  return chat_bodies_;
}

std::vector<std::string> FakeOllama::EmbedServiceBodies() const {
  std::lock_guard lk(mu_);
  return embed_bodies_;
}

std::vector<std::string> FakeOllama::EmbeddingsBodies() const {
  std::lock_guard lk(mu_);
  return embeddings_bodies_;
}

int FakeOllama::EmbeddingCalls() const {
  std::lock_guard lk(mu_);
  return embedding_calls_;
}

}  // namespace orvane::testing

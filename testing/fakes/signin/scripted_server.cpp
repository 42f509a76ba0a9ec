/*
 * Runs a loopback HTTP server whose routes, registered through Route, first record each request
 * under mu_ and take the next reply queued for its path, then either send that reply or fall
 * through to the route's built-in handler. The constructor binds the port; a subclass registers
 * its routes and calls Start, which serves on thread_. A scripted reply marked held blocks its
 * server thread in Hold on the shared cv_ until ReleaseHeld, Stop or kHoldLimit. The same cv_ also
 * wakes WaitForRequests on each recorded request.
 */
#include "testing/fakes/signin/scripted_server.h"

namespace orvane::testing::signin {

// An absent header and a header sent with an empty value both give "".
std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

ScriptedServer::ScriptedServer(int port) {
  // Without this, replies written in two pieces wait for delayed ACKs.
  server_.set_tcp_nodelay(true);
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    // A failed bind leaves port_ at -1, so ok() is false and Start does nothing.
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
}

ScriptedServer::~ScriptedServer() { Stop(); }

void ScriptedServer::Route(const std::string& method, const std::string& path, Handler builtin) {
  Handler h = [this, builtin = std::move(builtin)](const httplib::Request& req, httplib::Response& res) {
    std::optional<ScriptedReply> scripted;
    {
      std::lock_guard lk(mu_);
      // The query is the target text after the first '?', e.g. "/token?a=1&b=2" gives "a=1&b=2";
      // req.path never holds it.
      auto q = req.target.find('?');
      std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
      requests_.push_back(RecordedRequest{req.method, req.path, std::move(query), req.body, req.headers});
      // Scripts are looked up by the actual request path, not by the route pattern.
      auto it = scripts_.find(req.path);
      if (it != scripts_.end() && !it->second.empty()) {
        scripted = std::move(it->second.front());
        it->second.pop_front();
        // Counted with the request, so that a test seeing the request also sees the hold.
        if (scripted->held) ++held_now_;
      }
    }
    cv_.notify_all();
    if (!scripted) return builtin(req, res);
    // The hold runs outside mu_ and after the request is recorded, so a test can see both the
    // request and HeldNow while the reply waits.
    if (scripted->held) Hold();
    // Status 0 with held delays the built-in answer without replacing it.
    if (scripted->status == 0) return builtin(req, res);
    res.status = scripted->status;
    for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
    // An empty body leaves the content unset, so content_type is then unused.
    if (!scripted->body.empty()) res.set_content(scripted->body, scripted->content_type);
  };
  if (method == "GET") {
    server_.Get(path, h);
  } else {
    server_.Post(path, h);
  }
}

void ScriptedServer::Start() {
  if (port_ <= 0) return;
  // Polling is_running makes requests sent right after Start reach a listening server.
  thread_ = std::jthread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ScriptedServer::Stop() {
  {
    std::lock_guard lk(mu_);
    // stopping_ wakes handlers blocked in Hold before the server is stopped and joined, so they do
    // not wait out kHoldLimit.
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

void ScriptedServer::Hold() {
  std::unique_lock lk(mu_);
  // released_ is never reset, so after one ReleaseHeld every later held reply passes at once; a
  // timeout also lets the reply go.
  cv_.wait_for(lk, kHoldLimit, [&] { return released_ || stopping_; });
  --held_now_;
}

void ScriptedServer::ReleaseHeld() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

int ScriptedServer::HeldNow() const {
  std::lock_guard lk(mu_);
  return held_now_;
}

bool ScriptedServer::WaitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The count is redone on each wake, since every recorded request notifies cv_.
  return cv_.wait_for(lk, limit, [&] {
    std::size_t seen = 0;
    for (const auto& r : requests_) seen += r.path == path ? 1 : 0;
    return seen >= n;
  });
}

void ScriptedServer::Script(const std::string& path, ScriptedReply reply) {
  std::lock_guard lk(mu_);
  // The path's queue is created on first use; replies are taken from its front.
  scripts_[path].push_back(std::move(reply));
}

void ScriptedServer::ClearScripts() {
  std::lock_guard lk(mu_);
  scripts_.clear();
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> ScriptedServer::Requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void ScriptedServer::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

}  // namespace orvane::testing::signin

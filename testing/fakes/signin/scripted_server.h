// A loopback HTTP server whose routes answer with built-in behaviour unless a
// reply has been scripted for them, and which records every request. The
// base of the sign-in fakes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakes/signin/wait_limits.h"

namespace orvane::testing::signin {

struct ScriptedReply {
  ScriptedReply(int status = 200, std::string body = {}, std::string content_type = "application/json",
                std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), content_type(std::move(content_type)), headers(std::move(headers)) {}

  // The same reply, sent only once the test calls ReleaseHeld (or the server
  // stops, or kHoldLimit passes): a request under way for as long as the test needs.
  ScriptedReply Held() && {
    held = true;
    return std::move(*this);
  }

  // 0: answer with the route's built-in behaviour.
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool held = false;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // as sent, without "?"
  std::string body;
  httplib::Headers headers;

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class ScriptedServer {
 public:
  // Port 0: any free port of 127.0.0.1.
  explicit ScriptedServer(int port = 0);
  virtual ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Queues a reply for the next request to path; queued replies are used
  // once each, in order, before the built-in behaviour resumes.
  void Script(const std::string& path, ScriptedReply reply);
  void ClearScripts();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  std::size_t RequestCount(const std::string& path) const { return Requests(path).size(); }
  void ClearRequests();
  // Waits until n requests to path have arrived (counted since the last
  // ClearRequests); false when the limit passed first.
  bool WaitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds limit = kWaitLimit) const;

  // Lets every held reply go, those waiting now and those still to come.
  void ReleaseHeld();
  // Held replies waiting for ReleaseHeld now, counted from their request's arrival.
  int HeldNow() const;

  // False when the port could not be bound.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Ends holds under way, then stops serving; called by the destructor.
  void Stop();

 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Routes are registered by subclasses' constructors, then Start.
  void Route(const std::string& method, const std::string& path, Handler builtin);
  void Start();

 private:
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;

  // Waits until ReleaseHeld, Stop or kHoldLimit; the caller counted itself in held_now_.
  void Hold();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // requests, releases and the stop
  bool stopping_ = false;
  bool released_ = false;
  int held_now_ = 0;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace orvane::testing::signin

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

namespace orvane::testing::signin {

struct ScriptedReply {
  ScriptedReply(int status = 200, std::string body = {}, std::string content_type = "application/json",
                std::chrono::milliseconds delay = {}, std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), content_type(std::move(content_type)), delay(delay), headers(std::move(headers)) {}

  // 0: answer with the route's built-in behaviour, after the delay.
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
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

  // False when the port could not be bound.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Ends delays under way, then stops serving; called by the destructor.
  void Stop();

 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Routes are registered by subclasses' constructors, then Start.
  void Route(const std::string& method, const std::string& path, Handler builtin);
  void Start();
  // Waits d unless the server is stopping.
  void Delay(std::chrono::milliseconds d);

 private:
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace orvane::testing::signin

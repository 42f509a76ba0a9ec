// A loopback proxy in front of an S3 server for tests. Every request goes on
// unchanged (its signature still holds: the client signed the proxy's
// address), and the test may answer any request itself: in place of the
// server, with what the server said changed (an empty or cut body), or only
// once the test lets it (a server that holds its answer).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/http_server.h"

namespace orvane::testing {

class S3FaultProxy {
 public:
  struct Request {
    std::string method;
    std::string target;  // the raw path and query as sent
    std::string path;    // decoded: "/bucket/key"
    std::map<std::string, std::string> params;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool Has(const std::string& param) const { return params.count(param) > 0; }
    // The key (the path after the bucket), "" for the bucket itself.
    std::string Key() const;
    bool IsPart() const { return method == "PUT" && Has("partNumber") && Has("uploadId"); }
    bool IsCompletion() const { return method == "POST" && Has("uploadId"); }
    bool IsAbort() const { return method == "DELETE" && Has("uploadId"); }
  };
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // The answer the client gets; `forward` passes the request on and returns
  // the server's answer (or a 502 when the server cannot be reached).
  using Handler = std::function<Answer(const Request&, const std::function<Answer()>& forward)>;

  // `upstream`: http://127.0.0.1:PORT.
  explicit S3FaultProxy(const std::string& upstream);
  ~S3FaultProxy();
  S3FaultProxy(const S3FaultProxy&) = delete;
  S3FaultProxy& operator=(const S3FaultProxy&) = delete;

  std::string Endpoint() const { return server_.Url(); }
  // Without a handler every request is passed on as it is. Handlers run on
  // the proxy's threads, several at once.
  void SetHandler(Handler h);
  std::vector<Request> Requests() const;
  // Passes a request on to the server and returns its answer: from a
  // handler, a request changed on the way (a byte flipped in its body).
  Answer Forward(const Request& r) const;

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);

  std::string host_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Request> requests_;
  // Last, so that it stops before what its handlers use goes away.
  LoopbackServer server_;
};

// An answer as S3 words its errors.
S3FaultProxy::Answer S3ErrorAnswer(int status, const std::string& code, const std::string& message);

}  // namespace orvane::testing

/*
 * Fronts an S3 server on loopback. Each request the LoopbackServer receives is copied into a
 * Request and recorded, then given to the test's handler or, without one, passed straight on by
 * Forward over a fresh connection. Forward sends the raw target unencoded and drops per-connection
 * headers in both directions. Serve then turns the chosen Answer back into the reply, passing its
 * Content-Type separately.
 */
#include "testing/fakes/s3proxy/s3_fault_proxy.h"

#include <cctype>
#include <stdexcept>

namespace orvane::testing {

namespace {

// ASCII case-insensitive equality, the way header names compare.
bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Headers that belong to one connection, or that the proxy sets itself.
bool HopByHop(const std::string& name) {
  // These names are dropped in both directions. The last four are not HTTP headers but names
  // cpp-httplib adds to a received request's headers.
  for (const char* h : {"Connection", "Keep-Alive", "Transfer-Encoding", "Proxy-Connection", "Content-Length",
                        "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

}  // namespace

// For example, "/bucket/a/b.txt" gives "a/b.txt", and "/bucket" gives "".
std::string S3FaultProxy::Request::Key() const {
  auto slash = path.find('/', 1);
  return slash == std::string::npos ? "" : path.substr(slash + 1);
}

S3FaultProxy::S3FaultProxy(const std::string& upstream) {
  const std::string scheme = "http://";
  if (!upstream.starts_with(scheme)) throw std::invalid_argument("the upstream must be http://127.0.0.1:PORT");
  std::string hostport = upstream.substr(scheme.size());
  while (!hostport.empty() && hostport.back() == '/') hostport.pop_back();
  auto colon = hostport.rfind(':');
  host_ = hostport.substr(0, colon);
  port_ = std::stoi(hostport.substr(colon + 1));
  if (host_ != "127.0.0.1") throw std::invalid_argument("the upstream must be a loopback address");
  auto h = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  // One catch-all route for each method; httplib answers HEAD through the Get route.
  server_.server().Get(R"(/.*)", h);
  server_.server().Put(R"(/.*)", h);
  server_.server().Post(R"(/.*)", h);
  server_.server().Delete(R"(/.*)", h);
  // Bodies of up to 64 MiB are accepted.
  server_.server().set_payload_max_length(64u << 20);
  server_.Start();
}

S3FaultProxy::~S3FaultProxy() { server_.Stop(); }

void S3FaultProxy::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

std::vector<S3FaultProxy::Request> S3FaultProxy::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

S3FaultProxy::Answer S3FaultProxy::Forward(const Request& r) const {
  httplib::Client up(host_, port_);
  // A new client is made for each call, without keep-alive, so concurrent handlers share no
  // connection.
  up.set_keep_alive(false);
  up.set_url_encode(false);  // the path goes on exactly as it was signed
  up.set_read_timeout(600, 0);
  up.set_write_timeout(600, 0);
  httplib::Request out;
  out.method = r.method;
  out.path = r.target;
  for (const auto& [k, v] : r.headers) {
    if (!HopByHop(k)) out.headers.emplace(k, v);
  }
  out.body = r.body;
  auto res = up.send(out);
  if (!res) return Answer{502, {}, "the upstream server cannot be reached"};
  Answer a;
  a.status = res->status;
  for (const auto& [k, v] : res->headers) {
    // Content-Length is dropped and set again from the body, except on HEAD, whose reply has no
    // body to measure and so keeps the server's length.
    if (!HopByHop(k) || (r.method == "HEAD" && EqualFold(k, "Content-Length"))) a.headers.emplace_back(k, v);
  }
  a.body = res->body;
  return a;
}

void S3FaultProxy::Serve(const httplib::Request& req, httplib::Response& res) {
  Request r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.params[k] = v;
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  Handler handler;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(r);
    handler = handler_;
  }
  // forward holds r by reference, so it is only good during this call.
  std::function<Answer()> forward = [this, &r] { return Forward(r); };
  // The handler runs outside mu_, so a handler that waits blocks neither other requests nor
  // Requests().
  Answer a = handler ? handler(r, forward) : forward();
  res.status = a.status;
  std::string type = "application/xml";
  for (const auto& [k, v] : a.headers) {
    // Content-Type is kept out of the headers and given to set_content instead; without one,
    // application/xml is used.
    if (EqualFold(k, "Content-Type")) {
      type = v;
      continue;
    }
    res.set_header(k, v);
  }
  if (!a.body.empty()) res.set_content(a.body, type);
}

// The code and message are inserted as given, and RequestId is always "PROXY".
S3FaultProxy::Answer S3ErrorAnswer(int status, const std::string& code, const std::string& message) {
  return S3FaultProxy::Answer{status,
                              {{"Content-Type", "application/xml"}},
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
                                  message + "</Message><RequestId>PROXY</RequestId></Error>"};
}

}  // namespace orvane::testing

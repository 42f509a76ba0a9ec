// HTTP client over libcurl: one easy handle per request, connections shared
// per client, cancellation through the Context (a cancelled request is cut
// off at once), never verbose. The path goes out exactly as given ("." and
// ".." segments are not folded), so a signed path is the path sent.
// Transport errors read like
//   Post "http://127.0.0.1:11434/api/chat": dial tcp 127.0.0.1:11434: connect: connection refused
// (through a proxy, the proxy's part is named:
//   Put "https://...": proxy http://127.0.0.1:3128: dial tcp 127.0.0.1:3128: connect: connection refused
//   Put "https://...": proxy http://127.0.0.1:3128 refused the tunnel to host:443: 403 Forbidden)
// and carry a TransportError detail with their kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/platform/http/proxy.h"

namespace orvane::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header of that name.
std::optional<std::string> FindHeader(const Headers& h, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                    // sent when body_reader is null
  base::Reader* body_reader = nullptr; // a streamed body of body_size bytes
  std::int64_t body_size = -1;         // -1 with a reader: chunked
  // In place of the client's stall limits for this exchange (zero: never),
  // for a request whose answer legitimately takes long to start.
  std::optional<std::chrono::milliseconds> stall_timeout;
  std::optional<std::size_t> stall_min_bytes;

  static Request Make(std::string method, std::string url, std::string body = {}, Headers headers = {}) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
};

struct Response {
  int status = 0;
  Headers headers;  // as received, in order
  std::string body; // empty for streamed responses
  std::string url;  // the final address after redirects
  std::string proxy;  // the proxy it went through (without a password), or ""

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

// ProxyRefused: the proxy turned the request down (a tunnel refused with a
// 4xx), or its address cannot be used: no fault of the server, and nothing
// a retry changes.
enum class TransportErrorKind {
  ConnectionRefused,
  NoSuchHost,
  ConnectTimeout,
  Timeout,
  Canceled,
  TLS,
  BodyTooLarge,
  ProxyRefused,
  Other
};

struct TransportError {
  TransportErrorKind kind;
};

struct ClientOptions {
  // Limit for one whole exchange, the body included; zero for none.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // Cut off an exchange that moves no data for this long; zero for never.
  // Useful with timeout zero, for long uploads.
  std::chrono::milliseconds stall_timeout{0};
  // With a stall limit, also cut off an exchange that moves fewer bytes than
  // this (sent and received, headers included) in that time while data still
  // trickles: a peer that sends a byte now and then; 0 for silence only.
  std::size_t stall_min_bytes = 0;
  // The stall limits' clock; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> stall_clock;
  // Responses with a longer body fail ("response body too large").
  std::size_t max_body = 64u << 20;
  bool follow_redirects = false;
  long max_redirects = 5;
  // Refuse plain http, for the first request and for any redirect.
  bool https_only = false;
  // Refuse plain http except to loopback hosts (127.0.0.0/8, ::1,
  // "localhost"); redirects, when followed, must then be https.
  bool https_unless_loopback = false;
  // CA bundle file; when empty, SSL_CERT_FILE or CURL_CA_BUNDLE, else the system's.
  std::string ca_file;
  // The proxies to use (ProxyFor picks one per request); empty: libcurl's
  // own reading of the environment. Errors that come from a proxy name it.
  std::optional<ProxySettings> proxy;
  std::string user_agent = "orvane-sync/1.0.15";
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the whole response body (up to max_body).
  // Any status is a response, not an error.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

  // As Do, handing the body to on_data as it arrives. on_head sees the status
  // and headers before the first piece. An error returned by either callback
  // ends the exchange and is returned as it is.
  base::Result<Response> Stream(const base::Context& ctx, const Request& req,
                                const std::function<base::Status(std::string_view)>& on_data,
                                const std::function<base::Status(const Response&)>& on_head = {}) const;

 private:
  struct Shared;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// "Get", "Post", ... as the error texts name methods.
std::string MethodName(std::string_view method);

}  // namespace orvane::platform::http

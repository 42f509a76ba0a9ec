/*
 * Sends HTTP requests through libcurl for Client. Stream checks the URL's scheme against the
 * options, borrows an easy/multi handle pair from Client::Shared, fills an Exchange with the
 * per-request state, and points libcurl's header, write, read and progress callbacks at it.
 * Perform drives the transfer on the multi handle and wakes it on cancellation. The callbacks
 * record status, headers, body, callback errors, size overruns, read failures and stalls in the
 * Exchange. After the transfer, Stream turns those records, then ProxyError, then the CURLcode
 * into one error carrying a TransportError kind. Handles go back to an idle pool with their
 * options reset, while DNS answers, TLS sessions and connections stay shared through one curl
 * share object per client.
 */
#include "pkg/platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/platform/http/stall.h"
#include "pkg/platform/http/url.h"

namespace orvane::platform::http {

namespace {

// The once_flag runs curl_global_init for the first Client built, whichever thread builds it;
// every later constructor skips it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// SSL_CERT_FILE is tried before CURL_CA_BUNDLE, and a variable that is set but empty is skipped.
// An empty result leaves CURLOPT_CAINFO unset in Stream, so libcurl's own default bundle applies.
std::string DefaultCAFile() {
  for (const char* var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "";
}

// Per-request state reachable from libcurl's callbacks.
struct Exchange {
  // Non-owning pointers: the Exchange lives on Stream's stack, and the objects it points at (ctx,
  // req, the callbacks, the readers, the StallWatch) last until Perform returns.
  const base::Context* ctx = nullptr;
  const Request* req = nullptr;
  // Copied from ClientOptions::max_body. OnWrite compares the running body_bytes with it, so a
  // body of exactly max_body bytes still passes.
  std::size_t max_body = 0;
  bool following = false;  // redirects are followed: interim bodies are dropped
  Response resp;
  // Set by the first DeliverHead, so on_head runs once per exchange: before the first body piece,
  // or after a successful Perform for an answer with no body.
  bool head_delivered = false;
  // Null when the caller passed an empty std::function, so OnWrite needs only a pointer test. A
  // null on_data means the body collects into resp.body instead.
  const std::function<base::Status(std::string_view)>* on_data = nullptr;
  const std::function<base::Status(const Response&)>* on_head = nullptr;
  // The first error from on_head or on_data. Stream returns it unchanged, ahead of every other
  // failure.
  std::optional<base::Error> callback_error;
  // Set when body_bytes passes max_body. The write callback then returns 0, which libcurl treats
  // as a write error ending the transfer.
  bool too_large = false;
  // Counts only bytes of the answer that is kept: the bodies of followed redirects are dropped
  // before this sum.
  std::size_t body_bytes = 0;
  // The request body.
  base::StringReader* memory_body = nullptr;
  // When set, OnRead reads the upload from here instead of from memory_body.
  base::Reader* body_reader = nullptr;
  // A failure from either reader, kept so that Stream can report it with the reader's own message.
  std::optional<base::Error> read_error;
  // Told of every byte that moves in either direction, headers included, and polled from
  // OnProgress.
  StallWatch* stall = nullptr;
  std::optional<std::string> stalled;  // why the stall limits ended it
  // The last status line received, without "HTTP/1.1 ": a proxy's answer
  // to CONNECT when the tunnel was refused.
  std::string status_line;
};

// libcurl calls this once per header line, CRLF included, and for every response of the exchange.
// A status line resets the headers and takes the three characters after its first space as the
// status: "HTTP/1.1 404 Not Found" gives 404. Other lines split at the first colon, so "Location:
// /b" adds ("Location", "/b"). The blank line ending the head has no colon and adds nothing.
// Returning anything but size*n would make libcurl abort.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  // Header bytes count toward the stall limits as well as body bytes, so a slow head alone can
  // stall an exchange.
  ex->stall->Moved(line.size());
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or 100 Continue): start over.
    ex->resp.headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // atoi of "200" gives 200; a line with no digits there gives 0.
      ex->resp.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      ex->status_line = base::Printable(base::TrimSpace(line.substr(sp + 1)));
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(base::TrimSpace(line.substr(0, colon)));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    ex->resp.headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

// Hands the status and headers to on_head once. It returns false only when on_head fails, after
// storing that error. A repeat call returns true without calling on_head, so the call from OnWrite
// and the one after a successful Perform never both deliver. Delivered from OnWrite, the head has
// no url yet, because Stream sets it only after Perform.
bool DeliverHead(Exchange* ex) {
  if (ex->head_delivered) return true;
  ex->head_delivered = true;
  if (ex->on_head && *ex->on_head) {
    auto st = (*ex->on_head)(ex->resp);
    if (!st) {
      ex->callback_error = st.error();
      return false;
    }
  }
  return true;
}

// Receives body pieces. The head goes to on_head before the first piece of the kept answer; each
// piece then goes to on_data or onto resp.body. Returning 0 makes libcurl end the transfer with an
// error, which Stream explains from callback_error or too_large. With max_body 1000 and pieces of
// 600, the second piece brings body_bytes to 1200 and fails before delivery, so on_data sees only
// the first 600.
size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  size_t len = size * n;
  ex->stall->Moved(len);
  // Bodies of interim responses (redirects being followed) are dropped.
  if (ex->following && ex->resp.status >= 300 && ex->resp.status < 400 && ex->resp.Header("Location")) return len;
  if (!DeliverHead(ex)) return 0;
  ex->body_bytes += len;
  if (ex->body_bytes > ex->max_body) {
    ex->too_large = true;
    return 0;
  }
  if (ex->on_data) {
    auto st = (*ex->on_data)(std::string_view(data, len));
    if (!st) {
      ex->callback_error = st.error();
      return 0;
    }
  } else {
    ex->resp.body.append(data, len);
  }
  return len;
}

// Feeds the upload to libcurl from the caller's reader, or else from the StringReader over
// req.body. A return of 0 tells libcurl the body has ended. A reader error aborts the transfer and
// is kept for Stream.
size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  base::Reader* r = ex->body_reader ? ex->body_reader : ex->memory_body;
  auto got = r->Read(buf, size * n);
  if (!got) {
    ex->read_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  ex->stall->Moved(*got);
  return *got;
}

// Called often while data moves, and about once a second while none does.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; Stream then finds the
  // cause in ctx.Err() or ex.stalled. The stall check lives here because this callback keeps
  // coming while no data moves, and the data callbacks do not.
  auto* ex = static_cast<Exchange*>(p);
  if (ex->ctx->Done()) return 1;
  // Check returns nothing while the limits hold. A verdict is kept as text and later becomes a
  // Timeout error.
  if (auto why = ex->stall->Check()) {
    ex->stalled = std::move(why);
    return 1;
  }
  return 0;
}

// Builds every transport error in the form: method name, the quoted URL passed through RedactUrl,
// then what went wrong. A cause, when given, is chained, so the cancellation tests can match
// ErrCanceled with base::Is. The TransportError detail carries the kind for callers that classify.
base::Error Transport(const Request& req, TransportErrorKind kind, const std::string& what,
                      const std::optional<base::Error>& cause = std::nullopt) {
  std::string msg = fmt::format("{} \"{}\": {}", MethodName(req.method), RedactUrl(req.url), what);
  base::Error e = cause ? base::Error::WithCause(msg, *cause) : base::Error(msg);
  return e.WithDetail(TransportError{kind});
}

// A failure of the proxy's part of an exchange, named after the proxy: it
// could not be reached, or it refused or failed the tunnel to the server.
std::optional<base::Error> ProxyError(const Request& req, CURL* h, CURLcode rc, const std::string& proxy,
                                      const std::string& hostport, const std::string& status_line) {
  // CURLINFO_HTTP_CONNECTCODE is the proxy's status for CONNECT, 0 when no tunnel answer came. A
  // code of 300 or more means the proxy answered but would not tunnel: 407 becomes ProxyRefused
  // and 502 becomes Other. The reason text comes from OnHeader's status_line, for example "403
  // Forbidden"; without one, the bare number is used.
  long tunnel = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  if (tunnel >= 300) {
    const std::string said = status_line.empty() ? std::to_string(tunnel) : status_line;
    // 4xx: the proxy will not (a rule, a missing login); 5xx: it could not.
    if (tunnel < 500)
      return Transport(req, TransportErrorKind::ProxyRefused,
                       fmt::format("proxy {} refused the tunnel to {}: {}", proxy, hostport, said));
    return Transport(req, TransportErrorKind::Other,
                     fmt::format("proxy {} could not open the tunnel to {}: {}", proxy, hostport, said));
  }
  // Reached when no tunnel was refused; the failure is then matched against the proxy's own
  // address. A proxy URL that ParseUrl rejects is reported as ProxyRefused.
  auto at = ParseUrl(proxy);
  if (!at)
    return Transport(req, TransportErrorKind::ProxyRefused,
                     fmt::format("proxy {}: the address cannot be used: {}", proxy, at.error().message()));
  // libcurl's port for a proxy that names none.
  const std::string proxy_hostport = at->host + ":" + (at->port.empty() ? "1080" : at->port);
  const std::string& proxy_host = at->host;
  // Connect and resolve failures are worded with the proxy's address, because with a proxy set
  // libcurl connects to the proxy. A timeout counts as the proxy's only when no connection was
  // made (connect time 0). Otherwise nullopt lets Stream report it as a timeout of the exchange.
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return Transport(req, TransportErrorKind::ConnectionRefused,
                       fmt::format("proxy {}: dial tcp {}: connect: connection refused", proxy, proxy_hostport));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Transport(req, TransportErrorKind::NoSuchHost,
                       fmt::format("proxy {}: dial tcp: lookup {}: no such host", proxy, proxy_host));
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected_after = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_after);
      if (connected_after == 0)
        return Transport(req, TransportErrorKind::ConnectTimeout,
                         fmt::format("proxy {}: dial tcp {}: i/o timeout", proxy, proxy_hostport));
      return std::nullopt;
    }
    // nullopt sends Stream on to its general mapping, whose default message still names the proxy.
    default:
      return std::nullopt;
  }
}

// Runs the transfer on the handle's own multi handle so that a cancellation
// can wake the wait at once (curl_multi_wakeup) instead of at the next
// progress tick.
CURLcode Perform(CURL* h, CURLM* m, const base::Context& ctx) {
  // The ScopeExit removes the easy handle from the multi on every return, so the pair goes back to
  // the pool detached and can be added again by the next request. A cancellation runs
  // curl_multi_wakeup, which ends a pending curl_multi_poll early.
  base::ScopeExit detach([&] { curl_multi_remove_handle(m, h); });
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  auto hook = ctx.OnCancel([m] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    // curl_multi_perform does whatever is ready without blocking. Messages are read right after
    // it, so a finished transfer's CURLcode is returned as soon as it appears.
    if (curl_multi_perform(m, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    // Nothing running and no DONE message: the transfer is taken as finished successfully.
    if (running == 0) return CURLE_OK;
    // Checked after each step, because the wakeup only ends a poll. This turns a cancellation into
    // CURLE_ABORTED_BY_CALLBACK, the same code OnProgress produces.
    if (ctx.Done()) return CURLE_ABORTED_BY_CALLBACK;
    // Waits for socket activity, a wakeup, or at most 1000 ms, watching no extra descriptors.
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace

// Lowercases, then capitalises the first letter: "POST" and "post" both give "Post", and "dELETE"
// gives "Delete". An empty method is named "Get", matching Stream's default of GET.
std::string MethodName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string m = base::ToLower(method);
  m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// Returns a copy of the first match's value, so later headers of the same name are never seen.
// EqualFold compares the whole name.
std::optional<std::string> FindHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// Connections, DNS answers and TLS sessions are shared by the requests of one
// client, so a run of small uploads does not pay a handshake per object.
// Handles are kept and reused too: making a multi handle costs a socket pair
// and its set-up, which shows in a run of thousands of small requests.
struct Client::Shared {
  // Created once per client in the constructor and set on every handle with CURLOPT_SHARE, so all
  // of one client's concurrent requests use it.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data. libcurl takes and releases them
  // through the lock callbacks set below, so DNS, TLS sessions and connections lock independently.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  // Bound on pooled handle pairs: a pair given back while 64 are already idle is freed.
  static constexpr std::size_t kMaxIdle = 64;
  std::mutex idle_mu;
  std::vector<Handle> idle;

  // Pops the most recently returned pair, or else creates a fresh one outside the lock. A creation
  // that fails half-way frees the half that exists and reports nullopt.
  std::optional<Handle> Take() {
    {
      std::lock_guard lk(idle_mu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handle h{curl_easy_init(), curl_multi_init()};
    if (!h.easy || !h.multi) {
      Free(h);
      return std::nullopt;
    }
    // The shared connection cache is trimmed to this handle's limit when a
    // transfer ends; libcurl's default for a one-transfer handle is 4, which
    // would close the connections of every concurrent request beyond the 4th.
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 64L);
    return h;
  }
  // Called from Stream's ScopeExit on every path, after Perform has already removed the easy
  // handle from its multi.
  void Give(Handle h) {
    // Forgets every option (and the pointers into the finished request) but
    // keeps the share.
    curl_easy_reset(h.easy);
    {
      std::lock_guard lk(idle_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    Free(h);
  }
  // Static so that Take can free a partial pair; each half is checked for null.
  static void Free(Handle h) {
    if (h.multi) curl_multi_cleanup(h.multi);
    if (h.easy) curl_easy_cleanup(h.easy);
  }

  // The unary + turns the captureless lambdas into plain function pointers, as curl_share_setopt's
  // variadic arguments need. The lock callbacks receive this Shared as userdata, and the
  // destructor cleans up the share last. Sharing CURL_LOCK_DATA_CONNECT is what lets concurrent
  // requests reuse one pool of connections.
  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<Shared*>(p)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Shared*>(p)->locks[d].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // Idle pairs are freed before the share they were attached to.
  ~Shared() {
    for (auto& h : idle) Free(h);
    curl_share_cleanup(share);
  }
};

// GlobalInit comes first, so the share and the handles are made after libcurl's global set-up. An
// empty ca_file is resolved once here, so every request of this client uses the same bundle.
Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  if (options_.ca_file.empty()) options_.ca_file = DefaultCAFile();
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

// Stream with no callbacks: the body collects into resp.body, up to max_body.
base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  return Stream(ctx, req, {}, {});
}

// Before any handle is taken, several checks return without network traffic: an already-cancelled
// context, an unparsable URL, a scheme other than http or https, and plain http refused by
// https_only or https_unless_loopback. Then a pooled handle is configured and Perform runs. The
// result is the Response or one error, chosen in a fixed order: callback error, stall,
// cancellation, body too large, read error, proxy failure, then the CURLcode.
base::Result<Response> Client::Stream(const base::Context& ctx, const Request& req,
                                      const std::function<base::Status(std::string_view)>& on_data,
                                      const std::function<base::Status(const Response&)>& on_head) const {
  if (auto e = ctx.Err()) return base::Err(Transport(req, TransportErrorKind::Canceled, e->message(), *e));
  auto parsed = ParseUrl(req.url);
  // URL parse errors are returned as ParseUrl gives them, without the Transport wrapper or a kind.
  if (!parsed) return base::Err(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return base::Err(Transport(req, TransportErrorKind::Other, fmt::format("unsupported protocol scheme \"{}\"", parsed->scheme)));
  if (options_.https_only && parsed->scheme != "https")
    return base::Err(Transport(req, TransportErrorKind::Other, "refusing plain http: https is required"));
  if (options_.https_unless_loopback && parsed->scheme != "https" && !IsLoopbackHost(parsed->host))
    return base::Err(Transport(req, TransportErrorKind::Other,
                               "refusing plain http to a host that is not loopback: https is required"));

  auto handle = shared_->Take();
  if (!handle) return base::Err(Transport(req, TransportErrorKind::Other, "cannot create HTTP handle"));
  // Runs on every return below, so no path keeps the pair out of the pool.
  base::ScopeExit give_back([&] { shared_->Give(*handle); });
  CURL* h = handle->easy;

  // A per-request stall limit replaces the client's, and likewise for the minimum bytes, each
  // field on its own. The watch lives on this stack and is reached from the callbacks through
  // ex.stall.
  const std::chrono::milliseconds stall_limit = req.stall_timeout.value_or(options_.stall_timeout);
  StallWatch stall(stall_limit, req.stall_min_bytes.value_or(options_.stall_min_bytes), options_.stall_clock);
  Exchange ex;
  ex.stall = &stall;
  ex.ctx = &ctx;
  ex.req = &req;
  ex.max_body = options_.max_body;
  ex.following = options_.follow_redirects;
  // Empty std::functions become null pointers, so the callbacks need only a pointer test.
  ex.on_data = on_data ? &on_data : nullptr;
  ex.on_head = on_head ? &on_head : nullptr;

  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // curl would otherwise fold "/a/../b" to "/b" after the caller signed (or
  // checked) the path it gave.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // PROTOCOLS limits the first request and REDIR_PROTOCOLS limits redirects. With
  // https_unless_loopback, a plain http request to loopback passes here, while any redirect must
  // be https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   options_.https_only || options_.https_unless_loopback ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  // Going past this count gives CURLE_TOO_MANY_REDIRECTS, worded below.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  // Our own choice of proxy, or none (""): libcurl then reads neither the
  // proxy variables nor no_proxy itself.
  const std::string proxy = options_.proxy ? ProxyFor(*options_.proxy, *parsed) : "";
  if (options_.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, options_.ca_file.c_str());
  }
  // The proxy as shown in errors and in the Response, passed through RedactUrl. ProxyError and the
  // default error text both use this form.
  ex.resp.proxy = proxy.empty() ? "" : RedactUrl(proxy);
  // A TIMEOUT_MS of zero means no overall limit in libcurl, matching ClientOptions' "zero for
  // none".
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // libcurl turns progress calls off by default. Without this line, OnProgress would never run,
  // and neither ctx.Done() nor the stall limits would be checked there.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // Only what the caller asks for: no Accept-Encoding, no Expect: 100-continue.
  curl_slist* hdrs = nullptr;
  base::ScopeExit free_headers([&] { curl_slist_free_all(hdrs); });
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFold(k, "Content-Type")) has_content_type = true;
    // A header with an empty value is given to libcurl as "Name;", which it sends as a header with
    // no value; "Name:" alone would instead remove a header.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  hdrs = curl_slist_append(hdrs, "Expect:");
  // An empty method means GET; others are uppercased, so "put" goes out as PUT.
  std::string method = req.method.empty() ? "GET" : base::ToUpper(req.method);
  // Lives until Perform returns; OnRead falls back to it when the request has no body_reader.
  base::StringReader memory(req.body);
  bool has_body = req.body_reader != nullptr || !req.body.empty();
  // NOBODY keeps libcurl from waiting for a body the server will not send; any request body is
  // then not sent.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    ex.memory_body = &memory;
    ex.body_reader = req.body_reader;
    // A body_reader with body_size -1 leaves INFILESIZE unset, so libcurl sends the body chunked.
    // A string body always goes out with its known length.
    std::int64_t size = req.body_reader ? req.body_size : static_cast<std::int64_t>(req.body.size());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    if (size >= 0) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    // UPLOAD alone would make libcurl send PUT; CUSTOMREQUEST keeps the caller's method, so a POST
    // with a body still goes out as POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // curl would otherwise label every upload as a form.
    if (!has_content_type && method == "POST") hdrs = curl_slist_append(hdrs, "Content-Type:");
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // A bodiless POST, PUT or PATCH is set up as a POST of zero-length fields, so "Content-Length:
    // 0" goes out. CUSTOMREQUEST then puts the caller's method on the request line.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The empty Content-Type removes the form type libcurl would add to the zero-length POST.
    if (!has_content_type) hdrs = curl_slist_append(hdrs, "Content-Type:");
  } else if (method != "GET") {
    // Other methods, DELETE for example, keep libcurl's GET handling, with only the method name
    // replaced.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Set last, so the list holds the Content-Type removals appended above. free_headers keeps the
  // list alive until Perform is done.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = Perform(h, handle->multi, ctx);

  // A response with no body has not delivered its head yet, so DeliverHead runs here, and the head
  // it hands over also carries the final url.
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    ex.resp.status = static_cast<int>(code);
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    ex.resp.url = eff ? eff : req.url;
    if (!DeliverHead(&ex)) return base::Err(*ex.callback_error);
    return std::move(ex.resp);
  }
  // A callback error or a stall makes libcurl report a write error or an abort whose text would
  // hide the cause, so these recorded causes are checked before the CURLcode. Cancellation is
  // checked ahead of too_large and read errors.
  if (ex.callback_error) return base::Err(*ex.callback_error);
  if (ex.stalled) return base::Err(Transport(req, TransportErrorKind::Timeout, *ex.stalled));
  if (auto e = ctx.Err()) return base::Err(Transport(req, TransportErrorKind::Canceled, e->message(), *e));
  if (ex.too_large)
    return base::Err(Transport(req, TransportErrorKind::BodyTooLarge,
                               fmt::format("response body too large (limit {} bytes)", options_.max_body)));
  if (ex.read_error) return base::Err(Transport(req, TransportErrorKind::Other, ex.read_error->message(), *ex.read_error));

  // Built from the parsed URL's host and port, for the server's part of the messages below.
  std::string hostport = parsed->host + ":" + std::to_string(parsed->EffectivePort());
  // Proxy failures are tried first; nullopt means the failure falls through to the general
  // mapping.
  if (!proxy.empty()) {
    if (auto e = ProxyError(req, h, rc, ex.resp.proxy, hostport, ex.status_line)) return base::Err(*e);
  }
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return base::Err(Transport(req, TransportErrorKind::ConnectionRefused,
                                 fmt::format("dial tcp {}: connect: connection refused", hostport)));
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::Err(Transport(req, TransportErrorKind::NoSuchHost,
                                 fmt::format("dial tcp: lookup {}: no such host", parsed->host)));
    case CURLE_OPERATION_TIMEDOUT: {
      // A connection taken from the pool has no connect time of its own:
      // a request that went out, or an answer that began, had a connection.
      curl_off_t connected_after = 0;
      long request_bytes = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_after);
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
      // All three zero means nothing went out and no status came back, which is reported as a
      // connect timeout. A pooled connection has connect time 0, but its request size is nonzero
      // once the request is sent, so a slow answer on it is a plain Timeout.
      if (connected_after == 0 && request_bytes == 0 && ex.resp.status == 0)
        return base::Err(Transport(req, TransportErrorKind::ConnectTimeout, fmt::format("dial tcp {}: i/o timeout", hostport)));
      return base::Err(Transport(req, TransportErrorKind::Timeout,
                                 fmt::format("request timeout after {}ms (Client.Timeout exceeded)", options_.timeout.count())));
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return base::Err(Transport(req, TransportErrorKind::TLS, fmt::format("tls: {}", curl_easy_strerror(rc))));
    // Stream has already refused a wrong first scheme, so this code comes from a redirect outside
    // REDIR_PROTOCOLS.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return base::Err(Transport(req, TransportErrorKind::Other, "redirect to a refused protocol"));
    // The server closed after sending fewer body bytes than it announced, for example 10 of a
    // declared 100.
    case CURLE_PARTIAL_FILE:
      return base::Err(Transport(req, TransportErrorKind::Other, "the server closed the connection before the end of its answer"));
    case CURLE_TOO_MANY_REDIRECTS:
      return base::Err(Transport(req, TransportErrorKind::Other, fmt::format("stopped after {} redirects", options_.max_redirects)));
    // Unmapped codes carry libcurl's own text, with the proxy named when one was used.
    default:
      if (!proxy.empty())
        return base::Err(Transport(req, TransportErrorKind::Other,
                                   fmt::format("{} (through proxy {})", curl_easy_strerror(rc), ex.resp.proxy)));
      return base::Err(Transport(req, TransportErrorKind::Other, curl_easy_strerror(rc)));
  }
}

}  // namespace orvane::platform::http

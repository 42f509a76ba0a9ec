/*
 * Runs single sign-on through hosted sign-in pages with a loopback callback: StartCallbackServer
 * binds local listeners and makes a random state and PKCE verifier, GetAuthURL builds the page
 * address from them, the browser's callback is checked against the state, its code is exchanged
 * for tokens, and the outcome is sent once to a one-slot channel. WebViewLogin ties these
 * together: its WaitForResult takes that outcome, checks the ID token's claims and returns a
 * LoginResult, shutting the listeners down on every exit. The callback server keeps shared state
 * in CognitoOAuth::Server, guarded by its mutex and stopping flag. StartCallbackServer must run
 * before GetAuthURL, which reads the state and verifier it sets.
 */
#include "pkg/gui/auth/cognito.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/gui/auth/json_fields.h"
#include "pkg/platform/http/client.h"
#include "pkg/platform/http/url.h"

namespace orvane::gui::auth {

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// Used when the redirect address names no port.
constexpr int kDefaultCallbackPort = 8765;
constexpr std::size_t kMaxTokenReplyBytes = 1u << 20;
// An ID token is still accepted up to this many seconds after its expiry, allowing for clock
// difference between machines.
constexpr auto kClaimSkew = std::chrono::seconds(60);

// Unset and empty are treated alike, so an empty variable still gets the fallback.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// The two values become parts of a host name: anything but a DNS label could
// move the hosted pages to another host.
bool IsDNSLabel(std::string_view s) {
  // A label is 1 to 63 characters of ASCII letters, digits and '-', with no '-' at either end;
  // dots are excluded, so a value cannot add further host parts.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// 32 random bytes give 43 base64url characters without padding, or 44 with it; a failure of the
// random source is returned, never a weaker value.
base::Result<std::string> RandomBase64(bool padding) {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return base::Err("the random source failed");
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf), padding);
}

// CRYPTO_memcmp's time does not depend on where the bytes first differ; only the length comparison
// returns early.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Any colon is taken as an IPv6 literal; hosts here come from ListenHosts, which yields addresses
// or the redirect host.
bool IsIPv6(const std::string& host) { return host.find(':') != std::string::npos; }

// IPv6 literals are bracketed so the port's colon cannot be read as part of the address, e.g.
// "[::1]:8765".
std::string HostPort(const std::string& host, int port) {
  return (IsIPv6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A socket of our own bound like the server's, to word a failed bind.
std::string BindFailure(const std::string& host, int port) {
  // The server's bind reports only failure, so the same bind is repeated on a fresh socket to get
  // errno's text; if the socket cannot even be made, the generic "cannot listen" stays.
  std::string why = "cannot listen";
  int family = IsIPv6(host) ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) why = std::strerror(errno);
    ::close(fd);
  }
  return fmt::format("listen tcp {}: bind: {}", HostPort(host, port), base::ToLower(why));
}

// Binding ::1 with port 0 needs no free port, so it succeeds whenever the machine has IPv6
// loopback at all.
bool IPv6LoopbackAvailable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Where the browser will connect: the redirect host's own address, and for
// "localhost" both loopback families it may resolve to. Never all interfaces.
std::vector<std::string> ListenHosts(const std::string& host) {
  // "localhost" may resolve to either family in the browser, so both loopback addresses are served
  // when IPv6 is there; any other host is used as given.
  if (base::EqualFold(host, "localhost")) {
    std::vector<std::string> hosts{"127.0.0.1"};
    if (IPv6LoopbackAvailable()) hosts.emplace_back("::1");
    return hosts;
  }
  return {host};
}

OAuthResult Failed(base::Error e) {
  OAuthResult r;
  r.Error = std::move(e);
  return r;
}

}  // namespace

// A set HostedUIBase replaces the address built from Domain and Region, which is what lets tests
// point the flow at a local server.
std::string CognitoConfig::BaseURL() const {
  if (!HostedUIBase.empty()) return HostedUIBase;
  return "https://" + Domain + ".auth." + Region + ".amazoncognito.com";
}

std::string CognitoConfig::AuthorizeURL(std::string_view state, std::string_view code_challenge) const {
  // "openid" always comes first and is dropped from Scopes so it is not listed twice; the rest
  // keep their order, space-separated.
  std::string scope = "openid";
  for (const auto& s : Scopes) {
    if (s != "openid") scope += " " + s;
  }
  return BaseURL() + "/oauth2/authorize?" +
         http::EncodeQuery({{"client_id", ClientID},
                            {"code_challenge", std::string(code_challenge)},
                            {"code_challenge_method", "S256"},
                            {"redirect_uri", RedirectURI},
                            {"response_type", "code"},
                            {"scope", scope},
                            {"state", std::string(state)}});
}

std::string CognitoConfig::TokenURL() const { return BaseURL() + "/oauth2/token"; }

// Domain and Region become parts of the host name in BaseURL, so both must pass IsDNSLabel;
// HostedUIBase is not checked here.
bool CognitoConfig::IsConfigured() const { return !ClientID.empty() && IsDNSLabel(Domain) && IsDNSLabel(Region); }

CognitoConfig DefaultCognitoConfig() {
  CognitoConfig c;
  c.Region = EnvOr("COGNITO_REGION", "us-east-1");
  c.UserPoolID = EnvOr("COGNITO_USER_POOL_ID", "");
  c.ClientID = EnvOr("COGNITO_CLIENT_ID", "");
  c.Domain = EnvOr("COGNITO_DOMAIN", "");
  c.RedirectURI = EnvOr("COGNITO_REDIRECT_URI", kDefaultRedirectURI);
  return c;
}

// Padded, unlike the verifier, so the state is 44 characters.
base::Result<std::string> generateState() { return RandomBase64(true); }

// The challenge is the unpadded base64url of the verifier's SHA-256 digest: 32 digest bytes give
// 43 characters.
std::string PKCEChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), false);
}

// Only decodes the payload; the signature part is split off but not checked, and the claims are
// judged later by checkIDTokenClaims.
base::Result<IDTokenClaims> parseIDToken(std::string_view token) {
  auto parts = base::Split(token, ".");
  // A JWT has exactly three dot-separated parts, so two or four parts are refused before any
  // decoding.
  if (parts.size() != 3) return base::Err("invalid ID token format");
  auto payload = base::Base64RawURLDecode(parts[1]);
  if (!payload) return base::Err(base::Wrapf(payload.error(), "failed to decode ID token payload"));
  auto claims_failed = [](const base::Error& e) { return base::Err(base::Wrapf(e, "failed to parse ID token claims")); };
  auto obj = internal::DecodeObject(*payload);
  if (!obj) return claims_failed(obj.error());

  IDTokenClaims c;
  base::Status s = internal::ReadString(*obj, "sub", c.Sub);
  // Each read runs only while every earlier one succeeded, so the first wrong-typed claim is the
  // one reported.
  if (s) s = internal::ReadString(*obj, "email", c.Email);
  if (s) s = internal::ReadBool(*obj, "email_verified", c.EmailVerified);
  if (s) s = internal::ReadString(*obj, "iss", c.Issuer);
  if (s) s = internal::ReadString(*obj, "token_use", c.TokenUse);
  if (!s) return claims_failed(s.error());
  // "aud" is one text or a list of them; "exp" a number of seconds.
  if (auto it = obj->find("aud"); it != obj->end() && !it->is_null()) {
    if (it->is_string()) {
      c.Audience.push_back(it->get<std::string>());
    } else if (it->is_array() && std::all_of(it->begin(), it->end(), [](const auto& v) { return v.is_string(); })) {
      for (const auto& v : *it) c.Audience.push_back(v.get<std::string>());
    } else {
      return claims_failed(base::Error("json: cannot unmarshal into field \"aud\" of type string or list of strings"));
    }
  }
  if (auto it = obj->find("exp"); it != obj->end() && !it->is_null()) {
    if (it->is_number_integer() || it->is_number_unsigned()) {
      std::int64_t v = 0;
      if (auto r = internal::ReadInt(*obj, "exp", v); !r) return claims_failed(r.error());
      c.Expiry = v;
    } else if (it->is_number_float()) {
      double d = it->get<double>();
      // Casting a double outside int64 range is undefined, so values past about ±9.2e18 are
      // clamped first; others are truncated, e.g. 1700000000.9 becomes 1700000000.
      c.Expiry = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(d);
    } else {
      return claims_failed(base::Error("json: cannot unmarshal into field \"exp\" of type number"));
    }
  }
  return c;
}

base::Status checkIDTokenClaims(const IDTokenClaims& claims, const CognitoConfig& config, base::SystemTime now) {
  // The checks run in a fixed order and the first failure is returned, so a token with several
  // faults reports only the earliest.
  if (claims.TokenUse != "id") return base::Err("invalid ID token: it is not an ID token");
  if (std::find(claims.Audience.begin(), claims.Audience.end(), config.ClientID) == claims.Audience.end())
    return base::Err("invalid ID token: it was not issued to this client");
  if (!claims.Expiry) return base::Err("invalid ID token: it has no expiry");
  // With now at 1000 s, an expiry of 940 is refused (940 <= 1000 − 60) and 941 accepted.
  if (*claims.Expiry <= base::UnixSeconds(now) - kClaimSkew.count()) return base::Err("invalid ID token: it has expired");
  // The issuer is compared only when a user pool ID is configured; without one, any issuer passes.
  if (!config.UserPoolID.empty() &&
      claims.Issuer != "https://cognito-idp." + config.Region + ".amazonaws.com/" + config.UserPoolID)
    return base::Err("invalid ID token: it was not issued by the user pool");
  return {};
}

// The loopback server of one attempt, and what its requests share.
struct CognitoOAuth::Server {
  // One listener per bound address; ended is set by its thread when listening returns, so the
  // start-up wait can tell a listener that failed at once from one still starting.
  struct Listener {
    std::string host;
    httplib::Server http;
    std::jthread thread;
    std::atomic<bool> ended{false};
  };

  // The exchange context is made cancellable up front so Shutdown can end a token request already
  // in flight.
  Server() : token_http(TokenHttpOptions()) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    exchange_ctx = ctx;
    cancel_exchange = cancel;
  }

  static http::ClientOptions TokenHttpOptions() {
    http::ClientOptions o;
    // Redirects are not followed and plain http is refused except to loopback; the body limit
    // bounds what a token reply can make the process read.
    o.timeout = 30s;
    o.follow_redirects = false;
    o.https_unless_loopback = true;
    o.max_body = kMaxTokenReplyBytes;
    return o;
  }

  std::mutex mu;  // starting and stopping
  bool started = false;
  // Set before listeners are stopped, so their threads treat the end of listening as orderly and
  // report no failure.
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Listener>> listeners;
  // Cancelled by Shutdown, so a token exchange never outlives the attempt.
  base::Context exchange_ctx = base::Context::Background();
  base::CancelFunc cancel_exchange;
  http::Client token_http;
};

CognitoOAuth::CognitoOAuth(CognitoConfig config) : config_(std::move(config)), server_(std::make_unique<Server>()) {}

// Shutdown joins the listener threads, whose callbacks use this object, so it must finish before
// any member is destroyed.
CognitoOAuth::~CognitoOAuth() { Shutdown(); }

std::shared_ptr<CognitoOAuth> NewCognitoOAuth(CognitoConfig config) {
  return std::make_shared<CognitoOAuth>(std::move(config));
}

base::Status CognitoOAuth::StartCallbackServer() {
  // The lock keeps two starts, or a start and a Shutdown, from working on the listener list
  // together.
  std::lock_guard lk(server_->mu);
  if (server_->started) return base::Err("callback server already started");
  if (!config_.IsConfigured()) return base::Err("single sign-on is not configured");

  auto u = http::ParseUrl(config_.RedirectURI);
  if (!u) return base::Err(base::Wrapf(u.error(), "invalid redirect URI"));
  // The redirect must be plain http to a loopback host, with exactly the callback path, no
  // userinfo, and not port 0, since the browser must reach the same fixed port the server binds.
  if (u->scheme != "http" || !http::IsLoopbackHost(u->host) || u->path != kCallbackPath || u->port == "0" ||
      !u->userinfo.empty())
    return base::Err(base::Errorf(
        "invalid redirect URI \"{}\": it must be a plain http address on a loopback host with the path \"{}\"",
        http::RedactUrl(config_.RedirectURI), kCallbackPath));
  // The port text came out of ParseUrl; an absent port falls back to 8765.
  int port = u->port.empty() ? kDefaultCallbackPort : std::stoi(u->port);

  auto state = generateState();
  if (!state) return base::Err(base::Wrapf(state.error(), "failed to generate state"));
  auto verifier = RandomBase64(false);
  if (!verifier) return base::Err(base::Wrapf(verifier.error(), "failed to generate state"));
  // Written before any request can arrive, only read afterwards.
  state_ = std::move(*state);
  code_verifier_ = std::move(*verifier);

  std::optional<base::Error> failure;
  // Binding stops at the first address that fails; listeners bound before it are kept in the list
  // only so they can be stopped below.
  for (const auto& host : ListenHosts(u->host)) {
    auto l = std::make_unique<Server::Listener>();
    l->host = host;
    l->http.set_tcp_nodelay(true);
    // Address reuse for a quick retry after an attempt; never port sharing,
    // which would let another process listen beside us.
    l->http.set_socket_options([](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    l->http.set_read_timeout(10, 0);
    l->http.set_write_timeout(10, 0);
    // One request per connection, so shutting down waits for no idle browser connection.
    l->http.set_keep_alive_max_count(1);
    // Each listener handles at most four connections at a time.
    l->http.new_task_queue = [] { return new httplib::ThreadPool(4); };
    // Every request is answered with a page, even a refused one, so the browser never waits;
    // no-store keeps the page, which may carry the outcome, out of caches.
    l->http.Get(kCallbackPath, [this](const httplib::Request& req, httplib::Response& res) {
      CallbackRequest cr{req.get_param_value("state"), req.get_param_value("error"),
                         req.get_param_value("error_description"), req.get_param_value("code")};
      Page page = handleCallback(cr);
      res.set_header("Cache-Control", "no-store");
      res.set_content(renderCallbackPage(page.success, page.message), "text/html; charset=utf-8");
    });
    // bind_to_port only binds; accepting starts in the thread below, so a taken port is reported
    // here before any thread runs.
    if (!l->http.bind_to_port(host, port)) {
      failure = base::Errorf("failed to start callback server: {}", BindFailure(host, port));
      break;
    }
    server_->listeners.push_back(std::move(l));
  }

  // Set before threads start so a concurrent second call is refused, and also on failure.
  server_->started = true;
  for (auto& l : server_->listeners) {
    Server::Listener* raw = l.get();
    raw->thread = std::jthread([this, raw] {
      bool orderly = raw->http.listen_after_bind();
      raw->ended = true;
      // An unplanned end of listening is delivered as the attempt's result, so a waiting caller
      // returns instead of waiting forever.
      if (!orderly && !server_->stopping)
        sendResult(Failed(base::Errorf("callback server error: accepting connections on {} failed", raw->host)));
    });
    while (!raw->http.is_running() && !raw->ended) std::this_thread::sleep_for(1ms);
  }
  // Stopping is done only after each thread is seen running or ended, so stop() cannot come before
  // listening starts and be missed.
  if (failure) {
    // Sockets that did bind are closed by stopping them.
    server_->stopping = true;
    for (auto& l : server_->listeners) l->http.stop();
    for (auto& l : server_->listeners) l->thread.join();
    server_->listeners.clear();
    return base::Err(*failure);
  }
  return {};
}

std::string CognitoOAuth::GetAuthURL() const { return config_.AuthorizeURL(state_, PKCEChallenge(code_verifier_)); }

CognitoOAuth::Page CognitoOAuth::handleCallback(const CallbackRequest& req) {
  // The state comes first, for the error branch too: a request without this
  // attempt's state is not from the browser we sent, and ends nothing.
  if (state_.empty() || !ConstantTimeEquals(req.state, state_)) return {false, "Invalid state parameter"};
  if (!req.error.empty()) {
    // An error from the sign-in pages ends the attempt, and its description is shown on the page.
    sendResult(Failed(base::Errorf("OAuth error: {} - {}", req.error, req.error_description)));
    return {false, req.error_description};
  }
  if (req.code.empty()) {
    sendResult(Failed(base::Error("no authorization code received")));
    return {false, "No authorization code received"};
  }
  OAuthResult r = exchangeCodeForTokens(req.code);
  // The page shows the exchange's error message, or an empty message on success.
  Page page = r.Error ? Page{false, r.Error->message()} : Page{true, ""};
  sendResult(std::move(r));
  return page;
}

OAuthResult CognitoOAuth::exchangeCodeForTokens(const std::string& code) {
  std::string url = config_.TokenURL();
  // A TokenURL that does not parse is reported as a failure to build the request, before any form
  // is encoded.
  if (auto p = http::ParseUrl(url); !p) return Failed(base::Wrapf(p.error(), "failed to create token request"));
  std::string form = http::EncodeQuery({{"client_id", config_.ClientID},
                                        {"code", code},
                                        {"code_verifier", code_verifier_},
                                        {"grant_type", "authorization_code"},
                                        {"redirect_uri", config_.RedirectURI}});
  auto req = http::Request::Make("POST", url, std::move(form), {{"Content-Type", "application/x-www-form-urlencoded"}});
  auto resp = server_->token_http.Do(server_->exchange_ctx, req);
  if (!resp) {
    const auto* te = resp.error().As<http::TransportError>();
    // A token reply over the body limit is reported as a failure to read, separate from failures
    // to send or connect.
    if (te != nullptr && te->kind == http::TransportErrorKind::BodyTooLarge)
      return Failed(base::Wrapf(resp.error(), "failed to read token response"));
    return Failed(base::Wrapf(resp.error(), "token request failed"));
  }
  // Only 200 counts as success for the token endpoint; any other status is returned as an error
  // with the status.
  if (resp->status != 200) return Failed(base::Errorf("token request failed with status {}: {}", resp->status, resp->body));

  auto parse_failed = [](const base::Error& e) { return Failed(base::Wrapf(e, "failed to parse token response")); };
  auto obj = internal::DecodeObject(resp->body);
  if (!obj) return parse_failed(obj.error());
  OAuthResult r;
  // Keys missing from the reply leave their fields empty or zero; only wrong types fail.
  base::Status s = internal::ReadString(*obj, "access_token", r.AccessToken);
  if (s) s = internal::ReadString(*obj, "refresh_token", r.RefreshToken);
  if (s) s = internal::ReadString(*obj, "id_token", r.IDToken);
  if (s) s = internal::ReadInt(*obj, "expires_in", r.ExpiresIn);
  if (s) s = internal::ReadString(*obj, "token_type", r.TokenType);
  if (!s) return parse_failed(s.error());
  return r;
}

void CognitoOAuth::sendResult(OAuthResult r) {
  std::lock_guard lk(mu_);
  // Only the first result of an attempt is delivered; later callbacks still get their pages but
  // change nothing.
  if (closed_) return;
  closed_ = true;
  // Room for one: never waits.
  (void)resultCh_.Send(std::move(r));
}

OAuthResult CognitoOAuth::WaitForResult(const base::Context& ctx) {
  auto r = resultCh_.Recv(ctx);
  if (!r) return Failed(r.error());
  // A received empty value means the channel gave no result, which is reported instead of an empty
  // success.
  if (!r->has_value()) return Failed(base::Error("no result delivered"));
  return std::move(**r);
}

void CognitoOAuth::Shutdown() {
  std::lock_guard lk(server_->mu);
  // stopping first, then cancelling the exchange, then stopping listeners: a callback mid-exchange
  // ends quickly, and no listener reports its own stop as a failure.
  server_->stopping = true;
  server_->cancel_exchange();
  for (auto& l : server_->listeners) l->http.stop();
  for (auto& l : server_->listeners) {
    // Threads that were never started are not joinable, so they are skipped.
    if (l->thread.joinable()) l->thread.join();
  }
  // Clearing the list makes a second Shutdown, such as the destructor's after an explicit call, do
  // nothing more.
  server_->listeners.clear();
}

WebViewLogin::WebViewLogin(CognitoConfig config, std::shared_ptr<CognitoOAuth> oauth, const base::Clock& clock)
    : config_(std::move(config)), oauth_(std::move(oauth)), clock_(clock) {}

std::shared_ptr<WebViewLogin> NewWebViewLogin(CognitoConfig config, std::shared_ptr<CognitoOAuth> oauth,
                                              const base::Clock& clock) {
  return std::make_shared<WebViewLogin>(std::move(config), std::move(oauth), clock);
}

base::Result<std::string> WebViewLogin::StartLogin() {
  // The callback server must be listening before the address is given out, so the browser cannot
  // be sent to a port that is not yet bound.
  if (auto s = oauth_->StartCallbackServer(); !s) return base::Err(base::Wrapf(s.error(), "failed to start callback server"));
  return oauth_->GetAuthURL();
}

base::Result<LoginResult> WebViewLogin::WaitForResult(const base::Context& ctx) {
  // The listeners are shut down on every return path, including a cancelled wait or a rejected
  // token.
  base::ScopeExit shut([this] { oauth_->Shutdown(); });
  OAuthResult r = oauth_->WaitForResult(ctx);
  if (r.Error) return base::Err(*r.Error);
  auto claims = parseIDToken(r.IDToken);
  if (!claims) return base::Err(base::Wrapf(claims.error(), "failed to parse ID token"));
  // The clock is injected so tests can fix "now" when checking the token's expiry against the
  // 60-second allowance.
  if (auto s = checkIDTokenClaims(*claims, config_, clock_.Now()); !s) return base::Err(s.error());
  LoginResult out;
  out.AccessToken = r.AccessToken;
  out.RefreshToken = r.RefreshToken;
  out.ExpiresIn = r.ExpiresIn;
  // The user's identity comes from the ID token's claims; the access and refresh tokens are passed
  // on unread.
  out.User = UserInfo{claims->Sub, claims->Email, claims->EmailVerified};
  return out;
}

}  // namespace orvane::gui::auth

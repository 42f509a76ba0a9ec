/*
 * Client talks to the sign-in service's JSON endpoints over HTTP. Each public call builds its
 * request body with a JSON writer and sends it through Send. A status other than the call's
 * success status goes to handleErrorResponse, which turns the reply into one of the auth error
 * kinds; a success body is decoded field by field into a result struct. Send streams the reply,
 * stops reading at status 500 or above or once the body would pass kMaxReplyBytes, and tells a
 * reply cut short apart from a network failure.
 */
#include "pkg/gui/auth/client.h"

#include <cstdint>
#include <cstdlib>

#include "pkg/base/json_writer.h"
#include "pkg/gui/auth/errors.h"
#include "pkg/gui/auth/json_fields.h"

namespace orvane::gui::auth {

namespace http = platform::http;

namespace {

// Markers that end the exchange early from the streaming callbacks.
const base::Error& ErrSkipBody() {
  // Send recognises this object with base::Is after Stream fails, so a skipped body is not taken
  // for a transport error.
  static const base::Error e("reply body not read");
  return e;
}
const base::Error& ErrReplyTooLarge() {
  static const base::Error e(fmt::format("reply body exceeds {} bytes", kMaxReplyBytes));
  return e;
}

// Redirects are not followed; the HTTP layer's own body cap is lifted so that Send, not the
// transport, detects an oversized body.
http::ClientOptions SignInHttpOptions(std::chrono::milliseconds limit) {
  http::ClientOptions o;
  o.timeout = limit;
  o.follow_redirects = false;
  o.https_unless_loopback = true;
  o.max_body = SIZE_MAX;  // capped in Send, where an oversized body is told apart
  return o;
}

base::Status DecodeUser(const nlohmann::json& obj, UserInfo& user) {
  auto u = internal::ReadObject(obj, "user");
  if (!u) return base::Err(u.error());
  // A null "user" leaves the user at its defaults and counts as success; otherwise user_id, email
  // and email_verified are read in order, stopping at the first failure.
  if (*u == nullptr) return {};
  if (auto s = internal::ReadString(**u, "user_id", user.UserID); !s) return s;
  if (auto s = internal::ReadString(**u, "email", user.Email); !s) return s;
  return internal::ReadBool(**u, "email_verified", user.EmailVerified);
}

base::Error DecodeFailure(const base::Error& cause) { return ServerError(base::Wrapf(cause, "failed to decode response")); }

struct ReplyBody {
  const std::string& body;
  bool too_large;
};

// The JSON object of a success reply.
base::Result<nlohmann::json> DecodeSuccess(const ReplyBody& reply) {
  // An oversized body fails before any parsing; both failure kinds become server errors about
  // decoding.
  if (reply.too_large) return base::Err(DecodeFailure(ErrReplyTooLarge()));
  auto obj = internal::DecodeObject(reply.body);
  if (!obj) return base::Err(DecodeFailure(obj.error()));
  return obj;
}

}  // namespace

struct Client::Reply {
  int status = 0;
  std::string body;
  bool body_skipped = false;    // 500 and above: never read
  bool body_too_large = false;  // more than kMaxReplyBytes
};

std::string GetAPIURL() {
  const char* v = std::getenv("QUILLFEN_API_URL");
  // An empty variable counts as unset.
  if (v != nullptr && *v != '\0') return v;
  return "http://localhost:8080";
}

Client::Client(std::string base_url, std::chrono::milliseconds limit)
    : base_url_(std::move(base_url)), http_(SignInHttpOptions(limit)) {}

std::shared_ptr<Client> NewClient(std::string base_url) { return std::make_shared<Client>(std::move(base_url)); }

base::Result<Client::Reply> Client::Send(const base::Context& ctx, const char* method, const char* path, std::string body,
                                         const std::string* bearer) const {
  http::Request req = http::Request::Make(method, base_url_ + path);
  // An empty body sends no body and no Content-Type header, as for logout and validate.
  if (!body.empty()) {
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (bearer != nullptr) req.headers.emplace_back("Authorization", "Bearer " + *bearer);

  Reply reply;
  auto on_head = [&](const http::Response& r) -> base::Status {
    reply.status = r.status;
    // The status is recorded first; at 500 and above the body is abandoned, because
    // handleErrorResponse ignores it.
    if (r.status >= 500) {
      reply.body_skipped = true;
      return base::Err(ErrSkipBody());
    }
    return {};
  };
  auto on_data = [&](std::string_view piece) -> base::Status {
    // A piece that would pass the limit is dropped whole, so the kept body never exceeds
    // kMaxReplyBytes.
    if (reply.body.size() + piece.size() > kMaxReplyBytes) {
      reply.body_too_large = true;
      return base::Err(ErrReplyTooLarge());
    }
    reply.body.append(piece);
    return {};
  };
  auto r = http_.Stream(ctx, req, on_data, on_head);
  if (!r) {
    // These are Send's own stops, so the partial reply is returned as a success for the caller to
    // map.
    if (base::Is(r.error(), ErrSkipBody()) || base::Is(r.error(), ErrReplyTooLarge())) return reply;
    // The server connected and began (or owed) its answer, and a limit (the
    // client's or the caller's deadline) passed or the connection closed
    // before its end: that is the server's doing, not the network's. A
    // cancellation stays a network error.
    const auto* t = r.error().As<http::TransportError>();
    const auto ctx_err = ctx.Err();
    // With a context error, only ErrCanceled counts as cancellation (a passed deadline does not);
    // without one, the transport's Canceled kind decides.
    const bool canceled = (ctx_err && base::Is(*ctx_err, base::ErrCanceled())) ||
                          (!ctx_err && t != nullptr && t->kind == http::TransportErrorKind::Canceled);
    // Example: the deadline passes while a 200 body is streaming; the context error is not a
    // cancellation and the status is nonzero, so this is an incomplete reply. A timeout before any
    // head counts the same way.
    if (!canceled && (reply.status != 0 || (t != nullptr && t->kind == http::TransportErrorKind::Timeout)))
      return base::Err(IncompleteReplyError(r.error()));
    return base::Err(NetworkError(r.error()));
  }
  reply.status = r->status;
  return reply;
}

base::Error Client::handleErrorResponse(const Reply& reply) {
  // Checked in order: status 500 and above or a skipped body, then an oversized body, then the
  // JSON fields.
  if (reply.status >= 500 || reply.body_skipped)
    return ServerError(base::Errorf("server returned status {}", reply.status));
  if (reply.body_too_large) return ServerError(base::Wrapf(ErrReplyTooLarge(), "failed to read error response"));

  std::string code, message, action;
  auto obj = internal::DecodeObject(reply.body);
  // code, message and action are read in turn; the first failure stops the rest.
  base::Status fields = obj ? internal::ReadString(*obj, "code", code) : base::Status(base::Err(obj.error()));
  if (fields) fields = internal::ReadString(*obj, "message", message);
  if (fields) fields = internal::ReadString(*obj, "action", action);
  if (!fields) {
    // The body is described, never quoted: an error page may echo the
    // request, password included.
    return ServerError(base::Errorf("unexpected error response: status {} with {} bytes that are not a JSON error object",
                                    reply.status, reply.body.size()));
  }
  if (code == "EXPIRED_TOKEN") return SessionExpiredError();
  if (code == kCodeWeakPassword) return WeakPasswordError();
  if (code == kCodePasswordReused) return PasswordReusedError();
  if (code == kCodePasswordExpired) return PasswordExpiredError();
  if (code == kCodeInvalidCredentials) return InvalidCredentialsError();
  // Any code not matched above keeps its code, message and action in a generic auth error.
  return NewAuthError(std::move(code), std::move(message), std::move(action), std::nullopt);
}

base::Result<LoginResult> Client::Login(const base::Context& ctx, const std::string& email, const std::string& password) {
  base::json::Writer w;
  w.BeginObject().Key("email").String(email).Key("password").String(password).EndObject();
  auto reply = Send(ctx, "POST", "/v1/auth/login", w.Take(), nullptr);
  if (!reply) return base::Err(reply.error());
  // Only 200 counts as success here, while logout and change-password also accept 204.
  if (reply->status != 200) return base::Err(handleErrorResponse(*reply));
  auto obj = DecodeSuccess({reply->body, reply->body_too_large});
  if (!obj) return base::Err(obj.error());
  LoginResult out;
  std::string token_type;
  // The fields are read in order; the first that is missing or mistyped stops the rest and becomes
  // a decode failure.
  base::Status s = internal::ReadString(*obj, "access_token", out.AccessToken);
  if (s) s = internal::ReadString(*obj, "refresh_token", out.RefreshToken);
  if (s) s = internal::ReadString(*obj, "token_type", token_type);
  if (s) s = internal::ReadInt(*obj, "expires_in", out.ExpiresIn);
  if (s) s = DecodeUser(*obj, out.User);
  if (!s) return base::Err(DecodeFailure(s.error()));
  return out;
}

base::Result<RefreshResult> Client::RefreshToken(const base::Context& ctx, const std::string& refresh_token) {
  base::json::Writer w;
  w.BeginObject().Key("refresh_token").String(refresh_token).EndObject();
  auto reply = Send(ctx, "POST", "/v1/auth/refresh", w.Take(), nullptr);
  if (!reply) return base::Err(reply.error());
  if (reply->status != 200) {
    base::Error mapped = handleErrorResponse(*reply);
    const AuthError* ae = AsAuthError(mapped);
    // A mapped auth error passes on its underlying cause; any other error gets
    // ErrTokenRefreshFailed as the cause, and either way the caller sees a token refresh error.
    std::optional<base::Error> cause = ae != nullptr ? ae->Underlying : std::optional<base::Error>(ErrTokenRefreshFailed());
    return base::Err(TokenRefreshError(std::move(cause)));
  }
  auto obj = DecodeSuccess({reply->body, reply->body_too_large});
  if (!obj) return base::Err(obj.error());
  RefreshResult out;
  std::string token_type;
  base::Status s = internal::ReadString(*obj, "access_token", out.AccessToken);
  if (s) s = internal::ReadString(*obj, "token_type", token_type);
  if (s) s = internal::ReadInt(*obj, "expires_in", out.ExpiresIn);
  if (!s) return base::Err(DecodeFailure(s.error()));
  return out;
}

base::Status Client::Logout(const base::Context& ctx, const std::string& access_token) {
  // No body, only the bearer token, so no Content-Type is sent.
  auto reply = Send(ctx, "POST", "/v1/auth/logout", {}, &access_token);
  if (!reply) return base::Err(reply.error());
  if (reply->status != 200 && reply->status != 204) return base::Err(handleErrorResponse(*reply));
  return {};
}

base::Status Client::ChangePassword(const base::Context& ctx, const std::string& access_token,
                                    const std::string& current_password, const std::string& new_password) {
  base::json::Writer w;
  w.BeginObject().Key("current_password").String(current_password).Key("new_password").String(new_password).EndObject();
  auto reply = Send(ctx, "POST", "/v1/auth/change-password", w.Take(), &access_token);
  if (!reply) return base::Err(reply.error());
  if (reply->status != 200 && reply->status != 204) return base::Err(handleErrorResponse(*reply));
  return {};
}

base::Result<ValidateResult> Client::ValidateToken(const base::Context& ctx, const std::string& access_token) {
  auto reply = Send(ctx, "GET", "/v1/auth/validate", {}, &access_token);
  if (!reply) return base::Err(reply.error());
  // 401 is an answer, not a failure: the caller gets a default-constructed result.
  if (reply->status == 401) return ValidateResult{};
  if (reply->status != 200) return base::Err(handleErrorResponse(*reply));
  auto obj = DecodeSuccess({reply->body, reply->body_too_large});
  if (!obj) return base::Err(obj.error());
  ValidateResult out;
  // valid must be present; the user object is optional, as in Login.
  base::Status s = internal::ReadBool(*obj, "valid", out.Valid);
  if (s) s = DecodeUser(*obj, out.User);
  if (!s) return base::Err(DecodeFailure(s.error()));
  return out;
}

}  // namespace orvane::gui::auth

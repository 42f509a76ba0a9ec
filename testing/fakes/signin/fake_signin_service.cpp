/*
 * Holds users by e-mail and two maps from token to e-mail under one mutex, and serves five JSON
 * routes over them. Login checks the password and mints an access token and a refresh token.
 * Refresh mints a new access token from a known refresh token. Logout, change-password and
 * validate resolve the bearer access token to its user through BearerUserLocked. Error replies
 * carry the code, message and action object from ErrorBody. Test hooks such as IssueTokens and
 * RevokeRefreshTokens edit the same maps, so their effects show in the next request.
 */
#include "testing/fakes/signin/fake_signin_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <random>

namespace orvane::testing::signin {

namespace {

using nlohmann::json;

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void ReplyError(httplib::Response& res, int status, const std::string& code, const std::string& message,
                const std::string& action) {
  res.status = status;
  res.set_content(ErrorBody(code, message, action), "application/json");
}

// The request's JSON object, or nothing after a 400 reply.
std::optional<json> Body(const httplib::Request& req, httplib::Response& res) {
  // The Content-Type must equal application/json exactly; a value with parameters, such as a
  // charset, gets the 415 reply.
  if (req.get_header_value("Content-Type") != "application/json") {
    ReplyError(res, 415, "UNSUPPORTED_MEDIA_TYPE", "Content-Type must be application/json", "retry");
    return std::nullopt;
  }
  // Parsing with exceptions off yields a discarded value on malformed text, so bad input becomes a
  // 400 instead of an exception thrown out of the handler.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ReplyError(res, 400, "BAD_REQUEST", "The request body is not a JSON object", "retry");
    return std::nullopt;
  }
  return j;
}

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  // A missing key or a non-string value reads as an empty string rather than an error.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool StrongPassword(const std::string& p) {
  // Needs at least 12 bytes and one each of upper case, lower case, digit and other.
  // "Correct-Horse-1" has 15 bytes, C and H, lower-case letters, 1 and dashes, so it passes.
  if (p.size() < 12) return false;
  bool upper = false, lower = false, digit = false, other = false;
  for (unsigned char c : p) {
    if (std::isupper(c)) upper = true;
    else if (std::islower(c)) lower = true;
    else if (std::isdigit(c)) digit = true;
    else other = true;
  }
  return upper && lower && digit && other;
}

json UserJson(const FakeSignInService::User& u) {
  return json{{"user_id", u.user_id}, {"email", u.email}, {"email_verified", u.email_verified}};
}

}  // namespace

std::string ErrorBody(const std::string& code, const std::string& message, const std::string& action) {
  return json{{"code", code}, {"message", message}, {"action", action}}.dump();
}

FakeSignInService::FakeSignInService(int port) : ScriptedServer(port) {
  Route("POST", kLoginPath, [this](const auto& req, auto& res) { HandleLogin(req, res); });
  Route("POST", kRefreshPath, [this](const auto& req, auto& res) { HandleRefresh(req, res); });
  Route("POST", kLogoutPath, [this](const auto& req, auto& res) { HandleLogout(req, res); });
  Route("POST", kChangePasswordPath, [this](const auto& req, auto& res) { HandleChangePassword(req, res); });
  Route("GET", kValidatePath, [this](const auto& req, auto& res) { HandleValidate(req, res); });
  Start();
}

FakeSignInService::~FakeSignInService() { Stop(); }

void FakeSignInService::AddUser(User u) {
  std::lock_guard lk(mu_);
  users_[u.email] = std::move(u);
}

std::string FakeSignInService::PasswordOf(const std::string& email) const {
  std::lock_guard lk(mu_);
  auto it = users_.find(email);
  return it == users_.end() ? std::string() : it->second.password;
}

void FakeSignInService::SetTokenLifetime(std::int64_t seconds) {
  std::lock_guard lk(mu_);
  lifetime_ = seconds;
}

std::string FakeSignInService::NewTokenLocked(const char* prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Must run under mu_ because it increments counter_. Tokens look like access-7-<random>, and the
  // counter keeps them distinct.
  return std::string(prefix) + "-" + std::to_string(++counter_) + "-" + std::to_string(rng());
}

FakeSignInService::Tokens FakeSignInService::IssueTokens(const std::string& email) {
  std::lock_guard lk(mu_);
  // Mints tokens the way a login does, without checking a password or that the user exists; bearer
  // lookups later fail if the e-mail has no user.
  Tokens t{NewTokenLocked("access"), NewTokenLocked("refresh")};
  access_tokens_[t.access_token] = email;
  refresh_tokens_[t.refresh_token] = email;
  return t;
}

void FakeSignInService::RevokeRefreshTokens() {
  std::lock_guard lk(mu_);
  // Only refresh tokens are removed; access tokens already issued stay valid until logged out.
  refresh_tokens_.clear();
}

bool FakeSignInService::IsAccessTokenValid(const std::string& token) const {
  std::lock_guard lk(mu_);
  return access_tokens_.count(token) > 0;
}

FakeSignInService::User* FakeSignInService::BearerUserLocked(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (!h.starts_with("Bearer ")) return nullptr;
  // Skips the 7 characters of "Bearer "; the prefix match is case-sensitive, so "bearer x" is
  // refused.
  auto t = access_tokens_.find(h.substr(7));
  if (t == access_tokens_.end()) return nullptr;
  auto u = users_.find(t->second);
  return u == users_.end() ? nullptr : &u->second;
}

void FakeSignInService::HandleLogin(const httplib::Request& req, httplib::Response& res) {
  auto body = Body(req, res);
  if (!body) return;
  std::string email = Text(*body, "email"), password = Text(*body, "password");
  std::lock_guard lk(mu_);
  auto it = users_.find(email);
  // An unknown e-mail and a wrong password give the same 401, and the expired-password check runs
  // only after the password has matched.
  if (it == users_.end() || it->second.password != password)
    return ReplyError(res, 401, "INVALID_CREDENTIALS", "Wrong e-mail or password", "retry");
  if (it->second.password_expired)
    return ReplyError(res, 403, "PASSWORD_EXPIRED", "The password must be changed", "change_password");
  std::string access = NewTokenLocked("access"), refresh = NewTokenLocked("refresh");
  access_tokens_[access] = email;
  refresh_tokens_[refresh] = email;
  Reply(res, 200,
        json{{"access_token", access},
             {"refresh_token", refresh},
             {"token_type", "Bearer"},
             {"expires_in", lifetime_},
             {"user", UserJson(it->second)}});
}

void FakeSignInService::HandleRefresh(const httplib::Request& req, httplib::Response& res) {
  auto body = Body(req, res);
  if (!body) return;
  std::lock_guard lk(mu_);
  auto it = refresh_tokens_.find(Text(*body, "refresh_token"));
  // The refresh token is neither rotated nor used up: it stays usable, and the reply carries no
  // new refresh token.
  if (it == refresh_tokens_.end()) return ReplyError(res, 401, "EXPIRED_TOKEN", "The refresh token has expired", "login");
  std::string access = NewTokenLocked("access");
  access_tokens_[access] = it->second;
  Reply(res, 200, json{{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", lifetime_}});
}

void FakeSignInService::HandleLogout(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lk(mu_);
  if (BearerUserLocked(req) == nullptr) return ReplyError(res, 401, "EXPIRED_TOKEN", "The access token is not valid", "login");
  // Only this access token is dropped; the user's refresh tokens and other access tokens remain
  // valid.
  access_tokens_.erase(req.get_header_value("Authorization").substr(7));
  res.status = 204;
}

void FakeSignInService::HandleChangePassword(const httplib::Request& req, httplib::Response& res) {
  auto body = Body(req, res);
  if (!body) return;
  std::lock_guard lk(mu_);
  User* u = BearerUserLocked(req);
  if (u == nullptr) return ReplyError(res, 401, "EXPIRED_TOKEN", "The access token is not valid", "login");
  std::string current = Text(*body, "current_password"), next = Text(*body, "new_password");
  // Checks run in the order current password, strength, reuse, so a weak password is reported
  // before a reused one.
  if (current != u->password) return ReplyError(res, 401, "INVALID_CREDENTIALS", "The current password is wrong", "retry");
  if (!StrongPassword(next)) return ReplyError(res, 400, "WEAK_PASSWORD", "Too weak", "fix_input");
  // old_passwords_ keeps every earlier password per e-mail; the new password must differ from the
  // current one and from all of these.
  auto& old = old_passwords_[u->email];
  if (next == u->password || std::find(old.begin(), old.end(), next) != old.end())
    return ReplyError(res, 400, "PASSWORD_REUSED", "Used before", "fix_input");
  old.push_back(u->password);
  u->password = next;
  // A successful change clears the expiry flag, so the next login with the new password succeeds.
  u->password_expired = false;
  res.status = 204;
}

void FakeSignInService::HandleValidate(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lk(mu_);
  User* u = BearerUserLocked(req);
  if (u == nullptr) return ReplyError(res, 401, "EXPIRED_TOKEN", "The access token is not valid", "login");
  Reply(res, 200, json{{"valid", true}, {"user", UserJson(*u)}});
}

}  // namespace orvane::testing::signin

// A loopback stand-in for the sign-in service ("/v1/auth/..."): users with
// passwords, issued access and refresh tokens, and the service's error codes.
// Scripted replies (statuses, bodies, delays) take precedence per route.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/fakes/signin/scripted_server.h"

namespace orvane::testing::signin {

inline constexpr const char* kLoginPath = "/v1/auth/login";
inline constexpr const char* kRefreshPath = "/v1/auth/refresh";
inline constexpr const char* kLogoutPath = "/v1/auth/logout";
inline constexpr const char* kChangePasswordPath = "/v1/auth/change-password";
inline constexpr const char* kValidatePath = "/v1/auth/validate";

class FakeSignInService : public ScriptedServer {
 public:
  struct User {
    std::string user_id;
    std::string email;
    std::string password;
    bool email_verified = true;
    bool password_expired = false;  // logins are refused with PASSWORD_EXPIRED
  };
  struct Tokens {
    std::string access_token;
    std::string refresh_token;
  };

  explicit FakeSignInService(int port = 0);
  ~FakeSignInService() override;

  // The base address the client is given (QUILLFEN_API_URL).
  std::string BaseURL() const { return Url(); }

  void AddUser(User u);
  std::string PasswordOf(const std::string& email) const;
  // expires_in of new access tokens (default 3600).
  void SetTokenLifetime(std::int64_t seconds);
  // Issues a token pair for a user, as a login would (single sign-on uses it
  // so that its tokens refresh here).
  Tokens IssueTokens(const std::string& email);
  // Every refresh token is refused from now on.
  void RevokeRefreshTokens();
  bool IsAccessTokenValid(const std::string& token) const;

 private:
  void HandleLogin(const httplib::Request& req, httplib::Response& res);
  void HandleRefresh(const httplib::Request& req, httplib::Response& res);
  void HandleLogout(const httplib::Request& req, httplib::Response& res);
  void HandleChangePassword(const httplib::Request& req, httplib::Response& res);
  void HandleValidate(const httplib::Request& req, httplib::Response& res);
  // The user of the request's bearer token, under mu_; nullptr when invalid.
  User* BearerUserLocked(const httplib::Request& req);
  std::string NewTokenLocked(const char* prefix);

  mutable std::mutex mu_;
  std::map<std::string, User> users_;                 // by e-mail
  std::map<std::string, std::vector<std::string>> old_passwords_;
  std::map<std::string, std::string> access_tokens_;  // token -> e-mail
  std::map<std::string, std::string> refresh_tokens_; // token -> e-mail
  std::int64_t lifetime_ = 3600;
  std::uint64_t counter_ = 0;
};

// {"code":..., "message":..., "action":...}
std::string ErrorBody(const std::string& code, const std::string& message, const std::string& action);

}  // namespace orvane::testing::signin

// The records sign-in passes around, and the three interfaces the manager
// works through: the REST client, the token storage and the event logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace orvane::gui::auth {

enum AuthState : int {
  AuthStateUnauthenticated = 0,
  AuthStateAuthenticating = 1,
  AuthStateAuthenticated = 2,
  AuthStateExpired = 3,
  AuthStatePasswordChangeRequired = 4,
  AuthStateOffline = 5,
};

std::string_view ToString(AuthState s);

// A lifetime in seconds from a reply, held to [0, kMaxTokenLifetime]: a
// negative or absurd value must not wrap the expiry round.
inline constexpr std::chrono::seconds kMaxTokenLifetime = std::chrono::hours(24);
std::chrono::seconds ClampLifetime(std::int64_t seconds);

struct UserInfo {
  std::string UserID;
  std::string Email;
  bool EmailVerified = false;
};

struct LoginResult {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  UserInfo User;
};

struct RefreshResult {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
};

struct ValidateResult {
  bool Valid = false;
  UserInfo User;
};

// The signed-in user. JSON keys, where one is written: "access_token",
// "refresh_token", "expires_at", "user_id", "email", "email_verified".
struct Session {
  std::string AccessToken;
  std::string RefreshToken;  // a refresh never replaces it
  base::SystemTime ExpiresAt{};
  std::string UserID;
  std::string Email;
  bool EmailVerified = false;

  bool IsValid(base::SystemTime now) const { return !AccessToken.empty() && now < ExpiresAt; }
  // Less than d left; an expired session is always expiring soon.
  bool IsExpiringSoon(std::chrono::nanoseconds d, base::SystemTime now) const { return ExpiresAt - now < d; }
};

// The stored form of a session (JSON keys "access_token", "refresh_token",
// "expires_at", "user_id", "email"). The e-mail-verified flag is not stored.
struct StoredTokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresAt = 0;  // Unix seconds
  std::string UserID;
  std::string Email;

  static StoredTokens FromSession(const Session& s);
  Session ToSession() const;
};

class AuthClientInterface {
 public:
  virtual ~AuthClientInterface() = default;
  virtual base::Status ChangePassword(const base::Context& ctx, const std::string& access_token,
                                      const std::string& current_password, const std::string& new_password) = 0;
  virtual base::Result<LoginResult> Login(const base::Context& ctx, const std::string& email,
                                          const std::string& password) = 0;
  virtual base::Status Logout(const base::Context& ctx, const std::string& access_token) = 0;
  virtual base::Result<RefreshResult> RefreshToken(const base::Context& ctx, const std::string& refresh_token) = 0;
  virtual base::Result<ValidateResult> ValidateToken(const base::Context& ctx, const std::string& access_token) = 0;
};

// Implementations are called from several threads.
class TokenStorageInterface {
 public:
  virtual ~TokenStorageInterface() = default;
  virtual base::Status ClearTokens() = 0;
  // Nothing stored is no error: an empty optional.
  virtual base::Result<std::optional<StoredTokens>> LoadTokens() = 0;
  virtual base::Status SaveTokens(const StoredTokens& tokens) = 0;
};

// Sign-in events. They carry e-mail addresses, user identifiers and codes,
// never a password or a token.
class AuthEventLogger {
 public:
  virtual ~AuthEventLogger() = default;
  virtual void LogLoginAttempt(const std::string& email) = 0;
  virtual void LogLoginFailure(const std::string& email, const std::string& code) = 0;
  virtual void LogLoginSuccess(const std::string& user_id, const std::string& email) = 0;
  virtual void LogLogout(const std::string& user_id) = 0;
  virtual void LogPasswordChange(const std::string& user_id, bool success) = 0;
  virtual void LogTokenRefresh(const std::string& user_id, bool success) = 0;
};

class NoOpAuthLogger final : public AuthEventLogger {
 public:
  void LogLoginAttempt(const std::string&) override {}
  void LogLoginFailure(const std::string&, const std::string&) override {}
  void LogLoginSuccess(const std::string&, const std::string&) override {}
  void LogLogout(const std::string&) override {}
  void LogPasswordChange(const std::string&, bool) override {}
  void LogTokenRefresh(const std::string&, bool) override {}
};

}  // namespace orvane::gui::auth

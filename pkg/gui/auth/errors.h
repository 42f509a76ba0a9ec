// Sign-in errors. An AuthError carries a code, the message the screens show
// as it stands, a suggested action and the underlying cause. As a base::Error
// its text is the message alone and its cause is the underlying error, so
// base::Is sees through it to a sentinel and As<AuthError>() finds the codes.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace orvane::gui::auth {

inline constexpr const char* kCodeNetworkError = "NETWORK_ERROR";
inline constexpr const char* kCodeServerError = "SERVER_ERROR";
inline constexpr const char* kCodeTokenRefreshFailed = "TOKEN_REFRESH_FAILED";
inline constexpr const char* kCodeSessionExpired = "SESSION_EXPIRED";
inline constexpr const char* kCodeInvalidCredentials = "INVALID_CREDENTIALS";
inline constexpr const char* kCodePasswordExpired = "PASSWORD_EXPIRED";
inline constexpr const char* kCodeWeakPassword = "WEAK_PASSWORD";
inline constexpr const char* kCodePasswordReused = "PASSWORD_REUSED";

struct AuthError {
  std::string Code;
  std::string Message;
  std::string Action;
  std::optional<base::Error> Underlying;

  // The message alone.
  const std::string& Error() const { return Message; }
  const base::Error* Unwrap() const { return Underlying ? &*Underlying : nullptr; }
};

// Process-wide sentinels; compare with base::Is.
const base::Error& ErrInvalidCredentials();  // "invalid email or password"
const base::Error& ErrPasswordExpired();     // "password expired"
const base::Error& ErrSessionExpired();      // "session expired"
const base::Error& ErrWeakPassword();        // "password does not meet requirements"
const base::Error& ErrPasswordReused();      // "cannot reuse recent password"
const base::Error& ErrTokenRefreshFailed();  // "token refresh failed"
const base::Error& ErrNotAuthenticated();    // "not authenticated"

base::Error NewAuthError(std::string code, std::string message, std::string action,
                         std::optional<base::Error> underlying);

base::Error NetworkError(const base::Error& cause);
base::Error ServerError(const base::Error& cause);
// A server that connected and did not finish its answer (SERVER_ERROR).
base::Error IncompleteReplyError(const base::Error& cause);
base::Error TokenRefreshError(std::optional<base::Error> cause);
base::Error SessionExpiredError();
base::Error InvalidCredentialsError();
base::Error PasswordExpiredError();
base::Error WeakPasswordError();
base::Error PasswordReusedError();

// The sign-in error in e's chain, or nullptr.
inline const AuthError* AsAuthError(const base::Error& e) { return e.As<AuthError>(); }

}  // namespace orvane::gui::auth

/*
 * Builds the sign-in errors. Each sentinel is a function-local static, so it is made on the first
 * call and the same object is returned every time after. Each constructor passes a fixed code, a
 * screen message and an action to NewAuthError. That call makes a base::Error whose text is the
 * message and whose cause is the underlying error when one is given, and attaches the AuthError as
 * detail for AsAuthError to find. The fixed-kind constructors pass their own sentinel as the
 * cause. NetworkError, ServerError and IncompleteReplyError pass on the caller's cause instead.
 */
#include "pkg/gui/auth/errors.h"

namespace orvane::gui::auth {

const base::Error& ErrInvalidCredentials() {
  // The language makes the first construction happen once even when the first calls overlap across
  // threads, and the reference stays valid for the whole process.
  static const base::Error e("invalid email or password");
  return e;
}
const base::Error& ErrPasswordExpired() {
  static const base::Error e("password expired");
  return e;
}
const base::Error& ErrSessionExpired() {
  static const base::Error e("session expired");
  return e;
}
const base::Error& ErrWeakPassword() {
  static const base::Error e("password does not meet requirements");
  return e;
}
const base::Error& ErrPasswordReused() {
  static const base::Error e("cannot reuse recent password");
  return e;
}
const base::Error& ErrTokenRefreshFailed() {
  static const base::Error e("token refresh failed");
  return e;
}
const base::Error& ErrNotAuthenticated() {
  static const base::Error e("not authenticated");
  return e;
}

base::Error NewAuthError(std::string code, std::string message, std::string action,
                         std::optional<base::Error> underlying) {
  AuthError detail{std::move(code), std::move(message), std::move(action), std::move(underlying)};
  // With no underlying error the result has no cause at all. For example,
  // NewAuthError("ACCOUNT_LOCKED", "Locked.", ..., std::nullopt) gives cause() == nullptr.
  base::Error e = detail.Underlying ? base::Error::WithCause(detail.Message, *detail.Underlying) : base::Error(detail.Message);
  // detail is read on the line above before it is moved here. Swapping the two lines would build
  // the error from moved-from strings.
  return e.WithDetail(std::move(detail));
}

base::Error NetworkError(const base::Error& cause) {
  return NewAuthError(kCodeNetworkError, "Unable to connect to the server. Please check your network connection.", "retry",
                      cause);
}

base::Error ServerError(const base::Error& cause) {
  return NewAuthError(kCodeServerError, "The server is currently unavailable. Please try again later.", "retry", cause);
}

base::Error IncompleteReplyError(const base::Error& cause) {
  // This shares SERVER_ERROR and "retry" with ServerError, so code that switches on Code treats
  // both alike. Only the message differs.
  return NewAuthError(kCodeServerError, "The server did not finish its answer. Please try again later.", "retry", cause);
}

base::Error TokenRefreshError(std::optional<base::Error> cause) {
  // The cause is optional here. A std::nullopt cause leaves the error with no cause, so base::Is
  // then matches no sentinel through it.
  return NewAuthError(kCodeTokenRefreshFailed, "Your session could not be refreshed. Please log in again.", "login",
                      std::move(cause));
}

base::Error SessionExpiredError() {
  // The sentinel as cause lets base::Is(err, ErrSessionExpired()) hold while the text stays the
  // screen message.
  return NewAuthError(kCodeSessionExpired, "Your session has expired. Please log in again.", "login", ErrSessionExpired());
}

base::Error InvalidCredentialsError() {
  return NewAuthError(kCodeInvalidCredentials, "Invalid email or password. Please try again.", "retry",
                      ErrInvalidCredentials());
}

base::Error PasswordExpiredError() {
  return NewAuthError(kCodePasswordExpired, "Your password has expired. Please set a new password.", "change_password",
                      ErrPasswordExpired());
}

base::Error WeakPasswordError() {
  return NewAuthError(kCodeWeakPassword,
                      "Password must be at least 12 characters with uppercase, lowercase, numbers, and special characters.",
                      "fix_input", ErrWeakPassword());
}

base::Error PasswordReusedError() {
  return NewAuthError(kCodePasswordReused, "Cannot reuse recent passwords. Please choose a different password.", "fix_input",
                      ErrPasswordReused());
}

}  // namespace orvane::gui::auth

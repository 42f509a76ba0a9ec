/*
 * Pure checks and messages of the login screen and the password-change dialog, kept apart from
 * their widgets. Each validator tests its fields in a fixed order and returns only the first
 * failure's text, or nothing when all pass. The two failure describers pass a sign-in error's own
 * message through and fall back to a fixed text for any other error.
 */
#include "pkg/gui/login/login_form.h"

#include "pkg/gui/auth/errors.h"

namespace orvane::gui {

std::optional<std::string> ValidateLoginForm(const std::string& email, const std::string& password) {
  if (email.empty()) return "Please enter your email address";
  if (password.empty()) return "Please enter your password";
  return std::nullopt;
}

std::optional<std::string> ValidatePasswordChange(const std::string& current, const std::string& next,
                                                  const std::string& confirm) {
  if (current.empty()) return "Please enter your current password";
  if (next.empty()) return "Please enter a new password";
  // The match is checked before the length, so a short pair that also differs reports the
  // mismatch.
  if (next != confirm) return "Passwords do not match";
  // The size is in bytes: "elevenchars" fails, and six two-byte letters pass.
  if (next.size() < kMinPasswordBytes) return "Password must be at least 12 characters";
  return std::nullopt;
}

LoginFailure DescribeLoginFailure(const base::Error& e) {
  // The sign-in error is found even through a wrapping, and only its expired-password code sets
  // the flag.
  if (const auth::AuthError* ae = auth::AsAuthError(e))
    return {ae->Message, ae->Code == auth::kCodePasswordExpired};
  return {"An error occurred. Please try again.", false};
}

std::string PasswordChangeFailureMessage(const base::Error& e) {
  if (const auth::AuthError* ae = auth::AsAuthError(e)) return ae->Message;
  return "Failed to change password. Please try again.";
}

}  // namespace orvane::gui

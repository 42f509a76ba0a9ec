/*
 * Checks the pure login-form helpers directly. The cases cover the order in which the validators
 * report, that fields are taken untrimmed, that the password length counts UTF-8 bytes, and that
 * only sign-in errors show their own messages.
 */
#include "pkg/gui/login/login_form.h"

#include <gtest/gtest.h>

#include "pkg/gui/auth/errors.h"

namespace orvane::gui {
namespace {

TEST(LoginFormTest, LoginFieldsAreCheckedAsTyped) {
  EXPECT_EQ(ValidateLoginForm("", ""), "Please enter your email address");
  EXPECT_EQ(ValidateLoginForm("", "secret"), "Please enter your email address");
  EXPECT_EQ(ValidateLoginForm("a@example.com", ""), "Please enter your password");
  // Blanks are text like any other.
  EXPECT_EQ(ValidateLoginForm(" ", " "), std::nullopt);
}

TEST(LoginFormTest, PasswordChangeChecksInOrder) {
  struct Case {
    const char* current;
    const char* next;
    const char* confirm;
    std::optional<std::string> message;
  };
  // Each row fails one check, in the order the validator runs them. An earlier failure hides later
  // ones: in the first row the mismatched confirm is never reached.
  const Case cases[] = {
      {"", "", "x", "Please enter your current password"},
      {"old", "", "", "Please enter a new password"},
      {"old", "short", "other", "Passwords do not match"},
      {"old", "elevenchars", "elevenchars", "Password must be at least 12 characters"},
      {"old", "twelve chars", "twelve chars", std::nullopt},
      // Six two-byte letters are twelve bytes.
      {"old", "éééééé", "éééééé", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidatePasswordChange(c.current, c.next, c.confirm), c.message) << c.next;
}

TEST(LoginFormTest, FailuresShowOnlyTheSignInMessage) {
  // The raw dial text never reaches the user; only the sign-in error's own message does.
  base::Error network = auth::NetworkError(base::Error("dial tcp 127.0.0.1:1: connect: connection refused"));
  LoginFailure f = DescribeLoginFailure(network);
  EXPECT_EQ(f.message, "Unable to connect to the server. Please check your network connection.");
  EXPECT_FALSE(f.password_expired);

  // The expired-password error is still found through the wrap, and its code sets the flag.
  f = DescribeLoginFailure(base::Wrapf(auth::PasswordExpiredError(), "login"));
  EXPECT_EQ(f.message, "Your password has expired. Please set a new password.");
  EXPECT_TRUE(f.password_expired);

  f = DescribeLoginFailure(base::Error("something internal"));
  EXPECT_EQ(f.message, "An error occurred. Please try again.");

  EXPECT_EQ(PasswordChangeFailureMessage(auth::WeakPasswordError()),
            "Password must be at least 12 characters with uppercase, lowercase, numbers, and special characters.");
  // A not-authenticated error is not taken as one with a message to show, so the fixed text
  // appears.
  EXPECT_EQ(PasswordChangeFailureMessage(auth::ErrNotAuthenticated()), "Failed to change password. Please try again.");
}

}  // namespace
}  // namespace orvane::gui

// The checks and messages of the login screen and the password-change
// dialog, apart from their widgets.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace orvane::gui {

// The first missing field's message, or none. The texts are checked as
// typed: no trimming.
std::optional<std::string> ValidateLoginForm(const std::string& email, const std::string& password);

// The first failed check of the password-change dialog, or none. The length
// counts bytes.
inline constexpr std::size_t kMinPasswordBytes = 12;
std::optional<std::string> ValidatePasswordChange(const std::string& current, const std::string& next,
                                                  const std::string& confirm);

// What a failed password login shows: a sign-in error's message (and, for an
// expired password, the required password-change dialog), else a fixed text.
struct LoginFailure {
  std::string message;
  bool password_expired = false;
};
LoginFailure DescribeLoginFailure(const base::Error& e);

// What a failed password change shows.
std::string PasswordChangeFailureMessage(const base::Error& e);

}  // namespace orvane::gui

// How the window signs in: the options of the login screen and the start-up
// check that GUIOptions carries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pkg/gui/auth/cognito.h"
#include "pkg/platform/browser/browser.h"

namespace orvane::gui {

// How the window signs in; the defaults are the product's.
struct SignInOptions {
  // Empty: the toolkit's open-URL call.
  std::shared_ptr<platform::browser::Browser> browser;
  // Empty: DefaultCognitoConfig, read from the environment at each use.
  std::function<auth::CognitoConfig()> cognito_config;
  std::chrono::milliseconds restore_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds login_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds sso_timeout{std::chrono::minutes(5)};
};

}  // namespace orvane::gui

// Sign-in in the window: the process-wide sign-in manager, the start-up
// restore of a stored session, the switch between the login screen and the
// tabbed main screen, the password-change dialog and logout. It is given the
// window's services, never the application object.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/gui/auth/cognito.h"
#include "pkg/gui/common/sign_in_options.h"
#include "pkg/gui/common/view_services.h"
#include "pkg/platform/browser/browser.h"

class QWidget;

namespace orvane::gui::auth {
class AuthManager;
class TokenStorageInterface;
}  // namespace orvane::gui::auth

namespace orvane::gui {

class MainScreenRequests;

// What sign-in changes in the window and where it keeps the tokens.
struct SignInWindow {
  // Makes a widget the window's content (the login screen).
  std::function<void(QWidget*)> setContent;
  // Asked for the tabbed main screen once signed in.
  MainScreenRequests& mainScreen;
  // The token storage of the window's configuration file, made with the
  // process-wide manager.
  std::function<std::shared_ptr<auth::TokenStorageInterface>()> tokenStorage;
};

class LoginController {
 public:
  // `manager`: the sign-in manager to use (empty: the process-wide one, made
  // on first use).
  LoginController(ViewServices services, TaskServices tasks, SignInWindow window, SignInOptions options,
                  std::shared_ptr<auth::AuthManager> manager);
  LoginController(const LoginController&) = delete;
  LoginController& operator=(const LoginController&) = delete;

  std::shared_ptr<auth::AuthManager> initAuth();
  void checkAuthOnStartup();
  void showLoginScreen();
  void showMainScreen();
  void logout();
  void showPasswordChangeDialog(bool required);
  std::string GetCurrentUser();
  bool IsAuthenticated();
  bool IsOfflineMode();
  // The single sign-on settings and the browser sign-in opens.
  auth::CognitoConfig cognitoConfig() const;
  platform::browser::Browser& browser();
  // The limits of the login waits.
  const SignInOptions& options() const { return options_; }
  // The login waits run on these tasks; their outcomes come back on the UI
  // thread.
  const TaskServices& tasks() const { return tasks_; }

 private:
  // The password-change dialog with a message from its last try.
  void showPasswordChangeDialog(bool required, const std::string& message);

  ViewServices services_;
  TaskServices tasks_;
  SignInWindow window_;
  SignInOptions options_;
  std::shared_ptr<auth::AuthManager> manager_;
  std::shared_ptr<platform::browser::Browser> browser_;
};

// Forgets the process-wide sign-in manager (tests only: each test window
// makes its own).
void ResetAuthManagerForTesting();

}  // namespace orvane::gui

/*
 * Drives the window's sign-in flow: at startup it picks the login screen or the main screen,
 * builds the login screen with callbacks into this controller, logs out and runs the
 * password-change dialog. The AuthManager comes from the constructor, or else is created once per
 * process and shared by controllers given none; every method reaches it through initAuth. The
 * single sign-on browser is likewise injected, or else a desktop URL opener is made on first use.
 * Each network call runs under a fixed or configured timeout.
 */
#include "pkg/gui/login/login_controller.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "pkg/gui/auth/client.h"
#include "pkg/gui/auth/manager.h"
#include "pkg/gui/common/main_screen.h"
#include "pkg/gui/common/theme.h"
#include "pkg/gui/common/ui.h"
#include "pkg/gui/login/login_form.h"
#include "pkg/gui/login/login_screen.h"

namespace orvane::gui {

namespace {

constexpr std::chrono::seconds kLogoutTimeout{10};
constexpr std::chrono::seconds kChangePasswordTimeout{30};

// Set and read on the UI thread only.
std::shared_ptr<auth::AuthManager>& processAuthManager() {
  // Created lazily by initAuth; ResetAuthManagerForTesting clears it so the next call builds a
  // fresh one.
  static std::shared_ptr<auth::AuthManager> manager;
  return manager;
}

// The toolkit's open-URL call behind the browser interface.
class DesktopBrowser final : public platform::browser::Browser {
 public:
  base::Status Open(std::string_view url) override {
    // The URL is parsed strictly, and a false return from the opener becomes an error status.
    if (!QDesktopServices::openUrl(QUrl(Q(url), QUrl::StrictMode))) {
      return base::Err("no application could open the sign-in page");
    }
    return {};
  }
};

QLineEdit* PasswordEntry(const char* placeholder) {
  auto* e = new QLineEdit();
  e->setPlaceholderText(QString::fromUtf8(placeholder));
  e->setEchoMode(QLineEdit::Password);
  return e;
}

}  // namespace

LoginController::LoginController(ViewServices services, TaskServices tasks, SignInWindow window,
                                 SignInOptions options, std::shared_ptr<auth::AuthManager> manager)
    : services_(services),
      tasks_(std::move(tasks)),
      window_(std::move(window)),
      options_(std::move(options)),
      manager_(std::move(manager)) {}

std::shared_ptr<auth::AuthManager> LoginController::initAuth() {
  // An injected manager takes precedence, and the process-wide one is then neither created nor
  // used.
  if (manager_) return manager_;
  auto& manager = processAuthManager();
  if (!manager) {
    manager = auth::NewAuthManager(auth::NewClient(auth::GetAPIURL()), std::make_shared<auth::SessionManager>(),
                                   window_.tokenStorage(), std::make_shared<auth::NoOpAuthLogger>());
  }
  return manager;
}

void ResetAuthManagerForTesting() { processAuthManager().reset(); }

auth::CognitoConfig LoginController::cognitoConfig() const {
  const auto& make = options_.cognito_config;
  // The configured factory is called on every use; without one the defaults apply.
  return make ? make() : auth::DefaultCognitoConfig();
}

platform::browser::Browser& LoginController::browser() {
  if (!browser_) browser_ = options_.browser ? options_.browser : std::make_shared<DesktopBrowser>();
  return *browser_;
}

void LoginController::checkAuthOnStartup() {
  auto manager = initAuth();
  // Restoring is bounded by restore_timeout, and any failure, including a timeout, leads to the
  // login screen.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), options_.restore_timeout);
  base::Status st = manager->RestoreSession(ctx);
  cancel();
  if (!st) {
    showLoginScreen();
    return;
  }
  showMainScreen();
}

void LoginController::showMainScreen() {
  emit window_.mainScreen.setupTabbedUI();
  auto manager = initAuth();
  // The refresh loop starts only when authenticated, so an offline session gets the main screen
  // without it.
  if (manager->GetState() == auth::AuthStateAuthenticated) manager->StartTokenRefreshLoop();
}

void LoginController::showLoginScreen() {
  // Each callback captures this controller, so the login screen reaches back into it to open the
  // browser, fetch settings, switch screens or ask for a password change.
  LoginScreenServices services{
      .work = tasks_,
      .loginLimit = options_.login_timeout,
      .ssoLimit = options_.sso_timeout,
      .ssoSettings = [this] { return cognitoConfig(); },
      .openInBrowser = [this](std::string_view url) { return browser().Open(url); },
      .signedIn = [this] { showMainScreen(); },
      .changePassword = [this](bool required) { showPasswordChangeDialog(required); },
  };
  auto screen = NewLoginScreen(std::move(services), initAuth());
  window_.setContent(screen->CreateContent());
}

void LoginController::logout() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLogoutTimeout);
  // A failed logout is only logged; the login screen is shown either way.
  if (auto st = initAuth()->Logout(ctx); !st) services_.logger.Error("Logout error: " + st.error().message());
  cancel();
  showLoginScreen();
}

void LoginController::showPasswordChangeDialog(bool required) { showPasswordChangeDialog(required, ""); }

std::string LoginController::GetCurrentUser() {
  auto manager = initAuth();
  // Offline mode shows a fixed label; otherwise the session's email is shown, or an empty string
  // when there is no session.
  if (manager->GetState() == auth::AuthStateOffline) return "Offline Mode";
  if (auto s = manager->GetSession()) return s->Email;
  return "";
}

bool LoginController::IsAuthenticated() {
  auth::AuthState s = initAuth()->GetState();
  // Offline counts as authenticated here, while IsOfflineMode tells the two apart.
  return s == auth::AuthStateAuthenticated || s == auth::AuthStateOffline;
}

bool LoginController::IsOfflineMode() { return initAuth()->IsOffline(); }

void LoginController::showPasswordChangeDialog(bool required, const std::string& message) {
  auto* content = new QWidget();
  content->setObjectName("passwordChange");
  QLineEdit* current = PasswordEntry("Current password");
  current->setObjectName("currentPassword");
  QLineEdit* next = PasswordEntry("New password (12+ chars, mixed case, numbers, symbols)");
  next->setObjectName("newPassword");
  QLineEdit* confirm = PasswordEntry("Confirm new password");
  confirm->setObjectName("confirmPassword");
  auto errorText = NewStringBinding(message);
  QLabel* errorLine = NewBoundLabel(errorText, Emphasis::Danger, {.wrap = true});
  errorLine->setObjectName("passwordError");

  auto* v = new QVBoxLayout(content);
  v->addWidget(NewLabel("Current Password"));
  v->addWidget(current);
  v->addWidget(NewLabel("New Password"));
  v->addWidget(next);
  v->addWidget(NewLabel("Confirm New Password"));
  v->addWidget(confirm);
  v->addSpacing(static_cast<int>(customDarkTheme().Size("padding")));
  v->addWidget(errorLine);

  // If a field was destroyed before the callback runs, its value reads as empty.
  QPointer<QLineEdit> cur(current), nxt(next), conf(confirm);
  const char* title = required ? "Password Expired - Change Required" : "Change Password";
  services_.dialogs.ShowCustom(
      title, "Change Password", "Cancel", content,
      [this, required, cur, nxt, conf](bool change) {
        if (!change) {
          // Cancelling a required change signs the user out, since the expired password cannot go
          // on being used.
          if (required) logout();
          return;
        }
        const std::string c = cur ? S(cur->text()) : "", n = nxt ? S(nxt->text()) : "",
                          k = conf ? S(conf->text()) : "";
        std::string failure;
        // The local checks run first; the server is called, with a 30-second limit, only when they
        // pass.
        if (auto check = ValidatePasswordChange(c, n, k)) {
          failure = *check;
        } else {
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kChangePasswordTimeout);
          base::Status st = initAuth()->ChangePassword(ctx, c, n);
          cancel();
          if (st) {
            // On success the dialog is not reopened.
            services_.dialogs.ShowInformation("Success", "Your password has been changed successfully.");
            return;
          }
          failure = PasswordChangeFailureMessage(st.error());
        }
        // Any failure reopens a fresh dialog with the message in its error line; the new entries
        // start empty, so the typed passwords are not carried over.
        showPasswordChangeDialog(required, failure);
      },
      QSize(400, 350));
}

}  // namespace orvane::gui

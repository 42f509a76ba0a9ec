// Sign-in in the window: the process-wide sign-in manager, the start-up
// restore, the switch between the login screen and the main screen, the
// login screen's three choices, the password-change dialog and logout.
#include "pkg/gui/login/login_screen.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>


#include "pkg/gui/auth/client.h"
#include "pkg/gui/auth/manager.h"
#include "pkg/gui/common/config_store.h"
#include "pkg/gui/common/gui.h"
#include "pkg/gui/common/theme.h"
#include "pkg/gui/login/login_form.h"

namespace orvane::gui {

namespace {

constexpr std::chrono::seconds kLogoutTimeout{10};
constexpr std::chrono::seconds kChangePasswordTimeout{30};

// Set and read on the UI thread only.
std::shared_ptr<auth::AuthManager>& processAuthManager() {
  static std::shared_ptr<auth::AuthManager> manager;
  return manager;
}

// The toolkit's open-URL call behind the browser interface.
class DesktopBrowser final : public platform::browser::Browser {
 public:
  base::Status Open(std::string_view url) override {
    if (!QDesktopServices::openUrl(QUrl(Q(url), QUrl::StrictMode))) {
      return base::Err("no application could open the sign-in page");
    }
    return {};
  }
};

// The screen's widgets hold it, so that it lives as long as they do.
class LoginScreenWidget final : public QWidget {
 public:
  explicit LoginScreenWidget(std::shared_ptr<LoginScreen> screen) : screen_(std::move(screen)) {
    setObjectName("loginScreen");
  }

 private:
  std::shared_ptr<LoginScreen> screen_;
};

// An entry bound both ways to a text.
QLineEdit* BoundEntry(const std::shared_ptr<StringBinding>& text, const char* placeholder, bool hidden) {
  auto* e = new QLineEdit(Q(text->Get()));
  e->setPlaceholderText(QString::fromUtf8(placeholder));
  if (hidden) e->setEchoMode(QLineEdit::Password);
  QObject::connect(e, &QLineEdit::textChanged, e, [text](const QString& v) {
    if (text->Get() != S(v)) text->Set(S(v));
  });
  QPointer<QLineEdit> guard(e);
  text->AddListener(e, [guard](const std::string& v) {
    if (guard && S(guard->text()) != v) guard->setText(Q(v));
  });
  return e;
}

QLineEdit* PasswordEntry(const char* placeholder) {
  auto* e = new QLineEdit();
  e->setPlaceholderText(QString::fromUtf8(placeholder));
  e->setEchoMode(QLineEdit::Password);
  return e;
}

QLabel* CentredLabel(const char* text) { return NewLabel(text, Emphasis::Normal, {.centred = true}); }

void ShowPasswordChangeDialog(GUI& gui, bool required, const std::string& message);

}  // namespace

// ---- The width-capped column ----

maxWidthLayout::~maxWidthLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

QSize maxWidthLayout::MinSize() const {
  if (items_.isEmpty()) return {0, 0};
  QSize s = items_.first()->minimumSize();
  s.setWidth(std::min(s.width(), static_cast<int>(maxWidth)));
  return s;
}

void maxWidthLayout::Layout(const QRect& available) {
  if (items_.isEmpty()) return;
  const int w = std::min(available.width(), static_cast<int>(maxWidth));
  items_.first()->setGeometry(QRect(available.x() + (available.width() - w) / 2, available.y(), w, available.height()));
}

QSize maxWidthLayout::sizeHint() const {
  if (items_.isEmpty()) return {0, 0};
  // Wide enough for the full column where the window allows it.
  QSize s = items_.first()->sizeHint();
  return {static_cast<int>(maxWidth), s.height()};
}

void maxWidthLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  Layout(r);
}

// ---- The login screen ----

LoginScreen::LoginScreen(GUI& g, std::shared_ptr<auth::AuthManager> manager)
    : gui(g),
      authManager(std::move(manager)),
      email(NewStringBinding()),
      password(NewStringBinding()),
      error(NewStringBinding()) {}

std::shared_ptr<LoginScreen> NewLoginScreen(GUI& gui, std::shared_ptr<auth::AuthManager> authManager) {
  return std::make_shared<LoginScreen>(gui, std::move(authManager));
}

QWidget* LoginScreen::CreateContent() {
  auto self = shared_from_this();
  auto* root = new LoginScreenWidget(self);

  QWidget* logo = NewImageFromFile("pkg/gui/assets/logo.jpg", QSize(200, 60));
  if (logo) {
    logo->setObjectName("logo");
  } else {
    logo = NewLabel("Quillfen", Emphasis::Normal, {.bold = true, .centred = true});
  }

  QLineEdit* emailEntry = BoundEntry(email, "Email address", false);
  emailEntry->setObjectName("email");
  QLineEdit* passwordEntry = BoundEntry(password, "Password", true);
  passwordEntry->setObjectName("password");
  std::weak_ptr<LoginScreen> weak = self;
  QObject::connect(passwordEntry, &QLineEdit::returnPressed, passwordEntry, [weak] {
    if (auto s = weak.lock()) s->handleLogin();
  });

  QLabel* errorLine = NewBoundLabel(error, Emphasis::Danger, {.centred = true, .wrap = true});
  errorLine->setObjectName("loginError");

  auto* bar = new QProgressBar();
  bar->setObjectName("loadingBar");
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->hide();
  loadingBar = bar;

  QPushButton* signIn = NewButton("Sign In", "login", Emphasis::Prominent, [weak] {
    if (auto s = weak.lock()) s->handleLogin();
  });
  loginButton = signIn;

  auto* form = new QVBoxLayout();
  form->addWidget(NewLabel("Email"));
  form->addWidget(emailEntry);
  form->addWidget(NewLabel("Password"));
  form->addWidget(passwordEntry);
  form->addSpacing(static_cast<int>(customDarkTheme().Size("padding")));
  form->addWidget(errorLine);
  form->addWidget(bar);
  form->addWidget(signIn);
  if (gui.cognitoConfig().IsConfigured()) {
    form->addWidget(CentredLabel("or"));
    form->addWidget(NewButton("Sign in with SSO", "computer", Emphasis::Normal, [weak] {
      if (auto s = weak.lock()) s->handleCognitoLogin();
    }));
  }
  form->addWidget(CentredLabel("or"));
  form->addWidget(NewButton("Continue without login", "", Emphasis::Normal, [weak] {
    if (auto s = weak.lock()) s->handleOfflineMode();
  }));

  auto* page = new QWidget();
  auto* pv = new QVBoxLayout(page);
  const int pad = static_cast<int>(customDarkTheme().Size("padding"));
  pv->setContentsMargins(pad, pad, pad, pad);
  pv->addWidget(logo, 0, Qt::AlignHCenter);
  pv->addWidget(CentredLabel("Sign in to continue"));
  pv->addWidget(NewSeparator());
  pv->addLayout(form);

  auto* column = new QWidget();
  auto* capped = new maxWidthLayout(400, column);
  capped->addWidget(page);

  auto* centre = new QVBoxLayout(root);
  centre->addStretch(1);
  centre->addWidget(column, 0, Qt::AlignHCenter);
  centre->addStretch(1);
  return root;
}

void LoginScreen::setLoading(bool loading) {
  isLoading = loading;
  if (loginButton) loginButton->setEnabled(!loading);
  if (loadingBar) loadingBar->setVisible(loading);
}

void LoginScreen::handleLogin() {
  if (isLoading) return;
  const std::string e = email->Get();
  const std::string p = password->Get();
  if (auto message = ValidateLoginForm(e, p)) {
    error->Set(*message);
    return;
  }
  error->Set("");
  setLoading(true);

  auto self = shared_from_this();
  const auto limit = gui.options().sign_in.login_timeout;
  gui.startTask([self, e, p, limit] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    base::Status st = self->authManager->Login(ctx, e, p);
    cancel();
    self->gui.runOnUi([self, st = std::move(st)] {
      self->setLoading(false);
      if (st) {
        self->gui.showMainScreen();
        return;
      }
      LoginFailure f = DescribeLoginFailure(st.error());
      self->error->Set(f.message);
      if (f.password_expired) self->gui.showPasswordChangeDialog(true);
    });
  });
}

void LoginScreen::handleCognitoLogin() {
  if (isLoading) return;
  error->Set("");
  setLoading(true);

  auth::CognitoConfig config = gui.cognitoConfig();
  auto oauth = auth::NewCognitoOAuth(config);
  auto login = auth::NewWebViewLogin(config, oauth);
  auto url = login->StartLogin();
  if (!url) {
    setLoading(false);
    error->Set("Failed to start SSO: " + url.error().message());
    return;
  }
  if (auto st = gui.browser().Open(*url); !st) {
    setLoading(false);
    login->Shutdown();
    error->Set("Failed to open browser: " + st.error().message());
    return;
  }

  auto self = shared_from_this();
  const auto limit = gui.options().sign_in.sso_timeout;
  gui.startTask([self, login, limit] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto result = login->WaitForResult(ctx);
    cancel();
    self->gui.runOnUi([self, result = std::move(result)] {
      self->setLoading(false);
      if (!result) {
        self->error->Set("SSO login failed: " + result.error().message());
        return;
      }
      if (auto st = self->authManager->LoginWithTokens(*result); !st) {
        self->error->Set("Failed to establish session: " + st.error().message());
        return;
      }
      self->gui.showMainScreen();
    });
  });
}

void LoginScreen::handleOfflineMode() {
  authManager->EnterOfflineMode();
  gui.showMainScreen();
}

// ---- The window's side ----

std::shared_ptr<auth::AuthManager> GUI::initAuth() {
  if (options().auth_manager) return options().auth_manager;
  auto& manager = processAuthManager();
  if (!manager) {
    manager = auth::NewAuthManager(auth::NewClient(auth::GetAPIURL()), std::make_shared<auth::SessionManager>(),
                                   NewGUITokenStorage(*this), std::make_shared<auth::NoOpAuthLogger>());
  }
  return manager;
}

void ResetAuthManagerForTesting() { processAuthManager().reset(); }

auth::CognitoConfig GUI::cognitoConfig() const {
  const auto& make = options_.sign_in.cognito_config;
  return make ? make() : auth::DefaultCognitoConfig();
}

platform::browser::Browser& GUI::browser() {
  if (!browser_) browser_ = options_.sign_in.browser ? options_.sign_in.browser : std::make_shared<DesktopBrowser>();
  return *browser_;
}

void GUI::checkAuthOnStartup() {
  auto manager = initAuth();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), options().sign_in.restore_timeout);
  base::Status st = manager->RestoreSession(ctx);
  cancel();
  if (!st) {
    showLoginScreen();
    return;
  }
  showMainScreen();
}

void GUI::showMainScreen() {
  emit mainScreen().setupTabbedUI();
  auto manager = initAuth();
  if (manager->GetState() == auth::AuthStateAuthenticated) manager->StartTokenRefreshLoop();
}

void GUI::showLoginScreen() {
  auto screen = NewLoginScreen(*this, initAuth());
  setContent(screen->CreateContent());
}

void GUI::logout() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLogoutTimeout);
  if (auto st = initAuth()->Logout(ctx); !st) logger.Error("Logout error: " + st.error().message());
  cancel();
  showLoginScreen();
}

void GUI::showPasswordChangeDialog(bool required) { ShowPasswordChangeDialog(*this, required, ""); }

std::string GUI::GetCurrentUser() {
  auto manager = initAuth();
  if (manager->GetState() == auth::AuthStateOffline) return "Offline Mode";
  if (auto s = manager->GetSession()) return s->Email;
  return "";
}

bool GUI::IsAuthenticated() {
  auth::AuthState s = initAuth()->GetState();
  return s == auth::AuthStateAuthenticated || s == auth::AuthStateOffline;
}

bool GUI::IsOfflineMode() { return initAuth()->IsOffline(); }

namespace {

void ShowPasswordChangeDialog(GUI& gui, bool required, const std::string& message) {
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

  QPointer<QLineEdit> cur(current), nxt(next), conf(confirm);
  const char* title = required ? "Password Expired - Change Required" : "Change Password";
  gui.dialogs().ShowCustom(
      title, "Change Password", "Cancel", content,
      [&gui, required, cur, nxt, conf](bool change) {
        if (!change) {
          if (required) gui.logout();
          return;
        }
        const std::string c = cur ? S(cur->text()) : "", n = nxt ? S(nxt->text()) : "",
                          k = conf ? S(conf->text()) : "";
        std::string failure;
        if (auto check = ValidatePasswordChange(c, n, k)) {
          failure = *check;
        } else {
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kChangePasswordTimeout);
          base::Status st = gui.initAuth()->ChangePassword(ctx, c, n);
          cancel();
          if (st) {
            gui.dialogs().ShowInformation("Success", "Your password has been changed successfully.");
            return;
          }
          failure = PasswordChangeFailureMessage(st.error());
        }
        ShowPasswordChangeDialog(gui, required, failure);
      },
      QSize(400, 350));
}

}  // namespace

}  // namespace orvane::gui

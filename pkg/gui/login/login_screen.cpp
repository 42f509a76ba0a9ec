// The login screen's widgets and its three choices.
#include "pkg/gui/login/login_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>


#include "pkg/gui/auth/manager.h"
#include "pkg/gui/common/theme.h"
#include "pkg/gui/common/ui.h"
#include "pkg/gui/login/login_form.h"

namespace orvane::gui {

namespace {

// The screen's widgets hold it, so that it lives as long as they do.
class LoginScreenWidget final : public QWidget {
 public:
  explicit LoginScreenWidget(std::shared_ptr<LoginScreen> screen) : screen_(std::move(screen)) {
    // Tests find the login screen by this object name.
    setObjectName("loginScreen");
  }

 private:
  // The handlers built in CreateContent capture only weak pointers. This strong pointer is what
  // keeps them able to lock while the widgets exist.
  std::shared_ptr<LoginScreen> screen_;
};

// An entry bound both ways to a text.
QLineEdit* BoundEntry(const std::shared_ptr<StringBinding>& text, const char* placeholder, bool hidden) {
  auto* e = new QLineEdit(Q(text->Get()));
  e->setPlaceholderText(QString::fromUtf8(placeholder));
  if (hidden) e->setEchoMode(QLineEdit::Password);
  // Both sides compare before setting, which stops the echo: a change from the entry sets the
  // binding, and the binding's listener then sees equal text and does nothing.
  QObject::connect(e, &QLineEdit::textChanged, e, [text](const QString& v) {
    if (text->Get() != S(v)) text->Set(S(v));
  });
  // The QPointer lets the listener skip an entry that has already been deleted while the binding
  // lives on.
  QPointer<QLineEdit> guard(e);
  text->AddListener(e, [guard](const std::string& v) {
    if (guard && S(guard->text()) != v) guard->setText(Q(v));
  });
  return e;
}

QLabel* CentredLabel(const char* text) { return NewLabel(text, Emphasis::Normal, {.centred = true}); }

}  // namespace

// ---- The width-capped column ----

maxWidthLayout::~maxWidthLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

// This is the first item's minimum with its width capped. For example, a 500x30 minimum under a
// 400 cap gives 400x30.
QSize maxWidthLayout::MinSize() const {
  if (items_.isEmpty()) return {0, 0};
  QSize s = items_.first()->minimumSize();
  s.setWidth(std::min(s.width(), static_cast<int>(maxWidth)));
  return s;
}

void maxWidthLayout::Layout(const QRect& available) {
  if (items_.isEmpty()) return;
  // The capped width is centred in the available rect. At 1000 wide with a 400 cap, x is 300 and
  // the width is 400. A rect narrower than the cap is filled exactly.
  const int w = std::min(available.width(), static_cast<int>(maxWidth));
  items_.first()->setGeometry(QRect(available.x() + (available.width() - w) / 2, available.y(), w, available.height()));
}

QSize maxWidthLayout::sizeHint() const {
  if (items_.isEmpty()) return {0, 0};
  // Wide enough for the full column where the window allows it.
  QSize s = items_.first()->sizeHint();
  // The hint asks for the full cap width whatever the item's own hint width is.
  return {static_cast<int>(maxWidth), s.height()};
}

void maxWidthLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  Layout(r);
}

// ---- The login screen ----

LoginScreen::LoginScreen(LoginScreenServices s, std::shared_ptr<auth::AuthManager> manager)
    : services(std::move(s)),
      authManager(std::move(manager)),
      email(NewStringBinding()),
      password(NewStringBinding()),
      error(NewStringBinding()) {}

std::shared_ptr<LoginScreen> NewLoginScreen(LoginScreenServices services,
                                            std::shared_ptr<auth::AuthManager> authManager) {
  return std::make_shared<LoginScreen>(std::move(services), std::move(authManager));
}

QWidget* LoginScreen::CreateContent() {
  // shared_from_this needs the screen to be owned by a shared_ptr already, as NewLoginScreen makes
  // it. Otherwise it throws.
  auto self = shared_from_this();
  auto* root = new LoginScreenWidget(self);

  // A null result means the image did not load, and a bold text label takes the logo's place.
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
  // The handlers lock this weak pointer. If one fires after the screen is gone, it does nothing.
  std::weak_ptr<LoginScreen> weak = self;
  QObject::connect(passwordEntry, &QLineEdit::returnPressed, passwordEntry, [weak] {
    if (auto s = weak.lock()) s->handleLogin();
  });

  QLabel* errorLine = NewBoundLabel(error, Emphasis::Danger, {.centred = true, .wrap = true});
  errorLine->setObjectName("loginError");

  auto* bar = new QProgressBar();
  bar->setObjectName("loadingBar");
  // A 0..0 range turns the bar into an indeterminate busy indicator.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->hide();
  // The button and bar are held as QPointer members, so setLoading can still run after the widgets
  // are deleted.
  loadingBar = bar;

  QPushButton* signInButton = NewButton("Sign In", "login", Emphasis::Prominent, [weak] {
    if (auto s = weak.lock()) s->handleLogin();
  });
  loginButton = signInButton;

  auto* form = new QVBoxLayout();
  form->addWidget(NewLabel("Email"));
  form->addWidget(emailEntry);
  form->addWidget(NewLabel("Password"));
  form->addWidget(passwordEntry);
  form->addSpacing(static_cast<int>(customDarkTheme().Size("padding")));
  form->addWidget(errorLine);
  form->addWidget(bar);
  form->addWidget(signInButton);
  // The settings are read when the screen is built. The SSO button and its extra "or" appear only
  // when the settings are configured.
  if (services.ssoSettings().IsConfigured()) {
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

// The flag, the button and the bar change together. The null checks cover widgets that are gone or
// not yet built.
void LoginScreen::setLoading(bool loading) {
  isLoading = loading;
  if (loginButton) loginButton->setEnabled(!loading);
  if (loadingBar) loadingBar->setVisible(loading);
}

void LoginScreen::handleLogin() {
  // A second login is refused while one is pending.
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
  // The task holds self strongly, so the screen outlives a closed window until the outcome has
  // been handled.
  const auto limit = services.loginLimit;
  services.work.start([self, e, p, limit] {
    // The wait is bounded by loginLimit, and cancel releases the timeout once Login returns.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    base::Status st = self->authManager->Login(ctx, e, p);
    cancel();
    // The outcome touches widgets and bindings, so it is applied on the UI thread.
    self->services.work.onUi([self, st = std::move(st)] {
      self->setLoading(false);
      if (st) {
        self->services.signedIn();
        return;
      }
      LoginFailure f = DescribeLoginFailure(st.error());
      self->error->Set(f.message);
      // An expired password shows its message and also opens the required password-change dialog.
      if (f.password_expired) self->services.changePassword(true);
    });
  });
}

void LoginScreen::handleCognitoLogin() {
  if (isLoading) return;
  error->Set("");
  setLoading(true);

  auth::CognitoConfig config = services.ssoSettings();
  auto oauth = auth::NewCognitoOAuth(config);
  auto login = auth::NewWebViewLogin(config, oauth);
  // A failed start, such as a callback port already in use, ends the try before any browser opens.
  auto url = login->StartLogin();
  if (!url) {
    setLoading(false);
    error->Set("Failed to start SSO: " + url.error().message());
    return;
  }
  if (auto st = services.openInBrowser(*url); !st) {
    setLoading(false);
    // The started login is shut down when the browser cannot be opened.
    login->Shutdown();
    error->Set("Failed to open browser: " + st.error().message());
    return;
  }

  auto self = shared_from_this();
  const auto limit = services.ssoLimit;
  services.work.start([self, login, limit] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    // The wait for the callback is bounded by ssoLimit. On timeout, the error is the context's
    // deadline error.
    auto result = login->WaitForResult(ctx);
    cancel();
    self->services.work.onUi([self, result = std::move(result)] {
      self->setLoading(false);
      if (!result) {
        self->error->Set("SSO login failed: " + result.error().message());
        return;
      }
      // The window moves on only if the manager accepts the received tokens.
      if (auto st = self->authManager->LoginWithTokens(*result); !st) {
        self->error->Set("Failed to establish session: " + st.error().message());
        return;
      }
      self->services.signedIn();
    });
  });
}

// There is no isLoading guard here, so offline mode can be taken while a login is still pending,
// and that login can still finish later.
void LoginScreen::handleOfflineMode() {
  authManager->EnterOfflineMode();
  services.signedIn();
}

}  // namespace orvane::gui

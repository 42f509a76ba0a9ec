// The login screen: the password, single sign-on and offline choices, and
// the width-capped column they sit in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QLayout>
#include <QPointer>
#include <QSize>

#include "pkg/base/error.h"
#include "pkg/gui/auth/cognito.h"
#include "pkg/gui/common/view_services.h"

class QProgressBar;
class QPushButton;
class QWidget;

namespace orvane::gui::auth {
class AuthManager;
}

namespace orvane::gui {

class StringBinding;

// What the login screen is given: where its waits run and their limits, the
// single sign-on settings and the browser, and where each outcome goes.
struct LoginScreenServices {
  TaskServices work;
  std::chrono::milliseconds loginLimit;
  std::chrono::milliseconds ssoLimit;
  // Read at each single sign-on, as the settings may change meanwhile.
  std::function<auth::CognitoConfig()> ssoSettings;
  std::function<base::Status(std::string_view url)> openInBrowser;
  // Signed in (or offline): on to the main screen.
  std::function<void()> signedIn;
  // The server asks for a new password.
  std::function<void(bool required)> changePassword;
};

// One showing of the login screen. It lives as long as its widgets or a
// login task still needs it.
class LoginScreen : public std::enable_shared_from_this<LoginScreen> {
 public:
  LoginScreen(LoginScreenServices services, std::shared_ptr<auth::AuthManager> authManager);

  QWidget* CreateContent();
  void handleLogin();
  void handleCognitoLogin();
  void handleOfflineMode();
  void setLoading(bool loading);

  // Where the outcome goes: the main screen, the password-change dialog.
  LoginScreenServices services;
  std::shared_ptr<auth::AuthManager> authManager;
  std::shared_ptr<StringBinding> email;
  std::shared_ptr<StringBinding> password;
  std::shared_ptr<StringBinding> error;
  bool isLoading = false;
  QPointer<QPushButton> loginButton;
  QPointer<QProgressBar> loadingBar;
};

std::shared_ptr<LoginScreen> NewLoginScreen(LoginScreenServices services,
                                            std::shared_ptr<auth::AuthManager> authManager);

// Lays out its first item at most maxWidth wide, centred at the top, over the
// full height; further items are not laid out.
class maxWidthLayout final : public QLayout {
 public:
  explicit maxWidthLayout(float maxWidth, QWidget* parent = nullptr) : QLayout(parent), maxWidth(maxWidth) {}
  ~maxWidthLayout() override;

  float maxWidth;

  QSize MinSize() const;
  void Layout(const QRect& available);

  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  QSize sizeHint() const override;
  QSize minimumSize() const override { return MinSize(); }
  void setGeometry(const QRect& r) override;

 private:
  QList<QLayoutItem*> items_;
};

}  // namespace orvane::gui

// The login screen: the password, single sign-on and offline choices, and
// the width-capped column they sit in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QLayout>
#include <QPointer>
#include <QSize>

#include "pkg/gui/login/login_controller.h"

class QProgressBar;
class QPushButton;
class QWidget;

namespace orvane::gui::auth {
class AuthManager;
}

namespace orvane::gui {

class StringBinding;

// One showing of the login screen. It lives as long as its widgets or a
// login task still needs it.
class LoginScreen : public std::enable_shared_from_this<LoginScreen> {
 public:
  LoginScreen(LoginController& signIn, std::shared_ptr<auth::AuthManager> authManager);

  QWidget* CreateContent();
  void handleLogin();
  void handleCognitoLogin();
  void handleOfflineMode();
  void setLoading(bool loading);

  // Where the outcome goes: the main screen, the password-change dialog.
  LoginController& signIn;
  std::shared_ptr<auth::AuthManager> authManager;
  std::shared_ptr<StringBinding> email;
  std::shared_ptr<StringBinding> password;
  std::shared_ptr<StringBinding> error;
  bool isLoading = false;
  QPointer<QPushButton> loginButton;
  QPointer<QProgressBar> loadingBar;
};

std::shared_ptr<LoginScreen> NewLoginScreen(LoginController& signIn, std::shared_ptr<auth::AuthManager> authManager);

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

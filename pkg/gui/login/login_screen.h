// The login screen and the settings of sign-in in the window: the password,
// single sign-on and offline choices, and the width-capped column they sit in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QLayout>
#include <QPointer>
#include <QSize>

#include "pkg/gui/auth/cognito.h"
#include "pkg/gui/common/sign_in_options.h"
#include "pkg/platform/browser/browser.h"

class QProgressBar;
class QPushButton;
class QWidget;

namespace orvane::gui::auth {
class AuthManager;
}

namespace orvane::gui {

class GUI;
class StringBinding;

// One showing of the login screen. It lives as long as its widgets or a
// login task still needs it.
class LoginScreen : public std::enable_shared_from_this<LoginScreen> {
 public:
  LoginScreen(GUI& gui, std::shared_ptr<auth::AuthManager> authManager);

  QWidget* CreateContent();
  void handleLogin();
  void handleCognitoLogin();
  void handleOfflineMode();
  void setLoading(bool loading);

  GUI& gui;
  std::shared_ptr<auth::AuthManager> authManager;
  std::shared_ptr<StringBinding> email;
  std::shared_ptr<StringBinding> password;
  std::shared_ptr<StringBinding> error;
  bool isLoading = false;
  QPointer<QPushButton> loginButton;
  QPointer<QProgressBar> loadingBar;
};

std::shared_ptr<LoginScreen> NewLoginScreen(GUI& gui, std::shared_ptr<auth::AuthManager> authManager);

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

// Forgets the process-wide sign-in manager (tests only: each test window
// makes its own).
void ResetAuthManagerForTesting();

}  // namespace orvane::gui

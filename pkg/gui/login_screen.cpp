// Placeholder until the login screen is built: the main screen at once.
#include "pkg/gui/auth/manager.h"
#include "pkg/gui/gui.h"

namespace orvane::gui {

std::shared_ptr<auth::AuthManager> GUI::initAuth() { return options().auth_manager; }

void GUI::checkAuthOnStartup() { showMainScreen(); }

void GUI::showLoginScreen() {}

void GUI::showMainScreen() { setupTabbedUI(); }

void GUI::logout() {}

void GUI::showPasswordChangeDialog(bool) {}

std::string GUI::GetCurrentUser() { return {}; }

bool GUI::IsAuthenticated() { return false; }

bool GUI::IsOfflineMode() { return false; }

}  // namespace orvane::gui

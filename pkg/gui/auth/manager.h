// The sign-in manager: password and single sign-on logins, restoring the
// stored session, the background token refresh, password change, offline
// mode and logout. One per process; shared by the login task, the refresh
// task and the UI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/gui/auth/session_manager.h"
#include "pkg/gui/auth/types.h"

namespace orvane::gui::auth {

struct AuthManagerOptions {
  // The refresh task's tick; the first comes one interval after the start.
  std::chrono::milliseconds refresh_interval{std::chrono::seconds(60)};
  // Limit of one background refresh request.
  std::chrono::milliseconds refresh_timeout{std::chrono::seconds(30)};
  // Called on the refresh task after each tick's check, so that tests can
  // wait for ticks instead of for time.
  std::function<void()> on_tick;
};

// Refresh when less than this is left of the access token.
inline constexpr std::chrono::minutes kRefreshMargin{5};

class AuthManager {
 public:
  // The session manager's clock is the manager's "now".
  AuthManager(std::shared_ptr<AuthClientInterface> client, std::shared_ptr<SessionManager> session,
              std::shared_ptr<TokenStorageInterface> storage, std::shared_ptr<AuthEventLogger> logger,
              AuthManagerOptions options = {});
  ~AuthManager();
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  base::Status Login(const base::Context& ctx, const std::string& email, const std::string& password);
  // Without a result: ErrNotAuthenticated.
  base::Status LoginWithTokens(const std::optional<LoginResult>& result);
  base::Status RestoreSession(const base::Context& ctx);
  // Always succeeds: the server logout and the clearing of the stored tokens
  // are best effort.
  base::Status Logout(const base::Context& ctx);
  base::Status ChangePassword(const base::Context& ctx, const std::string& current_password,
                              const std::string& new_password);
  void EnterOfflineMode();
  // Starts the refresh task, replacing one already running.
  void StartTokenRefreshLoop();
  // Stops the refresh task and waits for it; a refresh under way is cut off.
  void StopTokenRefreshLoop();

  // Logins waiting for the one under way to end.
  std::size_t LoginsWaiting() const;

  std::optional<Session> GetSession() const { return session_->GetSession(); }
  AuthState GetState() const { return session_->GetState(); }
  bool IsOffline() const { return GetState() == AuthStateOffline; }

 private:
  Session SessionFromResult(const LoginResult& r) const;
  void SaveSession(const Session& s, const std::string& email_for_failure);
  void RefreshLoop(const base::Context& ctx);
  void maybeRefreshToken(const base::Context& loop_ctx);
  // loginMu: one login at a time; the wait ends early with ctx.
  bool LockLogin(const base::Context& ctx);
  void UnlockLogin();

  std::shared_ptr<AuthClientInterface> client_;
  std::shared_ptr<SessionManager> session_;
  std::shared_ptr<TokenStorageInterface> storage_;
  std::shared_ptr<AuthEventLogger> logger_;
  AuthManagerOptions options_;

  mutable std::mutex login_mu_;
  std::condition_variable_any login_cv_;
  bool login_busy_ = false;
  std::size_t login_waiting_ = 0;

  // The refresh task: its stop signal and the thread that owns it. The lock
  // is held while a task is stopped and started, so at most one runs.
  struct RefreshTask {
    base::CancelFunc stop;
    std::jthread thread;
  };
  std::mutex refresh_mu_;
  std::optional<RefreshTask> refresh_;
};

std::shared_ptr<AuthManager> NewAuthManager(std::shared_ptr<AuthClientInterface> client,
                                            std::shared_ptr<SessionManager> session,
                                            std::shared_ptr<TokenStorageInterface> storage,
                                            std::shared_ptr<AuthEventLogger> logger, AuthManagerOptions options = {});

// The offline user's placeholder address in the event log.
inline constexpr const char* kOfflineEmail = "offline@localhost";

}  // namespace orvane::gui::auth

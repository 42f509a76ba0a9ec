/*
 * Coordinates sign-in. AuthManager sends the client's requests, writes the results into the shared
 * SessionManager, saves tokens through the storage, and reports each outcome to the event logger.
 * Login and LoginWithTokens are made to run one at a time by a busy flag guarded by login_mu_ and
 * login_cv_. RestoreSession reuses stored tokens or refreshes them once. A thread started by
 * StartTokenRefreshLoop wakes every refresh_interval and refreshes the token once it is within
 * kRefreshMargin of expiry. StopTokenRefreshLoop, called by Logout and the destructor, cancels
 * that thread and joins it.
 */
#include "pkg/gui/auth/manager.h"

#include "pkg/base/io.h"
#include "pkg/gui/auth/errors.h"

namespace orvane::gui::auth {

AuthManager::AuthManager(std::shared_ptr<AuthClientInterface> client, std::shared_ptr<SessionManager> session,
                         std::shared_ptr<TokenStorageInterface> storage, std::shared_ptr<AuthEventLogger> logger,
                         AuthManagerOptions options)
    : client_(std::move(client)),
      session_(std::move(session)),
      storage_(std::move(storage)),
      logger_(logger ? std::move(logger) : std::make_shared<NoOpAuthLogger>()),
      options_(options) {}

// The loop thread captures this, so it must be joined before the members it uses are destroyed.
AuthManager::~AuthManager() { StopTokenRefreshLoop(); }

std::shared_ptr<AuthManager> NewAuthManager(std::shared_ptr<AuthClientInterface> client,
                                            std::shared_ptr<SessionManager> session,
                                            std::shared_ptr<TokenStorageInterface> storage,
                                            std::shared_ptr<AuthEventLogger> logger, AuthManagerOptions options) {
  return std::make_shared<AuthManager>(std::move(client), std::move(session), std::move(storage), std::move(logger),
                                       options);
}

bool AuthManager::LockLogin(const base::Context& ctx) {
  std::unique_lock lk(login_mu_);
  // Counted while it waits: what a test waits for before it lets the
  // login under way end.
  ++login_waiting_;
  // This returns false if ctx ends before the flag clears. The predicate also covers spurious
  // wakeups.
  const bool free = ctx.Wait(login_cv_, lk, [&] { return !login_busy_; });
  --login_waiting_;
  if (!free) return false;
  // A flag is used instead of holding login_mu_ for the whole request, so LoginsWaiting and new
  // waiters can still take the mutex meanwhile.
  login_busy_ = true;
  return true;
}

std::size_t AuthManager::LoginsWaiting() const {
  std::lock_guard lk(login_mu_);
  return login_waiting_;
}

void AuthManager::UnlockLogin() {
  {
    std::lock_guard lk(login_mu_);
    login_busy_ = false;
  }
  // Only one waiter is woken, since only one login may be busy at a time.
  login_cv_.notify_one();
}

Session AuthManager::SessionFromResult(const LoginResult& r) const {
  Session s;
  s.AccessToken = r.AccessToken;
  s.RefreshToken = r.RefreshToken;
  // The lifetime counts from the session clock. For example, ExpiresIn 3600 at time T gives T + 1
  // h, within ClampLifetime's range.
  s.ExpiresAt = session_->clock().Now() + ClampLifetime(r.ExpiresIn);
  s.UserID = r.User.UserID;
  s.Email = r.User.Email;
  s.EmailVerified = r.User.EmailVerified;
  return s;
}

void AuthManager::SaveSession(const Session& s, const std::string& email_for_failure) {
  // A failed save does not fail the login. The session stays in memory and the failure is only
  // logged.
  if (!storage_->SaveTokens(StoredTokens::FromSession(s))) logger_->LogLoginFailure(email_for_failure, "token_storage_failed");
}

base::Status AuthManager::Login(const base::Context& ctx, const std::string& email, const std::string& password) {
  // Waiting for another login is bounded by ctx like the request itself.
  if (!LockLogin(ctx)) return base::Err(NetworkError(*ctx.Err()));
  // Releases the busy flag on every return path from here on.
  base::ScopeExit unlock([this] { UnlockLogin(); });

  logger_->LogLoginAttempt(email);
  // Set before the request, so the compare-and-set calls below can tell whether anything changed
  // the state meanwhile.
  session_->SetState(AuthStateAuthenticating);
  auto r = client_->Login(ctx, email, password);
  if (!r) {
    // Only a state this login set is replaced: the user may have chosen
    // offline mode while the request was under way.
    if (const AuthError* ae = AsAuthError(r.error())) {
      logger_->LogLoginFailure(email, ae->Code);
      if (ae->Code == kCodePasswordExpired) {
        // An expired password leaves the state at PasswordChangeRequired instead of
        // Unauthenticated.
        session_->CompareAndSetState(AuthStateAuthenticating, AuthStatePasswordChangeRequired);
        return base::Err(r.error());
      }
    } else {
      logger_->LogLoginFailure(email, "unknown_error");
    }
    // Errors carrying no AuthError also end here.
    session_->CompareAndSetState(AuthStateAuthenticating, AuthStateUnauthenticated);
    return base::Err(r.error());
  }
  Session s = SessionFromResult(*r);
  session_->SetSession(s);
  SaveSession(s, email);
  logger_->LogLoginSuccess(s.UserID, email);
  return {};
}

base::Status AuthManager::LoginWithTokens(const std::optional<LoginResult>& result) {
  // With a background context the wait has no deadline.
  LockLogin(base::Context::Background());
  base::ScopeExit unlock([this] { UnlockLogin(); });
  // The empty case is checked only after the lock is taken, and it sets no session.
  if (!result) return base::Err(ErrNotAuthenticated());
  Session s = SessionFromResult(*result);
  session_->SetSession(s);
  SaveSession(s, result->User.Email);
  logger_->LogLoginSuccess(s.UserID, s.Email);
  return {};
}

base::Status AuthManager::RestoreSession(const base::Context& ctx) {
  // The result tells apart a read error from nothing having been stored.
  auto stored = storage_->LoadTokens();
  if (!stored) return base::Err(stored.error());
  if (!stored->has_value()) return base::Err(ErrNotAuthenticated());
  const StoredTokens& tokens = **stored;
  Session s = tokens.ToSession();
  base::SystemTime now = session_->clock().Now();
  // Stored tokens are used as they are only when more than kRefreshMargin remains. Otherwise one
  // refresh is attempted.
  if (s.IsValid(now) && !s.IsExpiringSoon(kRefreshMargin, now)) {
    session_->SetSession(std::move(s));
    return {};
  }
  auto r = client_->RefreshToken(ctx, tokens.RefreshToken);
  if (!r) {
    (void)storage_->ClearTokens();
    logger_->LogTokenRefresh(tokens.UserID, false);
    return base::Err(SessionExpiredError());
  }
  s.AccessToken = r->AccessToken;
  // The clock is read again after the reply, and the refresh token loaded from storage is kept.
  s.ExpiresAt = session_->clock().Now() + ClampLifetime(r->ExpiresIn);
  session_->SetSession(s);
  (void)storage_->SaveTokens(StoredTokens::FromSession(s));
  logger_->LogTokenRefresh(s.UserID, true);
  return {};
}

void AuthManager::StartTokenRefreshLoop() {
  std::lock_guard lk(refresh_mu_);
  // A running loop is stopped and joined first, so no more than one loop thread exists.
  if (refresh_) {
    refresh_->stop();
    refresh_->thread.join();
    refresh_.reset();
  }
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  refresh_.emplace();
  refresh_->stop = std::move(stop);
  // The thread holds its own copy of ctx, and stop cancels it.
  refresh_->thread = std::jthread([this, ctx = ctx] { RefreshLoop(ctx); });
}

void AuthManager::StopTokenRefreshLoop() {
  std::lock_guard lk(refresh_mu_);
  if (!refresh_) return;
  refresh_->stop();
  refresh_->thread.join();
  refresh_.reset();
}

void AuthManager::RefreshLoop(const base::Context& ctx) {
  using Steady = std::chrono::steady_clock;
  const auto interval = options_.refresh_interval;
  // The steady clock keeps the ticks from moving when the wall clock is changed.
  auto next = Steady::now() + interval;
  for (;;) {
    // SleepFor returning false means the loop was cancelled.
    if (!ctx.SleepFor(next - Steady::now())) return;
    maybeRefreshToken(ctx);
    if (options_.on_tick) options_.on_tick();
    // Like a ticker: ticks missed during a slow pass are dropped.
    next += interval;
    auto now = Steady::now();
    while (next <= now) next += interval;
  }
}

void AuthManager::maybeRefreshToken(const base::Context& loop_ctx) {
  auto s = session_->GetSession();
  // Nothing happens without a session, or while more than the margin remains.
  if (!s || !session_->IsTokenExpiringSoon(kRefreshMargin)) return;
  // The request is bounded both by refresh_timeout and by the loop's own context.
  auto [ctx, cancel] = base::WithTimeout(loop_ctx, options_.refresh_timeout);
  base::ScopeExit done([cancel = cancel] { cancel(); });
  auto r = client_->RefreshToken(ctx, s->RefreshToken);
  if (!r) {
    // Cut off by stopping the task: no verdict on the session.
    if (loop_ctx.Done()) return;
    logger_->LogTokenRefresh(s->UserID, false);
    // A request timeout counts as a failure and marks the session expired.
    session_->SetState(AuthStateExpired);
    return;
  }
  // UpdateTokens keeps the refresh token and limits the lifetime.
  session_->UpdateTokens(r->AccessToken, r->ExpiresIn);
  // The session is read again so the saved copy carries the expiry that SessionManager computed.
  if (auto fresh = session_->GetSession()) (void)storage_->SaveTokens(StoredTokens::FromSession(*fresh));
  logger_->LogTokenRefresh(s->UserID, true);
}

base::Status AuthManager::ChangePassword(const base::Context& ctx, const std::string& current_password,
                                         const std::string& new_password) {
  auto s = session_->GetSession();
  // The request needs the current session's access token.
  if (!s) return base::Err(ErrNotAuthenticated());
  auto r = client_->ChangePassword(ctx, s->AccessToken, current_password, new_password);
  if (!r) {
    logger_->LogPasswordChange(s->UserID, false);
    return base::Err(r.error());
  }
  logger_->LogPasswordChange(s->UserID, true);
  // Only PasswordChangeRequired moves to Authenticated. Any other state is left as it is.
  session_->CompareAndSetState(AuthStatePasswordChangeRequired, AuthStateAuthenticated);
  return {};
}

void AuthManager::EnterOfflineMode() {
  session_->SetState(AuthStateOffline);
  // Logged as a login success with the user id "offline". No session is set.
  logger_->LogLoginSuccess("offline", kOfflineEmail);
}

base::Status AuthManager::Logout(const base::Context& ctx) {
  auto s = session_->GetSession();
  // Without a session, nothing is sent and storage is not touched.
  if (!s) return {};
  // The loop is stopped first, so no refresh can write a session after it is cleared.
  StopTokenRefreshLoop();
  // A refresh that ended just now may have replaced the access token.
  if (auto current = session_->GetSession()) s = std::move(current);
  (void)client_->Logout(ctx, s->AccessToken);
  logger_->LogLogout(s->UserID);
  session_->ClearSession();
  (void)storage_->ClearTokens();
  return {};
}

}  // namespace orvane::gui::auth

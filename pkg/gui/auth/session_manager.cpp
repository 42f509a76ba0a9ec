/*
 * Implements the session holder: readers of the state and the session take the shared lock, while
 * every change takes the exclusive lock, so a change is never seen half done.
 */
#include "pkg/gui/auth/session_manager.h"

#include <mutex>

namespace orvane::gui::auth {

AuthState SessionManager::GetState() const {
  std::shared_lock lk(mu_);
  return state_;
}

std::optional<Session> SessionManager::GetSession() const {
  std::shared_lock lk(mu_);
  return session_;
}

void SessionManager::SetSession(Session s) {
  std::unique_lock lk(mu_);
  session_ = std::move(s);
  state_ = AuthStateAuthenticated;
}

void SessionManager::ClearSession() {
  std::unique_lock lk(mu_);
  session_.reset();
  state_ = AuthStateUnauthenticated;
}

void SessionManager::SetState(AuthState s) {
  std::unique_lock lk(mu_);
  state_ = s;
}

bool SessionManager::CompareAndSetState(AuthState from, AuthState to) {
  std::unique_lock lk(mu_);
  // Checking and setting under one lock means no other writer can change the state between the
  // test and the write.
  if (state_ != from) return false;
  state_ = to;
  return true;
}

bool SessionManager::IsTokenExpiringSoon(std::chrono::nanoseconds d) const {
  std::shared_lock lk(mu_);
  // Without a session this is false.
  return session_ && session_->IsExpiringSoon(d, clock_.Now());
}

void SessionManager::UpdateTokens(const std::string& access_token, std::int64_t expires_in) {
  std::unique_lock lk(mu_);
  // With no session there is nothing to update.
  if (!session_) return;
  session_->AccessToken = access_token;
  // The lifetime is clamped before it is added to the clock's current time.
  session_->ExpiresAt = clock_.Now() + ClampLifetime(expires_in);
}

}  // namespace orvane::gui::auth

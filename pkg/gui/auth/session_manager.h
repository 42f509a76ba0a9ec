// The sign-in state and the current session, under a reader-writer lock.
// Readers get copies, so a session handed out never changes under its holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/gui/auth/types.h"

namespace orvane::gui::auth {

class SessionManager {
 public:
  explicit SessionManager(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  AuthState GetState() const;
  std::optional<Session> GetSession() const;
  // Holds the session and sets AuthStateAuthenticated.
  void SetSession(Session s);
  // Drops the session and sets AuthStateUnauthenticated.
  void ClearSession();
  void SetState(AuthState s);
  // Sets `to` only while the state is still `from`; false otherwise.
  bool CompareAndSetState(AuthState from, AuthState to);
  bool IsTokenExpiringSoon(std::chrono::nanoseconds d) const;
  // With a session: new access token, expiry now + lifetime (clamped). The
  // refresh token and the state stay.
  void UpdateTokens(const std::string& access_token, std::int64_t expires_in);

  const base::Clock& clock() const { return clock_; }

 private:
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  AuthState state_ = AuthStateUnauthenticated;
  std::optional<Session> session_;
};

inline std::shared_ptr<SessionManager> NewSessionManager(const base::Clock& clock = base::SystemClock()) {
  return std::make_shared<SessionManager>(clock);
}

}  // namespace orvane::gui::auth

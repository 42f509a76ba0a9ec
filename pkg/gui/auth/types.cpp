/*
 * Converts between the auth types: state names for display and logs, token lifetimes clamped into
 * range, and the mapping between a session and the tokens kept in storage, with stored expiries
 * kept inside what a time point can hold.
 */
#include "pkg/gui/auth/types.h"

#include <algorithm>
#include <limits>

#include "pkg/base/timefmt.h"

namespace orvane::gui::auth {

std::string_view ToString(AuthState s) {
  switch (s) {
    case AuthStateUnauthenticated: return "unauthenticated";
    case AuthStateAuthenticating: return "authenticating";
    case AuthStateAuthenticated: return "authenticated";
    case AuthStateExpired: return "expired";
    case AuthStatePasswordChangeRequired: return "password_change_required";
    case AuthStateOffline: return "offline";
  }
  // Reached only for a value that is not one of the listed states.
  return "unknown";
}

std::chrono::seconds ClampLifetime(std::int64_t seconds) {
  // A negative lifetime becomes 0 and anything past kMaxTokenLifetime becomes that limit.
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kMaxTokenLifetime.count()));
}

StoredTokens StoredTokens::FromSession(const Session& s) {
  return StoredTokens{s.AccessToken, s.RefreshToken, base::UnixSeconds(s.ExpiresAt), s.UserID, s.Email};
}

Session StoredTokens::ToSession() const {
  // Stored files come from outside: keep the seconds within what a time
  // point can hold (a few hundred years either side of 1970).
  using Rep = base::SystemTime::duration::rep;
  constexpr std::int64_t kLimit =
      std::numeric_limits<Rep>::max() / std::chrono::duration_cast<base::SystemTime::duration>(std::chrono::seconds(1)).count() - 1;
  std::int64_t secs = std::clamp<std::int64_t>(ExpiresAt, -kLimit, kLimit);
  Session s;
  s.AccessToken = AccessToken;
  s.RefreshToken = RefreshToken;
  s.ExpiresAt = base::FromUnixSeconds(secs);
  s.UserID = UserID;
  s.Email = Email;
  // The stored tokens carry no verified flag, so a restored session always reports false.
  s.EmailVerified = false;
  return s;
}

}  // namespace orvane::gui::auth

/*
 * Tests the sign-in error values, the Session expiry rules and SessionManager. The table test
 * checks, for each fixed-kind constructor, its code, its action, that the error text equals the
 * message, and that base::Is reaches its own sentinel but not ErrNotAuthenticated. It then checks
 * that a caller's cause survives NetworkError and an outer Wrapf, and that a nullopt underlying
 * leaves no cause. The session and manager tests use a fixed epoch and a FakeClock, so expiry
 * times compare exactly.
 */
#include "pkg/gui/auth/errors.h"

#include <gtest/gtest.h>

#include "pkg/gui/auth/session_manager.h"
#include "pkg/gui/auth/types.h"

namespace orvane::gui::auth {
namespace {

using namespace std::chrono_literals;

TEST(AuthErrorTest, TextIsTheMessageAndTheCauseShowsThrough) {
  struct Case {
    base::Error err;
    const char* code;
    const char* action;
    const base::Error* sentinel;
  };
  // Each row holds a constructor's result, its expected code and action, and the sentinel it must
  // wrap.
  const Case cases[] = {
      {SessionExpiredError(), "SESSION_EXPIRED", "login", &ErrSessionExpired()},
      {InvalidCredentialsError(), "INVALID_CREDENTIALS", "retry", &ErrInvalidCredentials()},
      {PasswordExpiredError(), "PASSWORD_EXPIRED", "change_password", &ErrPasswordExpired()},
      {WeakPasswordError(), "WEAK_PASSWORD", "fix_input", &ErrWeakPassword()},
      {PasswordReusedError(), "PASSWORD_REUSED", "fix_input", &ErrPasswordReused()},
      {TokenRefreshError(ErrTokenRefreshFailed()), "TOKEN_REFRESH_FAILED", "login", &ErrTokenRefreshFailed()},
  };
  for (const auto& c : cases) {
    const AuthError* ae = AsAuthError(c.err);
    ASSERT_NE(ae, nullptr) << c.code;
    EXPECT_EQ(ae->Code, c.code);
    EXPECT_EQ(ae->Action, c.action);
    EXPECT_EQ(c.err.message(), ae->Message) << "the text is the message alone";
    EXPECT_TRUE(base::Is(c.err, *c.sentinel)) << c.code;
    // A negative check: the chain must not match just any sentinel.
    EXPECT_FALSE(base::Is(c.err, ErrNotAuthenticated())) << c.code;
  }

  base::Error cause("dial tcp 127.0.0.1:1: connect: connection refused");
  base::Error net = NetworkError(cause);
  EXPECT_EQ(net.message(), "Unable to connect to the server. Please check your network connection.");
  // The cause is the caller's own error, and base::Is finds it through the AuthError layer.
  EXPECT_TRUE(base::Is(net, cause));
  // Wrapping keeps the sign-in error findable.
  base::Error wrapped = base::Wrapf(net, "restore");
  // Wrapf adds an outer layer, and As still searches down the chain to the AuthError.
  ASSERT_NE(AsAuthError(wrapped), nullptr);
  EXPECT_EQ(AsAuthError(wrapped)->Code, "NETWORK_ERROR");

  base::Error passed = NewAuthError("ACCOUNT_LOCKED", "Locked.", "contact_support", std::nullopt);
  EXPECT_EQ(passed.message(), "Locked.");
  EXPECT_EQ(passed.cause(), nullptr);
  EXPECT_EQ(AsAuthError(passed)->Unwrap(), nullptr);
}

TEST(SessionTest, ValidityExpiryAndTheStoredForm) {
  // now is 1,700,000,000 seconds after the epoch, and the session below expires 10 minutes later.
  base::SystemTime now = base::SystemTime(std::chrono::seconds(1'700'000'000));
  Session s{"access", "refresh", now + 10min, "u1", "a@example.com", true};
  EXPECT_TRUE(s.IsValid(now));
  // With 10 minutes left, a 5 minute margin is not yet reached, while an 11 minute margin reaches
  // past ExpiresAt.
  EXPECT_FALSE(s.IsExpiringSoon(5min, now));
  EXPECT_TRUE(s.IsExpiringSoon(11min, now));
  EXPECT_FALSE(s.IsValid(now + 10min)) << "valid strictly before ExpiresAt";
  EXPECT_TRUE(s.IsExpiringSoon(1ns, now + 20min)) << "an expired session is always expiring soon";
  s.AccessToken.clear();
  EXPECT_FALSE(s.IsValid(now));

  // The expiry falls at now + 1.5 s. Stored as whole seconds it is 1,700,000,001, so it reads back
  // as now + 1 s.
  Session fractional{"a", "r", now + 1500ms, "u1", "a@example.com", true};
  StoredTokens st = StoredTokens::FromSession(fractional);
  EXPECT_EQ(st.ExpiresAt, 1'700'000'001) << "fractions dropped";
  Session back = st.ToSession();
  EXPECT_EQ(back.ExpiresAt, now + 1s);
  EXPECT_FALSE(back.EmailVerified) << "not stored";
  EXPECT_EQ(back.RefreshToken, "r");

  // A stored expiry from a damaged file must not wrap round.
  StoredTokens far{"a", "r", INT64_MAX, "u", "e"};
  // Only the ordering is checked: a huge stored value must land more than a century ahead, and
  // INT64_MIN must land before now.
  EXPECT_GT(far.ToSession().ExpiresAt, now + std::chrono::hours(24 * 365 * 100));
  StoredTokens past{"a", "r", INT64_MIN, "u", "e"};
  EXPECT_LT(past.ToSession().ExpiresAt, now);
}

TEST(SessionManagerTest, CopiesStatesAndTokenUpdates) {
  // The fake clock moves only through Advance, so ExpiresAt can be compared with clock.Now()
  // exactly.
  base::FakeClock clock;
  SessionManager sm(clock);
  EXPECT_EQ(sm.GetState(), AuthStateUnauthenticated);
  EXPECT_FALSE(sm.GetSession());
  EXPECT_FALSE(sm.IsTokenExpiringSoon(1h)) << "no session";
  sm.UpdateTokens("x", 60);
  EXPECT_FALSE(sm.GetSession()) << "no session: nothing happens";

  sm.SetSession(Session{"a1", "r1", clock.Now() + 1h, "u", "e", true});
  EXPECT_EQ(sm.GetState(), AuthStateAuthenticated);
  // GetSession hands back a copy, so changing it leaves the manager's session alone.
  auto copy = sm.GetSession();
  copy->AccessToken = "changed";
  EXPECT_EQ(sm.GetSession()->AccessToken, "a1");

  sm.SetState(AuthStateExpired);
  clock.Advance(10min);
  // After a 10 minute advance, a lifetime of 120 gives ExpiresAt = Now + 120 s. The refresh token
  // and the Expired state are kept.
  sm.UpdateTokens("a2", 120);
  EXPECT_EQ(sm.GetSession()->AccessToken, "a2");
  EXPECT_EQ(sm.GetSession()->RefreshToken, "r1");
  EXPECT_EQ(sm.GetSession()->ExpiresAt, clock.Now() + 120s);
  EXPECT_EQ(sm.GetState(), AuthStateExpired) << "the state stays";
  // 120 s left is inside a 5 minute margin.
  EXPECT_TRUE(sm.IsTokenExpiringSoon(5min));

  // Lifetimes from replies are held to a sane range.
  sm.UpdateTokens("a3", -50);
  EXPECT_EQ(sm.GetSession()->ExpiresAt, clock.Now());
  sm.UpdateTokens("a4", INT64_MAX);
  EXPECT_EQ(sm.GetSession()->ExpiresAt, clock.Now() + kMaxTokenLifetime);

  // The swap fails because the state is Expired, not Authenticating. It succeeds only when the
  // expected state matches.
  EXPECT_FALSE(sm.CompareAndSetState(AuthStateAuthenticating, AuthStateUnauthenticated));
  EXPECT_TRUE(sm.CompareAndSetState(AuthStateExpired, AuthStateAuthenticated));
  // Clearing drops the session and also resets the state to Unauthenticated.
  sm.ClearSession();
  EXPECT_EQ(sm.GetState(), AuthStateUnauthenticated);
  EXPECT_FALSE(sm.GetSession());
}

}  // namespace
}  // namespace orvane::gui::auth

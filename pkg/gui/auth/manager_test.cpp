/*
 * Exercises the sign-in manager against a scripted fake client, an in-memory token storage and a
 * recording event logger, all read through a fake clock so that token lifetimes can be checked
 * without real waiting. Each test installs per-call handlers on the fake client, calls the
 * manager's public methods, then checks the state, a copy of the session, what the storage holds
 * and the logged event strings. Gate holds a fake request open and Ticks counts refresh ticks, so
 * the tests wait on signals instead of sleeping. The last test runs the manager over the real
 * client against a loopback sign-in service.
 */
#include "pkg/gui/auth/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "pkg/base/timefmt.h"
#include "pkg/gui/auth/client.h"
#include "pkg/gui/auth/errors.h"
#include "testing/fakes/signin/fake_auth.h"
#include "testing/fakes/signin/fake_signin_service.h"
#include "testing/support/event.h"

namespace orvane::gui::auth {
namespace {

using namespace std::chrono_literals;
using testing::signin::FakeAuthClient;
using testing::signin::MemoryTokenStorage;
using testing::signin::RecordingAuthLogger;

LoginResult Result(std::string access, std::string refresh, std::int64_t expires_in) {
  return LoginResult{std::move(access), std::move(refresh), expires_in, UserInfo{"user-1", "ada@example.com", true}};
}

// A gate a fake call waits at until the test opens it (or its context ends).
class Gate {
 public:
  // The flag is set under the lock before the wake-up, so a waiter that checks its predicate after
  // the notify still sees the gate open.
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when ctx ended first.
  bool Wait(const base::Context& ctx) {
    std::unique_lock lk(mu_);
    // Counting the entry and waking everyone lets WaitEntered learn that the manager's request has
    // reached the fake, so the test can act while the request is in flight.
    entered_++;
    cv_.notify_all();
    return ctx.Wait(cv_, lk, [&] { return open_; });
  }
  void WaitEntered(int n) {
    std::unique_lock lk(mu_);
    // This wait has no time limit: a test whose fake call never reaches the gate hangs here
    // instead of failing.
    cv_.wait(lk, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Counts the refresh task's ticks, for waits on ticks instead of on time.
class Ticks {
 public:
  void Tick() {
    {
      std::lock_guard lk(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  int Count() const {
    std::lock_guard lk(mu_);
    return n_;
  }
  // Waits until the count reaches n; false when the safety limit passed first.
  bool WaitFor(int n) const {
    std::unique_lock lk(mu_);
    // wait_for returns the predicate's last value, so false means the limit ran out with fewer
    // than n ticks counted.
    return cv_.wait_for(lk, testing::signin::kWaitLimit, [&] { return n_ >= n; });
  }

 private:
  // Mutable so that the const Count and WaitFor can still lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int n_ = 0;
};

// Polls a condition that nothing signals, up to the safety limit.
bool Eventually(const std::function<bool()>& pred) { return testing::WaitUntil(pred, testing::signin::kWaitLimit); }

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    AuthManagerOptions o;
    // A 2 ms tick makes the refresh task check many times during each test, so waits for ticks end
    // quickly.
    o.refresh_interval = 2ms;
    // No test here waits for this limit: it must never fire first, however busy the machine.
    o.refresh_timeout = 1h;
    o.on_tick = [this] {
      ticks_.Tick();
      // stopped_ is only set after StopTokenRefreshLoop has returned, so any tick that reaches
      // here afterwards came from a task that outlived its stop.
      if (stopped_) ADD_FAILURE() << "a tick after the refresh task was stopped";
    };
    // This runs in the constructor body, after every member initializer, so the fakes and the
    // session manager passed in already exist.
    manager_ = NewAuthManager(client_, session_, storage_, logger_, o);
  }

  StoredTokens Stored(std::string access, std::chrono::seconds left) const {
    // The expiry is stored as Unix seconds counted from the fake clock's current time; the refresh
    // token is always "refresh-1", which the refresh checks below rely on.
    return StoredTokens{std::move(access), "refresh-1", base::UnixSeconds(clock_.Now() + left), "user-1", "ada@example.com"};
  }

  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_;
  // clock_ is declared above, so it is built before this session manager, which reads it as the
  // manager's "now".
  std::shared_ptr<SessionManager> session_ = NewSessionManager(clock_);
  std::shared_ptr<FakeAuthClient> client_ = std::make_shared<FakeAuthClient>();
  std::shared_ptr<MemoryTokenStorage> storage_ = std::make_shared<MemoryTokenStorage>();
  std::shared_ptr<RecordingAuthLogger> logger_ = std::make_shared<RecordingAuthLogger>();
  Ticks ticks_;
  // Atomic because the refresh thread reads it in on_tick while the test thread writes it.
  std::atomic<bool> stopped_{false};  // set where a test has stopped the task for good
  std::shared_ptr<AuthManager> manager_;
};

TEST_F(ManagerTest, PasswordLoginMakesStoresAndReportsTheSession) {
  std::atomic<int> seen_state{-1};
  // The handler records the state seen while the client call runs, to show the manager is
  // Authenticating during the request.
  client_->OnLogin([&](const base::Context&, const std::string&, const std::string&) -> base::Result<LoginResult> {
    seen_state = session_->GetState();
    return Result("access-1", "refresh-1", 3600);
  });
  ASSERT_TRUE(manager_->Login(ctx_, "ada@example.com", "Correct-Horse-1"));
  EXPECT_EQ(seen_state, AuthStateAuthenticating);
  EXPECT_EQ(manager_->GetState(), AuthStateAuthenticated);
  auto s = manager_->GetSession();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AccessToken, "access-1");
  EXPECT_EQ(s->RefreshToken, "refresh-1");
  // The fake clock has not moved, so the expiry is exactly now + 3600 s.
  EXPECT_EQ(s->ExpiresAt, clock_.Now() + 3600s);
  EXPECT_TRUE(s->EmailVerified);
  auto stored = storage_->Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AccessToken, "access-1");
  EXPECT_EQ(stored->ExpiresAt, base::UnixSeconds(clock_.Now()) + 3600);
  EXPECT_EQ(stored->UserID, "user-1");
  // Exactly two events: the attempt before the request and the success after it, with the user's
  // id and email.
  EXPECT_EQ(logger_->Events(),
            (std::vector<std::string>{"attempt ada@example.com", "success user-1 ada@example.com"}));
}

TEST_F(ManagerTest, FailedLoginsSetTheirStateAndReturnTheErrorUnchanged) {
  struct Case {
    const char* name;
    base::Error err;
    AuthState state;
    const char* code_logged;
  };
  // A password-expired refusal alone leads to PasswordChangeRequired; an error that is not a
  // sign-in error is logged under "unknown_error".
  const Case cases[] = {
      {"refused", InvalidCredentialsError(), AuthStateUnauthenticated, "INVALID_CREDENTIALS"},
      {"password expired", PasswordExpiredError(), AuthStatePasswordChangeRequired, "PASSWORD_EXPIRED"},
      {"network", NetworkError(base::Error("connection refused")), AuthStateUnauthenticated, "NETWORK_ERROR"},
      {"not a sign-in error", base::Error("something else"), AuthStateUnauthenticated, "unknown_error"},
  };
  // All cases share one manager, each replacing the login handler, so each case also shows that a
  // failure leaves no session or tokens behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->OnLogin([&](const base::Context&, const std::string&, const std::string&) -> base::Result<LoginResult> {
      return base::Err(c.err);
    });
    auto r = manager_->Login(ctx_, "ada@example.com", "pw");
    ASSERT_FALSE(r);
    // base::Is checks the returned error still matches the injected one, not a replacement.
    EXPECT_TRUE(base::Is(r.error(), c.err)) << "unchanged";
    EXPECT_EQ(manager_->GetState(), c.state);
    EXPECT_FALSE(manager_->GetSession());
    EXPECT_FALSE(storage_->Stored());
    EXPECT_EQ(logger_->Events().back(), std::string("failure ada@example.com ") + c.code_logged);
  }
}

TEST_F(ManagerTest, TokenStorageFailureDoesNotFailALogin) {
  storage_->FailSave(base::Error("disk full"));
  client_->OnLogin([](const base::Context&, const std::string&, const std::string&) -> base::Result<LoginResult> {
    return Result("access-1", "refresh-1", 3600);
  });
  ASSERT_TRUE(manager_->Login(ctx_, "ada@example.com", "pw"));
  EXPECT_EQ(manager_->GetState(), AuthStateAuthenticated);
  auto events = logger_->Events();
  // Three events: the attempt, then the storage failure logged as "token_storage_failed", then the
  // success.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "failure ada@example.com token_storage_failed");

  // Token logins also succeed while every save keeps failing.
  ASSERT_TRUE(manager_->LoginWithTokens(Result("sso-access", "sso-refresh", 60)));
  EXPECT_EQ(manager_->GetSession()->AccessToken, "sso-access");
}

TEST_F(ManagerTest, LoginWithTokensAndLifetimesFromOutside) {
  auto none = manager_->LoginWithTokens(std::nullopt);
  ASSERT_FALSE(none);
  // An empty result is refused and the state stays Unauthenticated.
  EXPECT_TRUE(base::Is(none.error(), ErrNotAuthenticated()));
  EXPECT_EQ(manager_->GetState(), AuthStateUnauthenticated);

  ASSERT_TRUE(manager_->LoginWithTokens(Result("sso-access", "sso-refresh", 3600)));
  EXPECT_EQ(manager_->GetState(), AuthStateAuthenticated);
  EXPECT_EQ(storage_->Stored()->RefreshToken, "sso-refresh");
  // A token login logs only the success, with no attempt event.
  EXPECT_EQ(logger_->Events(), (std::vector<std::string>{"success user-1 ada@example.com"}));

  // Lifetimes are held to [0, 24 h].
  ASSERT_TRUE(manager_->LoginWithTokens(Result("a", "r", -100)));
  // A lifetime of -100 s is clamped to 0, so the session expires at the current time.
  EXPECT_EQ(manager_->GetSession()->ExpiresAt, clock_.Now());
  ASSERT_TRUE(manager_->LoginWithTokens(Result("a", "r", INT64_MAX)));
  // INT64_MAX is clamped down to 24 h instead of overflowing the expiry.
  EXPECT_EQ(manager_->GetSession()->ExpiresAt, clock_.Now() + 24h);
}

TEST_F(ManagerTest, ALateLoginFailureLeavesOfflineModeAlone) {
  for (bool password_expired : {false, true}) {
    SCOPED_TRACE(password_expired ? "password expired" : "refused");
    Gate gate;
    // The request waits at the gate until the test opens it, keeping the login in flight.
    client_->OnLogin([&](const base::Context& ctx, const std::string&, const std::string&) -> base::Result<LoginResult> {
      gate.Wait(ctx);
      return base::Err(password_expired ? PasswordExpiredError() : InvalidCredentialsError());
    });
    auto login = std::async(std::launch::async, [&] { return manager_->Login(ctx_, "ada@example.com", "pw"); });
    // Waits until the manager is inside the request before switching to offline mode.
    gate.WaitEntered(1);
    EXPECT_EQ(manager_->GetState(), AuthStateAuthenticating);
    manager_->EnterOfflineMode();  // "Continue without login" while the request is under way
    gate.Open();
    EXPECT_FALSE(login.get());
    // The failure's own state, Unauthenticated or PasswordChangeRequired, is not applied over
    // Offline.
    EXPECT_EQ(manager_->GetState(), AuthStateOffline);
    EXPECT_TRUE(manager_->IsOffline());
  }
  // Event 0 is the first attempt; event 1 is the offline entry, logged with the kOfflineEmail
  // placeholder address.
  EXPECT_EQ(logger_->Events().at(1), "success offline offline@localhost");
}

TEST_F(ManagerTest, OneLoginAtATimeAndTheWaitEndsWithItsContext) {
  Gate gate;
  std::atomic<int> inside{0}, most{0};
  client_->OnLogin([&](const base::Context& ctx, const std::string&, const std::string&) -> base::Result<LoginResult> {
    // inside counts the requests running at once and most keeps the highest count seen.
    int n = ++inside;
    most = std::max(most.load(), n);
    gate.Wait(ctx);
    --inside;
    return Result("access", "refresh", 3600);
  });
  auto first = std::async(std::launch::async, [&] { return manager_->Login(ctx_, "ada@example.com", "pw"); });
  // The first login is now in flight and holds the one-at-a-time slot.
  gate.WaitEntered(1);

  // A second login waits; its own deadline ends the wait.
  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  // This login waits for the slot; its 50 ms deadline ends the wait before the first login
  // finishes.
  auto waited = manager_->Login(short_ctx, "ada@example.com", "pw");
  ASSERT_FALSE(waited);
  // The timed-out wait comes back as a NETWORK_ERROR auth error that still matches the deadline
  // error.
  EXPECT_EQ(AsAuthError(waited.error())->Code, "NETWORK_ERROR");
  EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded()));

  auto second = std::async(std::launch::async, [&] { return manager_->LoginWithTokens(Result("sso", "r", 60)); });
  // Polls until the token login is counted as waiting, or has finished, which would mean it never
  // waited and fails the next check.
  EXPECT_TRUE(Eventually([&] { return manager_->LoginsWaiting() == 1 || second.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(manager_->LoginsWaiting(), 1u) << "the second login did not wait";
  gate.Open();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(most, 1);
  // Only one request reached the client: the timed-out login never sent one.
  EXPECT_EQ(client_->Count("Login"), 1);
  // The waiting token login ran after the first login, so its tokens are the ones left.
  EXPECT_EQ(manager_->GetSession()->AccessToken, "sso") << "the waiting login ran after the first";
}

TEST_F(ManagerTest, RestoreSessionRestoresRefreshesOrForgets) {
  RefreshResult refreshed{"access-new", 1800};
  // Every refresh returns a new access token with 1800 s to live and no refresh token.
  client_->OnRefresh([&](const base::Context&, const std::string&) -> base::Result<RefreshResult> { return refreshed; });

  // Nothing stored: no request.
  auto none = manager_->RestoreSession(ctx_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotAuthenticated()));
  // Nothing is stored, so no request is sent.
  EXPECT_EQ(client_->Calls().size(), 0u);

  // Ten minutes left: restored as it is.
  storage_->Put(Stored("access-old", 10min));
  // 10 minutes left is more than the 5-minute margin, so the stored session is used without a
  // request.
  ASSERT_TRUE(manager_->RestoreSession(ctx_));
  EXPECT_EQ(client_->Calls().size(), 0u);
  EXPECT_EQ(manager_->GetState(), AuthStateAuthenticated);
  EXPECT_EQ(manager_->GetSession()->AccessToken, "access-old");
  // Restored sessions report the email as unverified, because the stored tokens do not carry that
  // flag.
  EXPECT_FALSE(manager_->GetSession()->EmailVerified);

  // Four minutes left, or no access token: refreshed first.
  for (auto stored : {Stored("access-old", 4min), Stored("", 1h)}) {
    // Clearing resets the session and the state before each restore.
    session_->ClearSession();
    storage_->Put(stored);
    ASSERT_TRUE(manager_->RestoreSession(ctx_));
    // 4 minutes is under the 5-minute margin, and an empty access token also forces a refresh.
    EXPECT_EQ(client_->Calls().back(), "RefreshToken refresh-1");
    auto s = manager_->GetSession();
    EXPECT_EQ(s->AccessToken, "access-new");
    // The refresh result carries no refresh token, so the stored one is kept.
    EXPECT_EQ(s->RefreshToken, "refresh-1") << "the stored refresh token stays";
    EXPECT_EQ(s->ExpiresAt, clock_.Now() + 1800s);
    EXPECT_EQ(storage_->Stored()->AccessToken, "access-new");
    // The restore's refresh is logged with its user and its success.
    EXPECT_EQ(logger_->Events().back(), "refresh user-1 true");
  }
}

TEST_F(ManagerTest, FailedRestoreRefreshForgetsTheTokensAndReportsExpiry) {
  // A refused refresh and an unreachable service both end as the session-expired error.
  for (auto failure : {TokenRefreshError(ErrSessionExpired()), NetworkError(base::Error("connection refused"))}) {
    client_->OnRefresh([&](const base::Context&, const std::string&) -> base::Result<RefreshResult> {
      return base::Err(failure);
    });
    // Offline is set first to show that a failed restore does not change the state.
    session_->SetState(AuthStateOffline);
    // One minute left is under the margin, so each restore tries a refresh.
    storage_->Put(Stored("access-old", 1min));
    auto r = manager_->RestoreSession(ctx_);
    ASSERT_FALSE(r);
    const AuthError* ae = AsAuthError(r.error());
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->Code, "SESSION_EXPIRED");
    EXPECT_EQ(r.error().message(), "Your session has expired. Please log in again.");
    EXPECT_TRUE(base::Is(r.error(), ErrSessionExpired()));
    // The failed refresh forgets the stored tokens.
    EXPECT_FALSE(storage_->Stored());
    EXPECT_EQ(manager_->GetState(), AuthStateOffline) << "the state is not changed";
    EXPECT_EQ(logger_->Events().back(), "refresh user-1 false");
  }

  // A storage that cannot be read is reported as it is and left alone.
  base::Error unreadable("failed to decrypt access token: bad tag");
  storage_->Put(Stored("access-old", 1h));
  // From here on every load of the storage fails with this error.
  storage_->FailLoad(unreadable);
  auto r = manager_->RestoreSession(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), unreadable));
  // Two clears, one from each failed refresh above; the failed load added none.
  EXPECT_EQ(storage_->clears(), 2);
  // The unreadable tokens are still stored.
  EXPECT_TRUE(storage_->Stored());
}

TEST_F(ManagerTest, LogoutSignsOutLocallyWhateverTheServiceSays) {
  // The service's logout fails and the storage cannot be cleared: logout must still succeed
  // locally.
  client_->OnLogout([](const base::Context&, const std::string&) -> base::Status {
    return base::Err(NetworkError(base::Error("unreachable")));
  });
  storage_->FailClear(base::Error("read-only"));
  ASSERT_TRUE(manager_->LoginWithTokens(Result("access-1", "refresh-1", 3600)));
  manager_->StartTokenRefreshLoop();
  EXPECT_TRUE(manager_->Logout(ctx_));
  // The logout request carries the current access token.
  EXPECT_EQ(client_->Calls().back(), "Logout access-1");
  EXPECT_EQ(manager_->GetState(), AuthStateUnauthenticated);
  EXPECT_FALSE(manager_->GetSession());
  // The clear was attempted once even though it failed.
  EXPECT_EQ(storage_->clears(), 1);
  EXPECT_EQ(logger_->Events().back(), "logout user-1");

  // Without a session nothing is sent and the state stays.
  for (AuthState st : {AuthStateOffline, AuthStatePasswordChangeRequired}) {
    // There is no session here, only a state set directly.
    session_->SetState(st);
    EXPECT_TRUE(manager_->Logout(ctx_));
    EXPECT_EQ(manager_->GetState(), st);
  }
  // Still one logout request and one clear: the sessionless logouts sent nothing and cleared
  // nothing.
  EXPECT_EQ(client_->Count("Logout"), 1);
  EXPECT_EQ(storage_->clears(), 1);
}

TEST_F(ManagerTest, PasswordChangeNeedsASessionAndEndsTheRequiredState) {
  // Without a session the change is refused before any request.
  auto r = manager_->ChangePassword(ctx_, "old", "new-password-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotAuthenticated()));
  EXPECT_EQ(client_->Calls().size(), 0u);

  ASSERT_TRUE(manager_->LoginWithTokens(Result("access-1", "refresh-1", 3600)));
  client_->OnChangePassword([](const base::Context&, const std::string&, const std::string&, const std::string&) -> base::Status {
    return base::Err(WeakPasswordError());
  });
  r = manager_->ChangePassword(ctx_, "old", "weak");
  ASSERT_FALSE(r);
  // The service's refusal comes back with its own code and is logged as a failed change.
  EXPECT_EQ(AsAuthError(r.error())->Code, "WEAK_PASSWORD");
  EXPECT_EQ(logger_->Events().back(), "password user-1 false");

  client_->OnChangePassword([](const base::Context&, const std::string&, const std::string&, const std::string&) -> base::Status {
    return {};
  });
  // Only a success in this state moves it to Authenticated.
  session_->SetState(AuthStatePasswordChangeRequired);
  ASSERT_TRUE(manager_->ChangePassword(ctx_, "old", "Strong-Enough-1"));
  EXPECT_EQ(client_->Calls().back(), "ChangePassword access-1");
  EXPECT_EQ(manager_->GetState(), AuthStateAuthenticated);
  EXPECT_EQ(logger_->Events().back(), "password user-1 true");
  session_->SetState(AuthStateExpired);
  ASSERT_TRUE(manager_->ChangePassword(ctx_, "old", "Strong-Enough-2"));
  // A success in any other state leaves that state as it is.
  EXPECT_EQ(manager_->GetState(), AuthStateExpired) << "only the required state ends";
}

TEST_F(ManagerTest, RefreshLoopRenewsTokensExpiringSoon) {
  std::atomic<int> n{0};
  // Each refresh must use the stored refresh token and gets a new numbered access token.
  client_->OnRefresh([&](const base::Context&, const std::string& token) -> base::Result<RefreshResult> {
    EXPECT_EQ(token, "refresh-1");
    return RefreshResult{"access-" + std::to_string(++n), 3600};
  });
  // Plenty of time left: ticks pass without a request.
  ASSERT_TRUE(manager_->LoginWithTokens(Result("access-0", "refresh-1", 3600)));
  manager_->StartTokenRefreshLoop();
  // Three ticks with an hour left send no refresh.
  ASSERT_TRUE(ticks_.WaitFor(3));
  EXPECT_EQ(client_->Count("RefreshToken"), 0);

  // Under five minutes left: the next tick refreshes.
  clock_.Advance(56min);
  // 56 minutes later only 4 minutes are left, under the margin, so a tick refreshes.
  ASSERT_TRUE(client_->WaitForCount("RefreshToken", 1));
  manager_->StopTokenRefreshLoop();
  // Set only after the stop returns, so on_tick catches any tick that comes later.
  stopped_ = true;
  auto s = manager_->GetSession();
  // Exactly access-1: with 3600 s left again, no later tick refreshed.
  EXPECT_EQ(s->AccessToken, "access-1");
  EXPECT_EQ(s->RefreshToken, "refresh-1");
  // The new expiry counts from the advanced fake clock.
  EXPECT_EQ(s->ExpiresAt, clock_.Now() + 3600s);
  EXPECT_EQ(storage_->Stored()->AccessToken, "access-1");
  EXPECT_EQ(manager_->GetState(), AuthStateAuthenticated);
  EXPECT_EQ(logger_->Events().back(), "refresh user-1 true");
  // Stopping waits for the task: a tick from here on fails the test (see on_tick).
}

TEST_F(ManagerTest, ShortLifetimesRefreshEveryTickAndFailuresKeepTheSession) {
  std::atomic<bool> fail{true};
  client_->OnRefresh([&](const base::Context&, const std::string&) -> base::Result<RefreshResult> {
    // The refresh is refused until the test flips this flag.
    if (fail) return base::Err(TokenRefreshError(ErrSessionExpired()));
    return RefreshResult{"access-new", 120};  // under five minutes: every tick refreshes
  });
  // 60 s is under the 5-minute margin, so every tick tries a refresh.
  ASSERT_TRUE(manager_->LoginWithTokens(Result("access-0", "refresh-1", 60)));
  manager_->StartTokenRefreshLoop();
  ASSERT_TRUE(client_->WaitForCount("RefreshToken", 2));
  // Failed refreshes move the state to Expired.
  EXPECT_EQ(manager_->GetState(), AuthStateExpired);
  // The old tokens stay in the session and in the storage after a failure.
  EXPECT_EQ(manager_->GetSession()->AccessToken, "access-0") << "kept for the next try";
  EXPECT_EQ(storage_->Stored()->AccessToken, "access-0");
  for (const auto& c : client_->Calls()) EXPECT_EQ(c, "RefreshToken refresh-1");

  fail = false;
  int before = client_->Count("RefreshToken");
  // Three more ticks with successful refreshes.
  ASSERT_TRUE(client_->WaitForCount("RefreshToken", before + 3));
  manager_->StopTokenRefreshLoop();
  EXPECT_EQ(manager_->GetSession()->AccessToken, "access-new");
  // A successful refresh only replaces the tokens; the Expired state stays.
  EXPECT_EQ(manager_->GetState(), AuthStateExpired) << "stays until the next login";
}

TEST_F(ManagerTest, OneRefreshTaskAndStoppingCutsARefreshOff) {
  std::atomic<int> inside{0}, most{0}, cancelled{0};
  client_->OnRefresh([&](const base::Context& ctx, const std::string&) -> base::Result<RefreshResult> {
    int k = ++inside;
    most = std::max(most.load(), k);
    // Hangs like an unanswered request until the task is stopped (the limit
    // is only a safety net: reaching it fails the count below).
    (void)ctx.SleepFor(testing::signin::kHoldLimit);
    --inside;
    // Counts the requests that ended because their context was cancelled.
    if (ctx.Err() && base::Is(*ctx.Err(), base::ErrCanceled())) ++cancelled;
    return base::Err(NetworkError(ctx.Err() ? *ctx.Err() : base::Error("not cut off")));
  });
  // 10 s is under the margin, so the first tick sends a refresh.
  ASSERT_TRUE(manager_->LoginWithTokens(Result("access-0", "refresh-1", 10)));
  manager_->StartTokenRefreshLoop();
  ASSERT_TRUE(client_->WaitForCount("RefreshToken", 1));
  // Starting again replaces the running task, cutting its request off.
  manager_->StartTokenRefreshLoop();
  // The second task's request has started after the first task was stopped and joined.
  ASSERT_TRUE(client_->WaitForCount("RefreshToken", 2));
  manager_->StopTokenRefreshLoop();
  // At most one request at a time: the first task's request ended before the second began.
  EXPECT_EQ(most, 1);
  EXPECT_EQ(cancelled, 2) << "both requests ended because their task was stopped";
  // A cancelled refresh leaves the state Authenticated.
  EXPECT_EQ(manager_->GetState(), AuthStateAuthenticated) << "a cut-off refresh is no failure";
  manager_->StopTokenRefreshLoop();  // nothing running: nothing happens
}

// Every operation from several threads at once, with the refresh task
// running; meant for ThreadSanitizer.
TEST_F(ManagerTest, ConcurrentUseFromTheScreenTheLoginTaskAndTheRefreshTask) {
  client_->OnLogin([](const base::Context&, const std::string&, const std::string&) -> base::Result<LoginResult> {
    return Result("access-login", "refresh-1", 60);
  });
  client_->OnRefresh([](const base::Context&, const std::string&) -> base::Result<RefreshResult> {
    return RefreshResult{"access-refreshed", 60};
  });
  client_->OnChangePassword([](const base::Context&, const std::string&, const std::string&, const std::string&) -> base::Status {
    return {};
  });
  // Every lifetime in this test is 60 s, under the 5-minute margin.
  ASSERT_TRUE(manager_->LoginWithTokens(Result("access-0", "refresh-1", 60)));
  manager_->StartTokenRefreshLoop();

  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  // Reader thread: reads until told to stop.
  threads.emplace_back([&] {
    while (!stop) {
      auto s = manager_->GetSession();
      if (s) {
        // Every path here only ever sets refresh-1, so each session read must carry it.
        EXPECT_EQ(s->RefreshToken, "refresh-1");
      }
      (void)manager_->GetState();
      (void)manager_->IsOffline();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50 && !stop; ++i) {
      EXPECT_TRUE(manager_->Login(ctx_, "ada@example.com", "pw"));
      EXPECT_TRUE(manager_->LoginWithTokens(Result("access-sso", "refresh-1", 60)));
    }
  });
  // Password changes while the fake clock moves forward, pushing sessions toward expiry.
  threads.emplace_back([&] {
    for (int i = 0; i < 50 && !stop; ++i) {
      (void)manager_->ChangePassword(ctx_, "a", "b");
      clock_.Advance(1s);
      std::this_thread::yield();
    }
  });
  // Restarter thread: replaces the refresh task and waits for the new one's tick.
  threads.emplace_back([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      // Each task is replaced once it has ticked (the one before was
      // joined when Start returned).
      manager_->StartTokenRefreshLoop();
      EXPECT_TRUE(ticks_.WaitFor(ticks_.Count() + 1));
    }
  });
  // Joins the restarter, the login thread and the password thread; the reader keeps running.
  threads.back().join();
  threads[1].join();
  threads[2].join();
  // Every session here has under five minutes: the running task refreshes.
  EXPECT_TRUE(client_->WaitForCount("RefreshToken", 1));
  stop = true;
  // Clearing the vector destroys the jthreads, which joins the reader.
  threads.clear();
  EXPECT_TRUE(manager_->Logout(ctx_));
  // Logout leaves the state Unauthenticated.
  EXPECT_EQ(manager_->GetState(), AuthStateUnauthenticated);
}

// The manager over the real client and the loopback sign-in service.
TEST(ManagerWithServiceTest, LoginRestoreRefreshAndLogoutOverHttp) {
  testing::signin::FakeSignInService service;
  ASSERT_TRUE(service.ok());
  service.AddUser({"user-9", "grace@example.com", "Correct-Horse-1", true, false});
  // A 120 s lifetime is under the 5-minute margin, so each tick refreshes.
  service.SetTokenLifetime(120);
  auto storage = std::make_shared<MemoryTokenStorage>();
  base::FakeClock clock;
  AuthManagerOptions o;
  o.refresh_interval = 5ms;
  // The real client talks to the loopback service's base URL.
  auto manager = NewAuthManager(NewClient(service.BaseURL()), NewSessionManager(clock), storage,
                                std::make_shared<NoOpAuthLogger>(), o);

  auto wrong = manager->Login(base::Context::Background(), "grace@example.com", "wrong");
  ASSERT_FALSE(wrong);
  // The service's refusal reaches the caller as the invalid-credentials message.
  EXPECT_EQ(wrong.error().message(), "Invalid email or password. Please try again.");

  ASSERT_TRUE(manager->Login(base::Context::Background(), "grace@example.com", "Correct-Horse-1"));
  std::string first = manager->GetSession()->AccessToken;
  manager->StartTokenRefreshLoop();
  // Polls until the refresh task has replaced the first token.
  EXPECT_TRUE(Eventually([&] { return manager->GetSession()->AccessToken != first; }))
      << "a 2-minute token is refreshed at the next tick";
  // The service accepts the refreshed token.
  EXPECT_TRUE(service.IsAccessTokenValid(manager->GetSession()->AccessToken));

  // A second process start restores from the storage, refreshing first.
  auto restored = NewAuthManager(NewClient(service.BaseURL()), NewSessionManager(clock), storage,
                                 std::make_shared<NoOpAuthLogger>(), o);
  // A second manager shares the storage and the clock, as a new process would.
  ASSERT_TRUE(restored->RestoreSession(base::Context::Background()));
  EXPECT_EQ(restored->GetSession()->Email, "grace@example.com");

  // Stopping first ensures the token read next is not replaced before the logout.
  manager->StopTokenRefreshLoop();  // the token below must be the last one
  std::string token = manager->GetSession()->AccessToken;
  EXPECT_TRUE(manager->Logout(base::Context::Background()));
  // The logout revoked that token at the service.
  EXPECT_FALSE(service.IsAccessTokenValid(token));
  EXPECT_FALSE(storage->Stored());

  // A refused refresh at start-up forgets the tokens.
  storage->Put(StoredTokens{"a", "refresh-unknown", base::UnixSeconds(clock.Now()), "user-9", "grace@example.com"});
  // The stored expiry is now, so the restore tries a refresh, which the service refuses for the
  // unknown refresh token.
  auto expired = restored->RestoreSession(base::Context::Background());
  ASSERT_FALSE(expired);
  EXPECT_EQ(AsAuthError(expired.error())->Code, "SESSION_EXPIRED");
  // The refused refresh forgets the stored tokens.
  EXPECT_FALSE(storage->Stored());
}

}  // namespace
}  // namespace orvane::gui::auth

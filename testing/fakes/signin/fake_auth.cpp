#include "testing/fakes/signin/fake_auth.h"

#include <algorithm>

namespace orvane::testing::signin {

using gui::auth::LoginResult;
using gui::auth::RefreshResult;
using gui::auth::StoredTokens;
using gui::auth::ValidateResult;

// Each of the three storage calls counts itself before checking its injected failure. Failed
// attempts are therefore counted too, and a failure leaves stored_ as it was.
base::Status MemoryTokenStorage::ClearTokens() {
  std::lock_guard lk(mu_);
  ++clears_;
  if (fail_clear_) return base::Err(*fail_clear_);
  stored_.reset();
  return {};
}

base::Result<std::optional<StoredTokens>> MemoryTokenStorage::LoadTokens() {
  std::lock_guard lk(mu_);
  ++loads_;
  if (fail_load_) return base::Err(*fail_load_);
  return stored_;
}

base::Status MemoryTokenStorage::SaveTokens(const StoredTokens& tokens) {
  std::lock_guard lk(mu_);
  ++saves_;
  if (fail_save_) return base::Err(*fail_save_);
  stored_ = tokens;
  return {};
}

std::optional<StoredTokens> MemoryTokenStorage::Stored() const {
  std::lock_guard lk(mu_);
  return stored_;
}

// Sets the stored tokens without touching the counters, so seeding state does not show up as a
// save.
void MemoryTokenStorage::Put(std::optional<StoredTokens> tokens) {
  std::lock_guard lk(mu_);
  stored_ = std::move(tokens);
}

// nullopt clears the injected failure; a set error fails every load from then on until it is
// cleared.
void MemoryTokenStorage::FailLoad(std::optional<base::Error> e) {
  std::lock_guard lk(mu_);
  fail_load_ = std::move(e);
}
void MemoryTokenStorage::FailSave(std::optional<base::Error> e) {
  std::lock_guard lk(mu_);
  fail_save_ = std::move(e);
}
void MemoryTokenStorage::FailClear(std::optional<base::Error> e) {
  std::lock_guard lk(mu_);
  fail_clear_ = std::move(e);
}

void FakeAuthClient::OnLogin(LoginHook h) {
  std::lock_guard lk(mu_);
  login_ = std::move(h);
}
void FakeAuthClient::OnRefresh(RefreshHook h) {
  std::lock_guard lk(mu_);
  refresh_ = std::move(h);
}
void FakeAuthClient::OnLogout(TokenHook h) {
  std::lock_guard lk(mu_);
  logout_ = std::move(h);
}
void FakeAuthClient::OnChangePassword(ChangeHook h) {
  std::lock_guard lk(mu_);
  change_ = std::move(h);
}

// Notified after the lock is released, so woken waiters can take mu_ at once.
void FakeAuthClient::Record(std::string call) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
}

base::Status FakeAuthClient::ChangePassword(const base::Context& ctx, const std::string& access_token,
                                            const std::string& current_password, const std::string& new_password) {
  ChangeHook h;
  {
    std::lock_guard lk(mu_);
    h = change_;
  }
  // The call is recorded before the hook runs, so a waiter sees it even while the hook blocks.
  Record("ChangePassword " + access_token);
  // Unscripted Login, RefreshToken and ChangePassword fail with "not scripted"; an unscripted
  // Logout succeeds.
  if (!h) return base::Err("not scripted");
  return h(ctx, access_token, current_password, new_password);
}

base::Result<LoginResult> FakeAuthClient::Login(const base::Context& ctx, const std::string& email,
                                                const std::string& password) {
  LoginHook h;
  {
    std::lock_guard lk(mu_);
    h = login_;
  }
  Record("Login " + email);
  if (!h) return base::Err("not scripted");
  return h(ctx, email, password);
}

base::Status FakeAuthClient::Logout(const base::Context& ctx, const std::string& access_token) {
  TokenHook h;
  {
    std::lock_guard lk(mu_);
    h = logout_;
  }
  Record("Logout " + access_token);
  if (!h) return {};
  return h(ctx, access_token);
}

base::Result<RefreshResult> FakeAuthClient::RefreshToken(const base::Context& ctx, const std::string& refresh_token) {
  RefreshHook h;
  {
    std::lock_guard lk(mu_);
    h = refresh_;
  }
  Record("RefreshToken " + refresh_token);
  if (!h) return base::Err("not scripted");
  return h(ctx, refresh_token);
}

// Takes no hook: every token validates, with a default ValidateResult.
base::Result<ValidateResult> FakeAuthClient::ValidateToken(const base::Context&, const std::string& access_token) {
  Record("ValidateToken " + access_token);
  return ValidateResult{};
}

std::vector<std::string> FakeAuthClient::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeAuthClient::Count(const std::string& operation) const {
  std::lock_guard lk(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                        [&](const std::string& c) { return c.starts_with(operation + " "); }));
}

// Uses the same match as Count, checked again after each Record; returns false when the timeout
// passes first.
bool FakeAuthClient::WaitForCount(const std::string& operation, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.starts_with(operation + " "); }) >= n;
  });
}

void RecordingAuthLogger::Add(std::string e) {
  std::lock_guard lk(mu_);
  events_.push_back(std::move(e));
}
void RecordingAuthLogger::LogLoginAttempt(const std::string& email) { Add("attempt " + email); }
void RecordingAuthLogger::LogLoginFailure(const std::string& email, const std::string& code) {
  Add("failure " + email + " " + code);
}
void RecordingAuthLogger::LogLoginSuccess(const std::string& user_id, const std::string& email) {
  Add("success " + user_id + " " + email);
}
void RecordingAuthLogger::LogLogout(const std::string& user_id) { Add("logout " + user_id); }
void RecordingAuthLogger::LogPasswordChange(const std::string& user_id, bool success) {
  Add("password " + user_id + (success ? " true" : " false"));
}
void RecordingAuthLogger::LogTokenRefresh(const std::string& user_id, bool success) {
  Add("refresh " + user_id + (success ? " true" : " false"));
}

std::vector<std::string> RecordingAuthLogger::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

}  // namespace orvane::testing::signin

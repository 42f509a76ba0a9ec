// In-process stand-ins for the sign-in manager's collaborators: a token
// storage in memory, a client whose answers tests script, and an event
// logger that records. All are safe to call from several threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/gui/auth/types.h"
#include "testing/fakes/signin/wait_limits.h"

namespace orvane::testing::signin {

class MemoryTokenStorage final : public gui::auth::TokenStorageInterface {
 public:
  base::Status ClearTokens() override;
  base::Result<std::optional<gui::auth::StoredTokens>> LoadTokens() override;
  base::Status SaveTokens(const gui::auth::StoredTokens& tokens) override;

  // What is stored now.
  std::optional<gui::auth::StoredTokens> Stored() const;
  void Put(std::optional<gui::auth::StoredTokens> tokens);
  // Each operation fails with its error until it is reset.
  void FailLoad(std::optional<base::Error> e);
  void FailSave(std::optional<base::Error> e);
  void FailClear(std::optional<base::Error> e);
  int saves() const { return saves_; }
  int clears() const { return clears_; }
  int loads() const { return loads_; }

 private:
  mutable std::mutex mu_;
  std::optional<gui::auth::StoredTokens> stored_;
  std::optional<base::Error> fail_load_, fail_save_, fail_clear_;
  std::atomic<int> saves_{0}, clears_{0}, loads_{0};
};

// Each operation runs its hook; without one it fails with "not scripted".
class FakeAuthClient final : public gui::auth::AuthClientInterface {
 public:
  using LoginHook = std::function<base::Result<gui::auth::LoginResult>(const base::Context&, const std::string& email,
                                                                       const std::string& password)>;
  using RefreshHook = std::function<base::Result<gui::auth::RefreshResult>(const base::Context&, const std::string&)>;
  using TokenHook = std::function<base::Status(const base::Context&, const std::string& access_token)>;
  using ChangeHook = std::function<base::Status(const base::Context&, const std::string& access_token,
                                                const std::string& current, const std::string& next)>;

  void OnLogin(LoginHook h);
  void OnRefresh(RefreshHook h);
  void OnLogout(TokenHook h);
  void OnChangePassword(ChangeHook h);

  base::Status ChangePassword(const base::Context& ctx, const std::string& access_token, const std::string& current_password,
                              const std::string& new_password) override;
  base::Result<gui::auth::LoginResult> Login(const base::Context& ctx, const std::string& email,
                                             const std::string& password) override;
  base::Status Logout(const base::Context& ctx, const std::string& access_token) override;
  base::Result<gui::auth::RefreshResult> RefreshToken(const base::Context& ctx, const std::string& refresh_token) override;
  base::Result<gui::auth::ValidateResult> ValidateToken(const base::Context& ctx, const std::string& access_token) override;

  // "Login email", "RefreshToken <token>", "Logout <token>", "ChangePassword <token>".
  std::vector<std::string> Calls() const;
  int Count(const std::string& operation) const;
  // Waits until `operation` has been called at least n times.
  bool WaitForCount(const std::string& operation, int n, std::chrono::milliseconds timeout = kWaitLimit) const;

 private:
  void Record(std::string call);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  LoginHook login_;
  RefreshHook refresh_;
  TokenHook logout_;
  ChangeHook change_;
  std::vector<std::string> calls_;
};

class RecordingAuthLogger final : public gui::auth::AuthEventLogger {
 public:
  void LogLoginAttempt(const std::string& email) override;
  void LogLoginFailure(const std::string& email, const std::string& code) override;
  void LogLoginSuccess(const std::string& user_id, const std::string& email) override;
  void LogLogout(const std::string& user_id) override;
  void LogPasswordChange(const std::string& user_id, bool success) override;
  void LogTokenRefresh(const std::string& user_id, bool success) override;

  // "attempt <email>", "failure <email> <code>", "success <id> <email>",
  // "logout <id>", "password <id> true|false", "refresh <id> true|false".
  std::vector<std::string> Events() const;

 private:
  void Add(std::string e);
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace orvane::testing::signin

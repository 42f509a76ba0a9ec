// The client of the sign-in service: JSON under "/v1/auth/". Every failure
// becomes an AuthError whose message the screens show unchanged. It keeps no
// session: each call is given the token it needs. Safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/gui/auth/types.h"
#include "pkg/platform/http/client.h"

namespace orvane::gui::auth {

// Replies larger than this are refused; sign-in replies are a few hundred bytes.
inline constexpr std::size_t kMaxReplyBytes = 1u << 20;

// "QUILLFEN_API_URL" when set and not empty, else "http://localhost:8080".
std::string GetAPIURL();

// The limit of one request: connecting, sending, the answer and its body.
inline constexpr std::chrono::milliseconds kRequestLimit = std::chrono::seconds(30);

class Client final : public AuthClientInterface {
 public:
  // Plain http is refused unless the host is loopback; redirects are not
  // followed; `limit` per request (tests give a shorter one).
  explicit Client(std::string base_url, std::chrono::milliseconds limit = kRequestLimit);

  base::Status ChangePassword(const base::Context& ctx, const std::string& access_token,
                              const std::string& current_password, const std::string& new_password) override;
  base::Result<LoginResult> Login(const base::Context& ctx, const std::string& email, const std::string& password) override;
  base::Status Logout(const base::Context& ctx, const std::string& access_token) override;
  base::Result<RefreshResult> RefreshToken(const base::Context& ctx, const std::string& refresh_token) override;
  base::Result<ValidateResult> ValidateToken(const base::Context& ctx, const std::string& access_token) override;

  const std::string& baseURL() const { return base_url_; }

 private:
  struct Reply;
  base::Result<Reply> Send(const base::Context& ctx, const char* method, const char* path, std::string body,
                           const std::string* bearer) const;
  static base::Error handleErrorResponse(const Reply& reply);

  std::string base_url_;
  platform::http::Client http_;
};

std::shared_ptr<Client> NewClient(std::string base_url);

}  // namespace orvane::gui::auth

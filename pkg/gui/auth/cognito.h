// Single sign-on through the hosted sign-in pages of Amazon Cognito: the
// OAuth 2.0 authorization-code flow with PKCE (S256) and a loopback
// callback server that lives for one attempt.
//
// One attempt: WebViewLogin::StartLogin, open the returned address in the
// browser, then WaitForResult (or Shutdown when the browser cannot be
// opened). The result feeds AuthManager::LoginWithTokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/gui/auth/types.h"

namespace orvane::gui::auth {

inline constexpr const char* kDefaultRedirectURI = "http://localhost:8765/callback";
inline constexpr const char* kCallbackPath = "/callback";

struct CognitoConfig {
  std::string Region;      // "COGNITO_REGION", default "us-east-1"
  std::string UserPoolID;  // "COGNITO_USER_POOL_ID"; when set, the ID token's issuer must be this pool
  std::string ClientID;    // "COGNITO_CLIENT_ID"
  std::string Domain;      // "COGNITO_DOMAIN", the prefix of the hosted-UI domain
  std::string RedirectURI; // "COGNITO_REDIRECT_URI", default kDefaultRedirectURI
  std::vector<std::string> Scopes{"openid", "email", "profile"};
  // Where the hosted pages are; empty means the prefix domain of Domain in
  // Region. Set only by code (the loopback fake in tests), never from outside.
  std::string HostedUIBase;

  // https://<Domain>.auth.<Region>.amazoncognito.com, or HostedUIBase.
  std::string BaseURL() const;
  std::string AuthorizeURL(std::string_view state, std::string_view code_challenge) const;
  std::string TokenURL() const;
  // Client, domain and region given, the last two DNS labels.
  bool IsConfigured() const;
};

// From the environment, read at each call; a variable set but empty counts as unset.
CognitoConfig DefaultCognitoConfig();

// One attempt's outcome; when Error is set the other fields are empty.
struct OAuthResult {
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  std::int64_t ExpiresIn = 0;
  std::string TokenType;
  std::optional<base::Error> Error;
};

// 32 random bytes, URL-safe Base64 with padding (44 characters).
base::Result<std::string> generateState();

// The PKCE S256 challenge of a verifier: URL-safe Base64 of its SHA-256, unpadded.
std::string PKCEChallenge(std::string_view verifier);

// The claims of an ID token that sign-in reads or checks.
struct IDTokenClaims {
  std::string Sub;
  std::string Email;
  bool EmailVerified = false;
  std::vector<std::string> Audience;
  std::string Issuer;
  std::string TokenUse;
  std::optional<std::int64_t> Expiry;  // Unix seconds
};

// Reads the payload of a token of three dot-separated parts. The token came
// straight from the token endpoint over TLS, so its signature is not checked
// here; its claims are (checkIDTokenClaims).
base::Result<IDTokenClaims> parseIDToken(std::string_view token);
// The audience is the client, the token is an ID token, it has not expired
// (a minute of clock skew allowed) and, with a user pool set, it is that
// pool's.
base::Status checkIDTokenClaims(const IDTokenClaims& claims, const CognitoConfig& config, base::SystemTime now);

class CognitoOAuth {
 public:
  explicit CognitoOAuth(CognitoConfig config);
  ~CognitoOAuth();
  CognitoOAuth(const CognitoOAuth&) = delete;
  CognitoOAuth& operator=(const CognitoOAuth&) = delete;

  // Checks the settings, makes the state and the PKCE verifier, and starts
  // listening on the redirect address's loopback host and port.
  base::Status StartCallbackServer();
  std::string GetAuthURL() const;
  // The first delivered result, or the context's error when it ends first.
  OAuthResult WaitForResult(const base::Context& ctx);
  // Cancels a token exchange under way and stops the server. Idempotent.
  void Shutdown();

 private:
  struct Server;
  struct CallbackRequest {
    std::string state, error, error_description, code;
  };
  struct Page {
    bool success;
    std::string message;
  };
  Page handleCallback(const CallbackRequest& req);
  OAuthResult exchangeCodeForTokens(const std::string& code);
  void sendResult(OAuthResult r);

  CognitoConfig config_;
  std::string state_;
  std::string code_verifier_;
  base::Channel<OAuthResult> resultCh_{1};
  std::mutex mu_;  // closed_ and the delivery of a result
  bool closed_ = false;
  std::unique_ptr<Server> server_;
};

std::shared_ptr<CognitoOAuth> NewCognitoOAuth(CognitoConfig config);

class WebViewLogin {
 public:
  WebViewLogin(CognitoConfig config, std::shared_ptr<CognitoOAuth> oauth, const base::Clock& clock = base::SystemClock());

  // The authorize address to open in the browser.
  base::Result<std::string> StartLogin();
  // Waits for the callback, then shuts the server down whatever happened.
  base::Result<LoginResult> WaitForResult(const base::Context& ctx);
  std::string GetAuthURL() const { return oauth_->GetAuthURL(); }
  void Shutdown() { oauth_->Shutdown(); }

 private:
  CognitoConfig config_;
  std::shared_ptr<CognitoOAuth> oauth_;
  const base::Clock& clock_;
};

std::shared_ptr<WebViewLogin> NewWebViewLogin(CognitoConfig config, std::shared_ptr<CognitoOAuth> oauth,
                                              const base::Clock& clock = base::SystemClock());

// The page shown in the browser after a callback; every text is escaped.
std::string renderCallbackPage(bool success, std::string_view message);

}  // namespace orvane::gui::auth

// A loopback stand-in for the hosted sign-in pages: "/oauth2/authorize"
// signs the configured user in at once and redirects to the redirect address
// with a code and the state (or an error); "/oauth2/token" exchanges a code
// once, checking the client, the redirect address and the PKCE verifier, and
// returns tokens with an ID token. Scripted replies take precedence per route.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "testing/fakes/signin/scripted_server.h"

namespace orvane::testing::signin {

inline constexpr const char* kAuthorizePath = "/oauth2/authorize";
inline constexpr const char* kTokenPath = "/oauth2/token";

class FakeCognito : public ScriptedServer {
 public:
  struct Options {
    std::string client_id = "fake-client";
    std::string region = "us-east-1";
    std::string user_pool_id = "us-east-1_fakepool";
    std::string sub = "sso-user-1";
    std::string email = "sso.user@example.com";
    bool email_verified = true;
    std::int64_t expires_in = 3600;
  };
  using TokenIssuer = std::function<std::pair<std::string, std::string>(const std::string& email)>;

  explicit FakeCognito(Options options, int port = 0);
  ~FakeCognito() override;

  // What CognitoConfig::HostedUIBase is set to.
  std::string BaseURL() const { return Url(); }
  const Options& options() const { return options_; }

  // The next authorization ends with this error instead of a code.
  void DenyNextAuthorization(std::string error, std::string description);
  // Claims merged over the ID token's own (null removes one).
  void SetIDTokenClaims(nlohmann::json overrides);
  // Makes the access and refresh tokens (default: random texts).
  void SetTokenIssuer(TokenIssuer issuer);
  // Codes issued and not yet exchanged.
  std::size_t PendingCodes() const;

  // An unsigned token of three parts around the claims.
  static std::string MakeIDToken(const nlohmann::json& claims);

 private:
  struct Grant {
    std::string client_id, redirect_uri, code_challenge;
  };
  void HandleAuthorize(const httplib::Request& req, httplib::Response& res);
  void HandleToken(const httplib::Request& req, httplib::Response& res);

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Grant> codes_;
  std::optional<std::pair<std::string, std::string>> deny_;
  nlohmann::json claim_overrides_ = nlohmann::json::object();
  TokenIssuer issuer_;
  std::uint64_t counter_ = 0;
};

}  // namespace orvane::testing::signin

/*
 * Serves a two-step authorization-code flow with PKCE on loopback. HandleAuthorize validates the
 * query, then either uses up a one-shot denial or mints a code, stores its client, redirect
 * address and challenge in codes_, and answers with a 302 to the redirect address. HandleToken
 * redeems that code once, rechecks the stored values and the verifier, and builds the reply,
 * taking the access and refresh tokens from the issuer when one is set. mu_ guards codes_, the
 * denial, the claim overrides, the issuer and the counter.
 */
#include "testing/fakes/signin/fake_cognito.h"

#include <ctime>
#include <random>

#include "pkg/base/base64.h"
#include "pkg/gui/auth/cognito.h"
#include "pkg/platform/http/url.h"

namespace orvane::testing::signin {

namespace {

using nlohmann::json;
namespace http = platform::http;
using base::Base64URLEncode;

std::string Random() {
  // Each thread seeds its own generator once, so concurrent handlers never share generator state;
  // the result is the decimal text of one 64-bit draw.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

void OAuthError(httplib::Response& res, int status, const std::string& error, const std::string& description) {
  res.status = status;
  res.set_content(json{{"error", error}, {"error_description", description}}.dump(), "application/json");
}

}  // namespace

FakeCognito::FakeCognito(Options options, int port) : ScriptedServer(port), options_(std::move(options)) {
  Route("GET", kAuthorizePath, [this](const auto& req, auto& res) { HandleAuthorize(req, res); });
  Route("POST", kTokenPath, [this](const auto& req, auto& res) { HandleToken(req, res); });
  Start();
}

FakeCognito::~FakeCognito() { Stop(); }

void FakeCognito::DenyNextAuthorization(std::string error, std::string description) {
  std::lock_guard lk(mu_);
  deny_ = {std::move(error), std::move(description)};
}

void FakeCognito::SetIDTokenClaims(json overrides) {
  std::lock_guard lk(mu_);
  claim_overrides_ = std::move(overrides);
}

void FakeCognito::SetTokenIssuer(TokenIssuer issuer) {
  std::lock_guard lk(mu_);
  issuer_ = std::move(issuer);
}

std::size_t FakeCognito::PendingCodes() const {
  std::lock_guard lk(mu_);
  return codes_.size();
}

std::string FakeCognito::MakeIDToken(const json& claims) {
  std::string header = json{{"alg", "RS256"}, {"kid", "fake-key"}, {"typ", "JWT"}}.dump();
  // The signature part is a fixed text, so the token decodes into a header and claims but never
  // verifies against a key.
  return Base64URLEncode(header, false) + "." + Base64URLEncode(claims.dump(), false) + "." +
         Base64URLEncode("not-a-signature", false);
}

void FakeCognito::HandleAuthorize(const httplib::Request& req, httplib::Response& res) {
  auto p = [&](const char* k) { return req.get_param_value(k); };
  if (p("client_id") != options_.client_id) return OAuthError(res, 400, "invalid_client", "unknown client");
  if (p("response_type") != "code") return OAuthError(res, 400, "unsupported_response_type", "code only");
  if (p("code_challenge_method") != "S256" || p("code_challenge").empty())
    return OAuthError(res, 400, "invalid_request", "PKCE with S256 is required");
  // Padding with spaces matches openid only as a whole word: "openid email" becomes " openid email
  // " and passes, while "openidx" does not.
  std::string scope = " " + p("scope") + " ";
  if (scope.find(" openid ") == std::string::npos) return OAuthError(res, 400, "invalid_scope", "openid is required");
  std::string redirect = p("redirect_uri");
  auto u = http::ParseUrl(redirect);
  if (!u || !http::IsLoopbackHost(u->host)) return OAuthError(res, 400, "invalid_request", "redirect_uri not allowed");

  std::string query;
  {
    std::lock_guard lk(mu_);
    if (deny_) {
      query = http::EncodeQuery({{"error", deny_->first}, {"error_description", deny_->second}, {"state", p("state")}});
      deny_.reset();
    } else {
      // Codes look like code-3-<random>: the counter keeps them distinct within a run and the
      // random tail makes them differ between runs.
      std::string code = "code-" + std::to_string(++counter_) + "-" + Random();
      codes_[code] = Grant{p("client_id"), redirect, p("code_challenge")};
      query = http::EncodeQuery({{"code", code}, {"state", p("state")}});
    }
  }
  res.status = 302;
  res.set_header("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + query);
}

void FakeCognito::HandleToken(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
    return OAuthError(res, 400, "invalid_request", "form body expected");
  auto p = [&](const char* k) { return req.get_param_value(k); };
  if (p("grant_type") != "authorization_code") return OAuthError(res, 400, "unsupported_grant_type", "");
  Grant grant;
  json overrides;
  TokenIssuer issuer;
  {
    std::lock_guard lk(mu_);
    auto it = codes_.find(p("code"));
    if (it == codes_.end()) return OAuthError(res, 400, "invalid_grant", "unknown or used code");
    grant = it->second;
    codes_.erase(it);  // a code is good once, even when the request fails below
    // The overrides and the issuer are copied so that the issuer runs after mu_ is released. It
    // may call into another server, as the issuer set in main does.
    overrides = claim_overrides_;
    issuer = issuer_;
  }
  if (p("client_id") != grant.client_id) return OAuthError(res, 400, "invalid_client", "client mismatch");
  if (p("redirect_uri") != grant.redirect_uri) return OAuthError(res, 400, "invalid_grant", "redirect_uri mismatch");
  if (gui::auth::PKCEChallenge(p("code_verifier")) != grant.code_challenge)
    return OAuthError(res, 400, "invalid_grant", "code_verifier does not match");

  auto tokens = issuer ? issuer(options_.email)
                       : std::pair<std::string, std::string>{"sso-access-" + Random(), "sso-refresh-" + Random()};
  // exp is one hour after iat whatever options_.expires_in is; that option only sets the
  // expires_in field of the reply.
  std::int64_t now = std::time(nullptr);
  json claims{{"sub", options_.sub},
              {"email", options_.email},
              {"email_verified", options_.email_verified},
              {"aud", options_.client_id},
              {"iss", "https://cognito-idp." + options_.region + ".amazonaws.com/" + options_.user_pool_id},
              {"token_use", "id"},
              {"auth_time", now},
              {"iat", now},
              {"exp", now + 3600}};
  // Overrides apply last: a null value removes that claim and any other value replaces or adds it,
  // so {"email_verified": false, "aud": null} flips one claim and drops another.
  for (const auto& [k, v] : overrides.items()) {
    if (v.is_null()) {
      claims.erase(k);
    } else {
      claims[k] = v;
    }
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json{{"access_token", tokens.first},
                       {"refresh_token", tokens.second},
                       {"id_token", MakeIDToken(claims)},
                       {"expires_in", options_.expires_in},
                       {"token_type", "Bearer"}}
                      .dump(),
                  "application/json");
}

}  // namespace orvane::testing::signin

/*
 * Tests single sign-on piece by piece and then end to end. The pure parts are checked directly:
 * the configuration read from the environment and its DNS-label checks, the authorize address, the
 * state and the PKCE challenge, ID token parsing and claim checks, and the callback page. The
 * SingleSignOnTest fixture then runs whole attempts against a fake hosted-UI server and a fake
 * browser on a free loopback port. Each attempt gets a fresh CognitoOAuth and WebViewLogin.
 * StartLogin must come before any callback, because it opens the listener and makes the state.
 * WebViewLogin::WaitForResult closes the server afterwards, so tests that need it alive wait on
 * the CognitoOAuth directly.
 */
#include "pkg/gui/auth/cognito.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/gui/auth/client.h"
#include "pkg/gui/auth/manager.h"
#include "pkg/platform/http/client.h"
#include "pkg/platform/http/url.h"
#include "testing/fakes/signin/fake_auth.h"
#include "testing/fakes/signin/fake_browser.h"
#include "testing/fakes/signin/fake_cognito.h"
#include "testing/fakes/signin/fake_signin_service.h"
#include "testing/support/http_server.h"

namespace orvane::gui::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::signin::FakeBrowser;
using testing::signin::FakeCognito;
namespace fake = testing::signin;
namespace http = platform::http;

// Returns the first decoded value of the key. It also returns an empty string when the address or
// query fails to parse, so a missing key and an empty value look the same.
std::string QueryValue(const std::string& url, const std::string& key) {
  auto u = http::ParseUrl(url);
  if (!u) return "";
  auto q = http::ParseQuery(u->raw_query);
  if (!q) return "";
  for (const auto& [k, v] : *q) {
    if (k == key) return v;
  }
  return "";
}

// Keys come back undecoded and in their order of appearance, which is what lets the tests check
// key order. A part without '=' counts whole as a key, because find returns npos and substr then
// takes everything.
std::vector<std::string> QueryKeys(std::string_view raw) {
  std::vector<std::string> keys;
  for (const auto& part : base::Split(raw, "&")) keys.push_back(part.substr(0, part.find('=')));
  return keys;
}

// Region, pool and client are taken from the fake's own options so that the tokens it issues pass
// checkIDTokenClaims. HostedUIBase points every endpoint at the fake. Domain must still be a valid
// label, or IsConfigured fails and StartLogin refuses.
CognitoConfig TestConfig(const FakeCognito& idp, int port) {
  CognitoConfig c;
  c.Region = idp.options().region;
  c.UserPoolID = idp.options().user_pool_id;
  c.ClientID = idp.options().client_id;
  c.Domain = "orvane-test";
  c.RedirectURI = "http://localhost:" + std::to_string(port) + "/callback";
  c.HostedUIBase = idp.BaseURL();
  return c;
}

// Saves and unsets the named variables on construction and puts them back on destruction, so one
// test's setenv calls do not reach another test.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // A variable that was unset is recorded as nullopt rather than as an empty string. The
      // destructor then unsets it again instead of leaving it set but empty.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n.c_str());
    }
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(CognitoConfigTest, EnvironmentDefaultsAndDnsLabels) {
  EnvGuard env({"COGNITO_REGION", "COGNITO_USER_POOL_ID", "COGNITO_CLIENT_ID", "COGNITO_DOMAIN", "COGNITO_REDIRECT_URI"});
  CognitoConfig d = DefaultCognitoConfig();
  EXPECT_EQ(d.Region, "us-east-1");
  EXPECT_EQ(d.RedirectURI, "http://localhost:8765/callback");
  EXPECT_EQ(d.Scopes, (std::vector<std::string>{"openid", "email", "profile"}));
  // With no client ID and no domain in the environment, the defaults alone are not enough to count
  // as configured.
  EXPECT_FALSE(d.IsConfigured());

  ::setenv("COGNITO_CLIENT_ID", "client-1", 1);
  ::setenv("COGNITO_DOMAIN", "orvane", 1);
  ::setenv("COGNITO_REGION", "", 1);  // set but empty counts as unset
  ::setenv("COGNITO_USER_POOL_ID", "eu-west-1_abc", 1);
  // COGNITO_REGION is set to an empty string here, yet Region still falls back to us-east-1.
  d = DefaultCognitoConfig();
  EXPECT_EQ(d.Region, "us-east-1");
  EXPECT_EQ(d.UserPoolID, "eu-west-1_abc");
  EXPECT_TRUE(d.IsConfigured());
  // HostedUIBase is empty, so the token address is built from Domain and Region.
  EXPECT_EQ(d.TokenURL(), "https://orvane.auth.us-east-1.amazoncognito.com/oauth2/token");

  struct Case {
    const char* domain;
    const char* region;
    bool configured;
  };
  // Domain and Region must each be plain DNS labels: letters, digits and inner hyphens only. Dots,
  // slashes, spaces, a leading or trailing hyphen and emptiness are all refused, so neither value
  // can steer the host to another name.
  const Case cases[] = {
      {"orvane-sync", "eu-central-1", true},
      {"Orvane1", "us-east-1", true},
      {"evil.example.com/x?", "us-east-1", false},
      {"evil.example", "us-east-1", false},
      {"orvane", "us-east-1.evil.example", false},
      {"-orvane", "us-east-1", false},
      {"orvane-", "us-east-1", false},
      {"orvane", "us east", false},
      {"", "us-east-1", false},
      {"orvane", "", false},
  };
  for (const auto& c : cases) {
    CognitoConfig cfg = d;
    cfg.Domain = c.domain;
    cfg.Region = c.region;
    EXPECT_EQ(cfg.IsConfigured(), c.configured) << c.domain << " / " << c.region;
  }
  // The limit is the DNS maximum of 63 characters per label: 63 is accepted and 64 is refused.
  CognitoConfig long_label = d;
  long_label.Domain = std::string(64, 'a');
  EXPECT_FALSE(long_label.IsConfigured());
  long_label.Domain = std::string(63, 'a');
  EXPECT_TRUE(long_label.IsConfigured());
  CognitoConfig no_client = d;
  no_client.ClientID.clear();
  EXPECT_FALSE(no_client.IsConfigured());
}

TEST(CognitoConfigTest, AuthorizeAddressKeepsItsKeysInOrder) {
  CognitoConfig c;
  c.Region = "eu-west-1";
  c.ClientID = "client 1";
  c.Domain = "orvane";
  c.RedirectURI = "http://localhost:8765/callback";
  // Keys are sorted by name and values are form-encoded. The space in "client 1" becomes '+', and
  // the '=' in the state becomes %3D.
  EXPECT_EQ(c.AuthorizeURL("st=", "challenge"),
            "https://orvane.auth.eu-west-1.amazoncognito.com/oauth2/authorize?client_id=client+1&code_challenge=challenge"
            "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback&response_type=code"
            "&scope=openid+email+profile&state=st%3D");
  // openid is moved to the front and the other scopes keep their order, so {email, openid,
  // custom/read} becomes "openid email custom/read".
  c.Scopes = {"email", "openid", "custom/read"};
  EXPECT_EQ(QueryValue(c.AuthorizeURL("s", "c"), "scope"), "openid email custom/read");
}

TEST(CognitoStateTest, StateIsFortyFourUrlSafeCharacters) {
  auto a = generateState();
  auto b = generateState();
  ASSERT_TRUE(a && b);
  // 32 bytes make ten full 3-byte groups (40 characters) plus 2 leftover bytes (4 characters, one
  // of them '='), giving 44 characters that end in a single pad.
  EXPECT_EQ(a->size(), 44u);
  EXPECT_EQ(a->back(), '=');
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="), std::string::npos);
  // Two calls differ, as expected of fresh random bytes.
  EXPECT_NE(*a, *b);
}

// The challenge is 43 characters long: the 32-byte digest is encoded without padding.
TEST(CognitoStateTest, PKCEChallengeOfTheWorkedExample) {
  // RFC 7636, appendix B.
  EXPECT_EQ(PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

std::string Token(const std::string& payload) {
  // The header and signature parts are literal text because parseIDToken only decodes the middle
  // part and never checks the signature.
  return "header." + base::Base64URLEncode(payload, false) + ".signature";
}

TEST(IDTokenTest, ParsingFailuresAndMissingClaims) {
  auto ok = parseIDToken(Token(R"({"sub":"s-1","email":"a@example.com","email_verified":true,"aud":"c","exp":5})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Sub, "s-1");
  EXPECT_EQ(ok->Email, "a@example.com");
  EXPECT_TRUE(ok->EmailVerified);
  EXPECT_EQ(ok->Audience, (std::vector<std::string>{"c"}));
  EXPECT_EQ(ok->Expiry, 5);

  // An empty claims object still parses. Missing claims keep their defaults, and Expiry stays
  // unset, which checkIDTokenClaims refuses later.
  auto empty = parseIDToken(Token("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Sub, "");
  EXPECT_FALSE(empty->EmailVerified);
  EXPECT_FALSE(empty->Expiry);

  struct Case {
    std::string token;
    const char* error;
  };
  // Only exactly three parts are accepted. The payload must be unpadded URL-safe Base64, so a
  // padded payload fails at its first '='. email_verified must be a JSON bool, not a string. aud
  // may be a string or a list of strings. None of the error texts echo the claim values.
  const Case cases[] = {
      {"two.parts", "invalid ID token format"},
      {"a.b.c.d", "invalid ID token format"},
      {"a.not*base64.c", "failed to decode ID token payload: illegal base64 data at input byte 3"},
      {"a." + base::Base64URLEncode("{}", true) + ".c", "failed to decode ID token payload: illegal base64 data at input byte 3"},
      {Token(R"({"email_verified":"true"})"),
       "failed to parse ID token claims: json: cannot unmarshal string into field \"email_verified\" of type bool"},
      {Token(R"({"sub":"secret-sub" broken)"), "failed to parse ID token claims: invalid JSON at offset 21"},
      {Token(R"({"aud":[1]})"),
       "failed to parse ID token claims: json: cannot unmarshal into field \"aud\" of type string or list of strings"},
  };
  for (const auto& c : cases) {
    auto r = parseIDToken(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().message(), c.error) << c.token;
  }
}

TEST(IDTokenTest, ClaimsMustBeForThisClientPoolAndTime) {
  CognitoConfig cfg;
  cfg.Region = "eu-west-1";
  cfg.ClientID = "client-1";
  cfg.UserPoolID = "eu-west-1_pool";
  base::SystemTime now = base::SystemTime(std::chrono::seconds(1'700'000'000));
  // Builds claims that are valid at `now`: the right audience, expiry 600 s ahead, token_use "id"
  // and this pool's issuer. A null in the patch removes that claim, and any other value replaces
  // it.
  auto claims = [&](json patch) {
    json c{{"aud", "client-1"},
           {"exp", 1'700'000'600},
           {"token_use", "id"},
           {"iss", "https://cognito-idp.eu-west-1.amazonaws.com/eu-west-1_pool"}};
    for (const auto& [k, v] : patch.items()) {
      if (v.is_null()) {
        c.erase(k);
      } else {
        c[k] = v;
      }
    }
    // The result is dereferenced unchecked; every patch used here still gives a token that parses.
    return *parseIDToken(Token(c.dump()));
  };
  struct Case {
    const char* name;
    json patch;
    const char* error;  // nullptr: accepted
  };
  // The skew boundary: an expiry 30 s in the past passes and 61 s in the past fails, with the
  // allowed minute lying between them. A list audience passes when any entry is the client, and a
  // fractional expiry is accepted.
  const Case cases[] = {
      {"good", json::object(), nullptr},
      {"audience in a list", {{"aud", {"other", "client-1"}}}, nullptr},
      {"expired within the skew", {{"exp", 1'700'000'000 - 30}}, nullptr},
      {"fractional expiry", {{"exp", 1'700'000'600.5}}, nullptr},
      {"other client", {{"aud", "client-2"}}, "invalid ID token: it was not issued to this client"},
      {"no audience", {{"aud", nullptr}}, "invalid ID token: it was not issued to this client"},
      {"expired", {{"exp", 1'700'000'000 - 61}}, "invalid ID token: it has expired"},
      {"no expiry", {{"exp", nullptr}}, "invalid ID token: it has no expiry"},
      {"access token", {{"token_use", "access"}}, "invalid ID token: it is not an ID token"},
      {"other pool", {{"iss", "https://cognito-idp.eu-west-1.amazonaws.com/other"}},
       "invalid ID token: it was not issued by the user pool"},
  };
  for (const auto& c : cases) {
    auto st = checkIDTokenClaims(claims(c.patch), cfg, now);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << base::ErrorText(st);
    } else {
      EXPECT_EQ(base::ErrorText(st), c.error) << c.name;
    }
  }
  // Without a pool identifier the issuer is not looked at.
  cfg.UserPoolID.clear();
  // With no pool configured, even a nonsense issuer is accepted.
  EXPECT_TRUE(checkIDTokenClaims(claims({{"iss", "anything"}}), cfg, now));
}

TEST(CallbackPageTest, EscapesEveryTextAndLoadsNothingFromElsewhere) {
  std::string bad = renderCallbackPage(false, "<script>alert('x')</script> & \"more\"");
  // & < > ' and " all become entities, with the quotes as numeric references (&#39; and &#34;), so
  // no markup survives.
  EXPECT_NE(bad.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;more&#34;"), std::string::npos);
  EXPECT_EQ(bad.find("<script>"), std::string::npos);
  EXPECT_NE(bad.find("<title>Login Failed</title>"), std::string::npos);
  EXPECT_NE(bad.find("Please close this window and try again."), std::string::npos);
  std::string good = renderCallbackPage(true, "");
  EXPECT_NE(good.find("Login Successful!"), std::string::npos);
  EXPECT_NE(good.find("You can close this window and return to the application."), std::string::npos);
  for (const auto& page : {bad, good}) {
    // The page must load nothing from elsewhere, so no scheme, src, href, CSS url(), @import or
    // protocol-relative "//" may appear anywhere in it.
    for (const char* remote : {"http:", "https:", "src=", "href=", "url(", "@import", "//"})
      EXPECT_EQ(page.find(remote), std::string::npos) << remote;
  }
}

// One attempt against the fake hosted pages, with a free callback port.
class SingleSignOnTest : public ::testing::Test {
 protected:
  // Members are built in declaration order before SetUp runs. cfg_ needs idp_ and port_ to exist
  // first, and callback_base_ needs port_.
  void SetUp() override { ASSERT_TRUE(idp_.ok()); }

  std::shared_ptr<WebViewLogin> Attempt(CognitoConfig cfg) {
    // The CognitoOAuth is kept so tests can wait on it directly. That wait does not shut the
    // server down, unlike WebViewLogin::WaitForResult.
    oauth_ = NewCognitoOAuth(cfg);
    return NewWebViewLogin(cfg, oauth_);
  }

  // One attempt from start to result, the fake browser doing the sign-in.
  base::Result<LoginResult> RunAttempt(const CognitoConfig& cfg) {
    auto login = Attempt(cfg);
    auto url = login->StartLogin();
    if (!url) return base::Err(url.error());
    if (auto opened = browser_.Open(*url); !opened) return base::Err(opened.error());
    // Only the context of the pair is used; the wait is bounded by the fake's wait limit.
    return login->WaitForResult(base::WithTimeout(base::Context::Background(), fake::kWaitLimit).first);
  }

  // A browser request straight to the callback.
  http::Response Callback(const std::string& query) {
    auto r = http_.Do(base::Context::Background(), http::Request::Make("GET", callback_base_ + "?" + query));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : http::Response{};
  }

  FakeCognito idp_{FakeCognito::Options{}};
  FakeBrowser browser_;
  int port_ = testing::UnusedLoopbackPort();
  std::string callback_base_ = "http://127.0.0.1:" + std::to_string(port_) + "/callback";
  CognitoConfig cfg_ = TestConfig(idp_, port_);
  std::shared_ptr<CognitoOAuth> oauth_;
  http::Client http_;
};

TEST_F(SingleSignOnTest, BrowserRoundTripYieldsTheUserAndTokens) {
  auto login = Attempt(cfg_);
  auto url = login->StartLogin();
  ASSERT_TRUE(url) << url.error().message();
  // StartLogin returns the same address that GetAuthURL reports.
  EXPECT_EQ(*url, login->GetAuthURL());
  EXPECT_TRUE(url->starts_with(idp_.BaseURL() + "/oauth2/authorize?"));
  auto u = http::ParseUrl(*url);
  EXPECT_EQ(QueryKeys(u->raw_query), (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method",
                                                               "redirect_uri", "response_type", "scope", "state"}));
  EXPECT_EQ(QueryValue(*url, "code_challenge_method"), "S256");
  EXPECT_EQ(QueryValue(*url, "state").size(), 44u);
  EXPECT_NE(url->find("&scope=openid+email+profile&"), std::string::npos);

  ASSERT_TRUE(browser_.Open(*url));
  auto r = login->WaitForResult(base::WithTimeout(base::Context::Background(), fake::kWaitLimit).first);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->User.UserID, "sso-user-1");
  EXPECT_EQ(r->User.Email, "sso.user@example.com");
  EXPECT_TRUE(r->User.EmailVerified);
  EXPECT_EQ(r->ExpiresIn, 3600);
  EXPECT_TRUE(r->AccessToken.starts_with("sso-access-"));
  EXPECT_TRUE(r->RefreshToken.starts_with("sso-refresh-"));

  auto visit = browser_.WaitForVisit();
  ASSERT_TRUE(visit);
  ASSERT_FALSE(visit->error) << visit->error->message();
  // The fake browser loads the authorize address, which redirects to the callback, giving exactly
  // two visited URLs.
  EXPECT_EQ(visit->urls.size(), 2u) << "authorize, then the callback";
  EXPECT_TRUE(visit->urls.back().starts_with("http://localhost:" + std::to_string(port_) + "/callback?code="));
  EXPECT_EQ(visit->status, 200);
  EXPECT_NE(visit->body.find("Login Successful!"), std::string::npos);
  // The callback page is marked no-store, so the browser does not cache it.
  EXPECT_EQ(http::FindHeader(visit->headers, "Cache-Control"), "no-store");
  EXPECT_EQ(http::FindHeader(visit->headers, "Content-Type"), "text/html; charset=utf-8");

  // The token request: the form in key order, with the PKCE verifier.
  auto tokens = idp_.Requests(fake::kTokenPath);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The token form is in key order as well, and carries the PKCE verifier that matches the
  // challenge sent in the authorize address.
  EXPECT_EQ(QueryKeys(tokens[0].body),
            (std::vector<std::string>{"client_id", "code", "code_verifier", "grant_type", "redirect_uri"}));
  EXPECT_NE(tokens[0].body.find("&grant_type=authorization_code&"), std::string::npos);
  // The fake has consumed the code, so it cannot be redeemed a second time.
  EXPECT_EQ(idp_.PendingCodes(), 0u);

  // The server is gone once the wait is over.
  auto after = http_.Do(base::Context::Background(), http::Request::Make("GET", callback_base_));
  // WaitForResult closed the listener, so a new connection is refused rather than answered.
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().As<http::TransportError>()->kind, http::TransportErrorKind::ConnectionRefused);
}

TEST_F(SingleSignOnTest, CallbacksWithoutTheStateAreRefusedAndTheAttemptGoesOn) {
  auto login = Attempt(cfg_);
  auto url = login->StartLogin();
  ASSERT_TRUE(url) << url.error().message();
  std::string state = QueryValue(*url, "state");
  std::string wrong = state;
  // Changing one character gives a state of the same shape that is not the attempt's.
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';

  // Refused callbacks are: no state, a wrong state, an error without a state, an error with a
  // wrong state, and an empty state. Each gets the invalid-state page with status 200, and none
  // starts a token exchange or delivers a result.
  for (const std::string& q : {std::string("code=c1"), "code=c1&state=" + http::QueryEscape(wrong),
                               std::string("error=access_denied&error_description=no"),
                               "error=access_denied&state=" + http::QueryEscape(wrong), std::string("state=&code=c1")}) {
    auto page = Callback(q);
    EXPECT_EQ(page.status, 200) << q;
    EXPECT_NE(page.body.find("<p>Invalid state parameter</p>"), std::string::npos) << q;
    EXPECT_EQ(http::FindHeader(page.headers, "Cache-Control"), "no-store");
  }
  EXPECT_EQ(idp_.RequestCount(fake::kTokenPath), 0u) << "no token request for a refused callback";
  // The wait is on oauth_, not on login, so the server stays up for the real browser below. The
  // timeout shows that no result was queued.
  auto none = oauth_->WaitForResult(base::WithTimeout(base::Context::Background(), 30ms).first);
  ASSERT_TRUE(none.Error);
  EXPECT_TRUE(base::Is(*none.Error, base::ErrDeadlineExceeded())) << "nothing was delivered";

  // The real browser still completes the attempt.
  ASSERT_TRUE(browser_.Open(*url));
  auto r = login->WaitForResult(base::WithTimeout(base::Context::Background(), fake::kWaitLimit).first);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->User.UserID, "sso-user-1");
}

TEST_F(SingleSignOnTest, ErrorsFromThePagesAndFromTheTokenEndpoint) {
  // The hosted pages refuse: the error comes back with the right state.
  idp_.DenyNextAuthorization("access_denied", "");
  auto r = RunAttempt(cfg_);
  ASSERT_FALSE(r);
  // The message has the form "OAuth error: <error> - <description>", and the description here is
  // empty.
  EXPECT_EQ(r.error().message(), "OAuth error: access_denied - ");
  auto visit = browser_.WaitForVisit();
  ASSERT_TRUE(visit);
  EXPECT_NE(visit->body.find("<h1 class=\"failure\">Login Failed</h1>\n<p></p>"), std::string::npos) << visit->body;

  // The token endpoint refuses the code; the page says so, escaped.
  std::string refusal = R"({"error":"invalid_grant"})";
  // The scripted 400 body appears unchanged in the error and escaped in the page.
  idp_.Script(fake::kTokenPath, {400, refusal});
  r = RunAttempt(cfg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token request failed with status 400: " + refusal);
  visit = browser_.WaitForVisit();
  ASSERT_TRUE(visit);
  EXPECT_NE(visit->body.find("token request failed with status 400: {&#34;error&#34;:&#34;invalid_grant&#34;}"),
            std::string::npos);

  struct Case {
    const char* name;
    // Status 0 keeps the fake's normal token reply, so only the claims given in `claims` change.
    fake::ScriptedReply token_reply;  // status 0: the endpoint's own
    json claims;
    const char* error;
  };
  // The reply that is not JSON contains a token value, and the error text must not echo it.
  const Case cases[] = {
      {"a 200 reply that is not JSON names no part of it", {200, R"({"access_token":"secret-token-1",)"},
       json::object(), "failed to parse token response: unexpected end of JSON input"},
      {"an ID token of two parts", {200, R"({"access_token":"a","id_token":"x.y","expires_in":5})"}, json::object(),
       "failed to parse ID token: invalid ID token format"},
      {"an ID token issued to someone else", {0}, {{"aud", "another-client"}},
       "invalid ID token: it was not issued to this client"},
      {"an expired ID token", {0}, {{"exp", 1000}}, "invalid ID token: it has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.Script(fake::kTokenPath, c.token_reply);
    idp_.SetIDTokenClaims(c.claims);
    r = RunAttempt(cfg_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    ASSERT_TRUE(browser_.WaitForVisit());
  }
}

TEST_F(SingleSignOnTest, OnlyTheFirstResultCountsAndNoCodeIsAFailure) {
  auto login = Attempt(cfg_);
  auto url = login->StartLogin();
  ASSERT_TRUE(url);
  std::string state = http::QueryEscape(QueryValue(*url, "state"));
  // The right state with neither a code nor an error becomes the attempt's result: a failure.
  auto page = Callback("state=" + state);
  EXPECT_NE(page.body.find("No authorization code received"), std::string::npos);

  // A later, successful callback changes nothing, but still gets its page.
  browser_.SetNavigate(false);
  ASSERT_TRUE(browser_.Open(*url));
  FakeBrowser::Visit visit = browser_.Navigate(*url);
  // A later callback with a valid code still runs its exchange and shows success, but the result
  // already delivered stays.
  EXPECT_NE(visit.body.find("Login Successful!"), std::string::npos);
  // Replaying the same code: the token endpoint refuses, the page says so.
  page = Callback(http::ParseUrl(visit.urls.back())->raw_query);
  EXPECT_NE(page.body.find("token request failed with status 400"), std::string::npos);
  EXPECT_EQ(idp_.RequestCount(fake::kTokenPath), 2u);

  auto r = login->WaitForResult(base::WithTimeout(base::Context::Background(), fake::kWaitLimit).first);
  ASSERT_FALSE(r);
  // The first delivered result wins, even over the later success.
  EXPECT_EQ(r.error().message(), "no authorization code received");
}

TEST_F(SingleSignOnTest, RedirectAddressesAndListeningAddresses) {
  struct Case {
    std::string uri;
    const char* error_part;
  };
  // The redirect must be plain http, on the localhost host (or an IPv4 loopback literal, as tested
  // below), at path /callback, with a non-zero port. Anything else is refused before listening. An
  // address without a scheme fails at parsing.
  const Case bad[] = {
      {"https://localhost:" + std::to_string(port_) + "/callback", "must be a plain http address"},
      {"http://example.com:" + std::to_string(port_) + "/callback", "must be a plain http address"},
      {"http://192.168.1.10:" + std::to_string(port_) + "/callback", "must be a plain http address"},
      {"http://localhost:" + std::to_string(port_) + "/cb", "must be a plain http address"},
      {"http://localhost:0/callback", "must be a plain http address"},
      {"localhost/callback", "invalid redirect URI: parse"},
  };
  for (const auto& c : bad) {
    CognitoConfig cfg = cfg_;
    cfg.RedirectURI = c.uri;
    auto r = Attempt(cfg)->StartLogin();
    ASSERT_FALSE(r) << c.uri;
    EXPECT_TRUE(r.error().message().starts_with("failed to start callback server: invalid redirect URI")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
  }
  CognitoConfig unconfigured = cfg_;
  unconfigured.Domain = "evil.example";
  // The configuration check comes first, before any listening, and gives its own message.
  EXPECT_EQ(Attempt(unconfigured)->StartLogin().error().message(),
            "failed to start callback server: single sign-on is not configured");

  // "localhost" listens on both loopback families and nowhere else.
  auto login = Attempt(cfg_);
  ASSERT_TRUE(login->StartLogin());
  // localhost is served on both the IPv4 and the IPv6 loopback; a bare request with no state gets
  // the invalid-state page.
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    auto r = http_.Do(base::Context::Background(),
                      http::Request::Make("GET", "http://" + host + ":" + std::to_string(port_) + "/callback"));
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_NE(r->body.find("Invalid state parameter"), std::string::npos);
  }
  auto other = http_.Do(base::Context::Background(),
                        http::Request::Make("GET", "http://127.0.0.2:" + std::to_string(port_) + "/callback"));
  ASSERT_FALSE(other) << "bound to 127.0.0.1, not to every address";
  auto not_found = http_.Do(base::Context::Background(),
                            http::Request::Make("GET", "http://127.0.0.1:" + std::to_string(port_) + "/other"));
  ASSERT_TRUE(not_found);
  // Paths other than the callback path get 404.
  EXPECT_EQ(not_found->status, 404);

  // A second attempt on a port in use fails at once, saying why.
  auto busy = Attempt(cfg_)->StartLogin();
  ASSERT_FALSE(busy);
  // The bind failure text, naming the address and port, is carried in the error.
  EXPECT_EQ(busy.error().message(), "failed to start callback server: failed to start callback server: listen tcp 127.0.0.1:" +
                                        std::to_string(port_) + ": bind: address already in use");
  // Shutdown frees the port at once, so the next attempt can bind it immediately.
  login->Shutdown();
  // The port is free again at once, for the next attempt.
  auto again = Attempt(cfg_);
  EXPECT_TRUE(again->StartLogin());
  again->Shutdown();

  // An IPv4 literal is listened on as it is.
  CognitoConfig literal = cfg_;
  // An IPv4 literal is bound as given, so the IPv6 loopback is not served.
  literal.RedirectURI = "http://127.0.0.1:" + std::to_string(port_) + "/callback";
  auto lit = Attempt(literal);
  ASSERT_TRUE(lit->StartLogin());
  auto v6 = http_.Do(base::Context::Background(),
                     http::Request::Make("GET", "http://[::1]:" + std::to_string(port_) + "/callback"));
  EXPECT_FALSE(v6);
}

TEST_F(SingleSignOnTest, WithoutAPortTheServerListensOn8765) {
  CognitoConfig cfg = cfg_;
  // With no port in the redirect, the default 8765 is used. The test is skipped when another
  // process holds it.
  cfg.RedirectURI = "http://127.0.0.1/callback";
  auto login = Attempt(cfg);
  auto r = login->StartLogin();
  if (!r && r.error().message().find("address already in use") != std::string::npos)
    GTEST_SKIP() << "port 8765 is taken on this machine";
  ASSERT_TRUE(r) << r.error().message();
  auto page = http_.Do(base::Context::Background(), http::Request::Make("GET", "http://127.0.0.1:8765/callback"));
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Invalid state parameter"), std::string::npos);
}

TEST_F(SingleSignOnTest, WaitEndsWithTheContextAndShutdownCutsTheExchangeOff) {
  auto login = Attempt(cfg_);
  ASSERT_TRUE(login->StartLogin());
  // The wait ends with the context's error, and WebViewLogin still shuts the server down, as the
  // refused request below shows.
  auto r = login->WaitForResult(base::WithTimeout(base::Context::Background(), 30ms).first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  auto gone = http_.Do(base::Context::Background(), http::Request::Make("GET", callback_base_));
  EXPECT_FALSE(gone) << "shut down after the wait";

  // A token endpoint that does not answer (its reply is held until the test
  // ends): shutting down ends the exchange.
  idp_.Script(fake::kTokenPath, fake::ScriptedReply(200, "{}").Held());
  auto slow = Attempt(cfg_);
  auto url = slow->StartLogin();
  ASSERT_TRUE(url);
  ASSERT_TRUE(browser_.Open(*url));
  // Waiting until the token request has reached the fake makes sure that Shutdown cuts off an
  // exchange already under way.
  ASSERT_TRUE(idp_.WaitForRequests(fake::kTokenPath, 1));
  slow->Shutdown();
  // The canceled exchange still delivers its result through the channel, wrapped as a failed token
  // request, and it matches ErrCanceled.
  auto res = oauth_->WaitForResult(base::WithTimeout(base::Context::Background(), fake::kWaitLimit).first);
  ASSERT_TRUE(res.Error);
  EXPECT_TRUE(res.Error->message().starts_with("token request failed: Post ")) << res.Error->message();
  EXPECT_TRUE(base::Is(*res.Error, base::ErrCanceled()));
  EXPECT_EQ(idp_.HeldNow(), 1) << "the exchange ended while the token reply was still held";
  auto visit = browser_.WaitForVisit();
  ASSERT_TRUE(visit);
  // The browser that made the callback gets the failure page once the exchange is cut off.
  EXPECT_NE(visit->body.find("Login Failed"), std::string::npos);
}

// Single sign-on end to end: the tokens become the session, refresh at the
// sign-in service and are sent to its logout.
TEST_F(SingleSignOnTest, TokensFeedTheManagerAndTheSignInService) {
  fake::FakeSignInService service;
  ASSERT_TRUE(service.ok());
  service.AddUser({"sso-user-1", "sso.user@example.com", "unused-Password-1", true, false});
  // The fake hands out the sign-in service's own tokens, so the session's access token is one that
  // service can check and revoke.
  idp_.SetTokenIssuer([&](const std::string& email) {
    auto t = service.IssueTokens(email);
    return std::make_pair(t.access_token, t.refresh_token);
  });
  auto storage = std::make_shared<fake::MemoryTokenStorage>();
  auto manager = NewAuthManager(NewClient(service.BaseURL()), NewSessionManager(), storage,
                                std::make_shared<NoOpAuthLogger>());

  auto login = Attempt(cfg_);
  auto url = login->StartLogin();
  ASSERT_TRUE(url);
  ASSERT_TRUE(browser_.Open(*url));
  auto result = login->WaitForResult(base::WithTimeout(base::Context::Background(), fake::kWaitLimit).first);
  ASSERT_TRUE(result) << result.error().message();
  // The LoginResult from the attempt is given straight to the manager, which stores it and becomes
  // authenticated.
  ASSERT_TRUE(manager->LoginWithTokens(*result));
  EXPECT_EQ(manager->GetState(), AuthStateAuthenticated);
  EXPECT_EQ(storage->Stored()->Email, "sso.user@example.com");
  std::string token = manager->GetSession()->AccessToken;
  EXPECT_TRUE(service.IsAccessTokenValid(token));
  EXPECT_TRUE(manager->Logout(base::Context::Background()));
  // Logout sends the token to the service, which then treats it as invalid.
  EXPECT_FALSE(service.IsAccessTokenValid(token));
}

}  // namespace
}  // namespace orvane::gui::auth

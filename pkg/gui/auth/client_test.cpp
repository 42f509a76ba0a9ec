/*
 * Tests the sign-in client against an in-process fake sign-in service and small loopback servers:
 * what each call sends, how each kind of reply becomes an AuthError with a code, message, action
 * and optional underlying cause, and how transport failures, oversized or unreadable bodies,
 * redirects, deadlines and cancellation end a call. Many cases also check that no password or
 * token text appears anywhere in an error's chain. The fixture starts one fake service with one
 * known user, and each test scripts replies per path before calling the client.
 */
#include "pkg/gui/auth/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "pkg/base/io.h"
#include "pkg/gui/auth/errors.h"
#include "testing/fakes/signin/fake_signin_service.h"
#include "testing/support/event.h"
#include "testing/support/http_server.h"

namespace orvane::gui::auth {
namespace {

using namespace std::chrono_literals;
using testing::signin::ErrorBody;
using testing::signin::FakeSignInService;
using testing::signin::ScriptedReply;
namespace fake = testing::signin;

// Every text in an error's chain, joined, to look for leaked secrets.
std::string ChainText(const base::Error& e) {
  // Walks from the outer error through each cause(), one message per line, so a search covers
  // every layer a screen or log could reach.
  std::string out;
  for (const base::Error* c = &e; c != nullptr; c = c->cause()) out += c->message() + "\n";
  return out;
}

// Returns the message of the AuthError's Underlying cause, or an empty string when the error is no
// AuthError or has no cause, so a missing cause compares equal to "".
std::string UnderlyingText(const base::Error& e) {
  const AuthError* ae = AsAuthError(e);
  return ae != nullptr && ae->Underlying ? ae->Underlying->message() : "";
}

// service_ is declared before client_, so it is constructed first and its BaseURL() exists when
// client_ is built from it; swapping the two members would build the client from an unstarted
// service.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fake service that failed to start would make every later expectation fail with connection
    // errors, so the test stops here instead.
    ASSERT_TRUE(service_.ok());
    service_.AddUser({"user-1", "ada@example.com", "Correct-Horse-1", true, false});
  }
  base::Context ctx_ = base::Context::Background();
  FakeSignInService service_;
  Client client_{service_.BaseURL()};
};

// Walks one full session in order, because each step needs a token from the one before: login
// gives the refresh token, refresh gives the access token used by validate, change-password and
// logout.
TEST_F(ClientTest, LoginRefreshValidateChangeAndLogoutAgainstTheService) {
  auto login = client_.Login(ctx_, "ada@example.com", "Correct-Horse-1");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_FALSE(login->AccessToken.empty());
  EXPECT_FALSE(login->RefreshToken.empty());
  EXPECT_EQ(login->ExpiresIn, 3600);
  EXPECT_EQ(login->User.UserID, "user-1");
  EXPECT_EQ(login->User.Email, "ada@example.com");
  EXPECT_TRUE(login->User.EmailVerified);

  // at(0) throws when the service recorded no request on that path, which fails the test instead
  // of reading past the end.
  auto req = service_.Requests(fake::kLoginPath).at(0);
  EXPECT_EQ(req.method, "POST");
  // The body is compared as exact text, so the key order email-then-password and the absence of
  // whitespace are part of what is checked.
  EXPECT_EQ(req.body, R"({"email":"ada@example.com","password":"Correct-Horse-1"})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_FALSE(req.HasHeader("Authorization"));

  auto refresh = client_.RefreshToken(ctx_, login->RefreshToken);
  ASSERT_TRUE(refresh) << refresh.error().message();
  // A refreshed access token must differ from the login one, showing the reply was decoded rather
  // than a value reused.
  EXPECT_NE(refresh->AccessToken, login->AccessToken);
  EXPECT_EQ(refresh->ExpiresIn, 3600);
  EXPECT_EQ(service_.Requests(fake::kRefreshPath).at(0).body, R"({"refresh_token":")" + login->RefreshToken + "\"}");

  auto valid = client_.ValidateToken(ctx_, refresh->AccessToken);
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_TRUE(valid->Valid);
  EXPECT_EQ(valid->User.Email, "ada@example.com");
  auto vreq = service_.Requests(fake::kValidatePath).at(0);
  EXPECT_EQ(vreq.method, "GET");
  EXPECT_EQ(vreq.Header("Authorization"), "Bearer " + refresh->AccessToken);

  ASSERT_TRUE(client_.ChangePassword(ctx_, refresh->AccessToken, "Correct-Horse-1", "Battery-Staple-2"));
  auto creq = service_.Requests(fake::kChangePasswordPath).at(0);
  EXPECT_EQ(creq.body, R"({"current_password":"Correct-Horse-1","new_password":"Battery-Staple-2"})");
  EXPECT_EQ(creq.Header("Content-Type"), "application/json");
  EXPECT_EQ(creq.Header("Authorization"), "Bearer " + refresh->AccessToken);
  // Confirms the change reached the service's state, not only that a 2xx status came back.
  EXPECT_EQ(service_.PasswordOf("ada@example.com"), "Battery-Staple-2");

  // The service's own refusals come back as the fixed errors.
  auto weak = client_.ChangePassword(ctx_, refresh->AccessToken, "Battery-Staple-2", "short");
  ASSERT_FALSE(weak);
  EXPECT_EQ(AsAuthError(weak.error())->Code, "WEAK_PASSWORD");
  EXPECT_TRUE(base::Is(weak.error(), ErrWeakPassword()));
  // The new password equals the first one, so the service refuses it as reused.
  auto reused = client_.ChangePassword(ctx_, refresh->AccessToken, "Battery-Staple-2", "Correct-Horse-1");
  ASSERT_FALSE(reused);
  EXPECT_EQ(AsAuthError(reused.error())->Code, "PASSWORD_REUSED");

  ASSERT_TRUE(client_.Logout(ctx_, refresh->AccessToken));
  auto lreq = service_.Requests(fake::kLogoutPath).at(0);
  // Logout sends no body, and the test expects no Content-Type header to go with an empty body.
  EXPECT_EQ(lreq.body, "");
  EXPECT_FALSE(lreq.HasHeader("Content-Type"));
  EXPECT_EQ(lreq.Header("Authorization"), "Bearer " + refresh->AccessToken);
  // The service itself revoked the token, so the validate call below meets a real 401.
  EXPECT_FALSE(service_.IsAccessTokenValid(refresh->AccessToken));

  // A token the service answers with 401 is simply not valid.
  auto gone = client_.ValidateToken(ctx_, refresh->AccessToken);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(gone->Valid);
  EXPECT_EQ(gone->User.Email, "");
}

// Each row scripts one login reply and states the AuthError expected from it, including whether a
// fixed sentinel error matches and the exact underlying text.
TEST_F(ClientTest, LoginRepliesMapToTheErrorTable) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* code;
    const char* message;
    const char* action;
    const base::Error* sentinel;  // or nullptr
    const char* underlying;       // exact text, or nullptr when none
  };
  // This page is 35 bytes long, the count that appears in the expected underlying text of its row.
  const std::string html = "<html><body>Not Found</body></html>";
  const Case cases[] = {
      {"invalid credentials, server message dropped", {401, ErrorBody("INVALID_CREDENTIALS", "nope", "x")},
       "INVALID_CREDENTIALS", "Invalid email or password. Please try again.", "retry", &ErrInvalidCredentials(), nullptr},
      {"expired token", {401, ErrorBody("EXPIRED_TOKEN", "m", "a")}, "SESSION_EXPIRED",
       "Your session has expired. Please log in again.", "login", &ErrSessionExpired(), nullptr},
      {"password expired", {403, ErrorBody("PASSWORD_EXPIRED", "m", "a")}, "PASSWORD_EXPIRED",
       "Your password has expired. Please set a new password.", "change_password", &ErrPasswordExpired(), nullptr},
      {"unknown code passes through", {400, ErrorBody("ACCOUNT_LOCKED", "Your account is locked.", "contact_support")},
       "ACCOUNT_LOCKED", "Your account is locked.", "contact_support", nullptr, nullptr},
      {"codes match case-sensitively", {400, ErrorBody("invalid_credentials", "lower", "retry")}, "invalid_credentials",
       "lower", "retry", nullptr, nullptr},
      {"empty object", {422, "{}"}, "", "", "", nullptr, nullptr},
      {"201 is no success", {201, ErrorBody("CREATED", "odd", "retry")}, "CREATED", "odd", "retry", nullptr, nullptr},
      {"404 with an empty body", {404, ""}, "SERVER_ERROR", "The server is currently unavailable. Please try again later.",
       "retry", nullptr, "unexpected error response: status 404 with 0 bytes that are not a JSON error object"},
      {"404 with a page", {404, html, "text/html"}, "SERVER_ERROR",
       "The server is currently unavailable. Please try again later.", "retry", nullptr,
       "unexpected error response: status 404 with 35 bytes that are not a JSON error object"},
      {"code of the wrong type", {400, R"({"code":5})"}, "SERVER_ERROR",
       "The server is currently unavailable. Please try again later.", "retry", nullptr,
       "unexpected error response: status 400 with 10 bytes that are not a JSON error object"},
      {"503 is never read", {503, ErrorBody("INVALID_CREDENTIALS", "m", "a")}, "SERVER_ERROR",
       "The server is currently unavailable. Please try again later.", "retry", nullptr, "server returned status 503"},
      {"500 without a body", {500, ""}, "SERVER_ERROR", "The server is currently unavailable. Please try again later.",
       "retry", nullptr, "server returned status 500"},
  };
  // Every case reuses the same fixture; each call is preceded by a fresh scripted reply for the
  // login path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Script(fake::kLoginPath, c.reply);
    auto r = client_.Login(ctx_, "ada@example.com", "Correct-Horse-1");
    ASSERT_FALSE(r);
    const AuthError* ae = AsAuthError(r.error());
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->Code, c.code);
    EXPECT_EQ(ae->Message, c.message);
    EXPECT_EQ(ae->Action, c.action);
    // The error's own message() is expected to be the user-facing Message, so screens can show
    // either one.
    EXPECT_EQ(r.error().message(), c.message);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
    }
    if (c.underlying != nullptr) {
      EXPECT_EQ(UnderlyingText(r.error()), c.underlying);
    } else if (c.sentinel == nullptr) {
      EXPECT_FALSE(ae->Underlying) << "a passed-through code has no cause";
    }
  }
}

// Checks that bodies the client cannot read are described by size, kind or position, and that
// their contents never enter the error chain.
TEST_F(ClientTest, RepliesThatCannotBeReadNeverQuoteTheirBody) {
  // A proxy's error page that echoes the request, password and all.
  service_.Script(fake::kLoginPath, {400, "<pre>email=ada&password=Correct-Horse-1</pre>", "text/html"});
  auto echoed = client_.Login(ctx_, "ada@example.com", "Correct-Horse-1");
  ASSERT_FALSE(echoed);
  EXPECT_EQ(ChainText(echoed.error()).find("Correct-Horse-1"), std::string::npos) << ChainText(echoed.error());

  struct Case {
    const char* name;
    std::string body;
    const char* underlying;
  };
  // Each body contains a secret-looking token, and each reply has status 200, so decoding is what
  // fails. For "nested too deep" the prefix up to the first '[' is 38 bytes, so the 129th '[' sits
  // at byte 38 + 128 = 166, the position named in the message.
  const Case cases[] = {
      {"broken JSON", R"({"access_token":"secret-access-1", oops})", "failed to decode response: invalid JSON at offset 36"},
      {"not an object", R"(["secret-access-1"])", "failed to decode response: json: cannot unmarshal array into an object"},
      {"wrong type", R"({"access_token":"secret-access-1","expires_in":"3600"})",
       "failed to decode response: json: cannot unmarshal string into field \"expires_in\" of type int64"},
      {"fraction", R"({"access_token":"secret-access-1","expires_in":1.5})",
       "failed to decode response: json: cannot unmarshal number into field \"expires_in\" of type int64"},
      {"user of the wrong type", R"({"access_token":"secret-access-1","user":"secret-access-1"})",
       "failed to decode response: json: cannot unmarshal string into field \"user\" of type object"},
      {"too large", R"({"access_token":")" + std::string(kMaxReplyBytes, 'a') + "\"}",
       "failed to decode response: reply body exceeds 1048576 bytes"},
      // Deep enough to exhaust the stack of a parse that built it.
      {"nested too deep", R"({"access_token":"secret-access-1","a":)" + std::string(100000, '[') +
                              std::string(100000, ']') + "}",
       "failed to decode response: JSON nested deeper than 128 levels (at byte 166)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Script(fake::kLoginPath, {200, c.body});
    auto r = client_.Login(ctx_, "ada@example.com", "Correct-Horse-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(AsAuthError(r.error())->Code, "SERVER_ERROR");
    EXPECT_EQ(UnderlyingText(r.error()), c.underlying);
    // Even when decoding fails after the token has been read, its text must not appear in any
    // layer of the error.
    EXPECT_EQ(ChainText(r.error()).find("secret-access-1"), std::string::npos);
  }

  // A 400 whose body is 10 bytes over the limit; the expected text says "read error response",
  // separating a too-large error body from a too-large success body.
  service_.Script(fake::kLogoutPath, {400, std::string(kMaxReplyBytes + 10, 'x'), "text/plain"});
  auto big = client_.Logout(ctx_, "t");
  ASSERT_FALSE(big);
  EXPECT_EQ(UnderlyingText(big.error()), "failed to read error response: reply body exceeds 1048576 bytes");

  // Missing keys read as empty, and other keys are ignored.
  service_.Script(fake::kLoginPath, {200, R"({"access_token":"a","refresh_token":"r","extra":[1,2]})"});
  auto partial = client_.Login(ctx_, "ada@example.com", "Correct-Horse-1");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(partial->ExpiresIn, 0);
  EXPECT_EQ(partial->User.UserID, "");
  EXPECT_FALSE(partial->User.EmailVerified);
}

// Whatever goes wrong in a refresh, the outer error is always TOKEN_REFRESH_FAILED with action
// "login"; only the cause differs by case.
TEST_F(ClientTest, RefreshFailuresBecomeTokenRefreshFailed) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    const base::Error* sentinel;
    const char* underlying;  // or nullptr for none
  };
  const Case cases[] = {
      {"expired token", {401, ErrorBody("EXPIRED_TOKEN", "m", "a")}, &ErrSessionExpired(), "session expired"},
      {"passed-through code", {400, ErrorBody("REVOKED", "m", "a")}, nullptr, nullptr},
      {"server error", {502, ""}, nullptr, "server returned status 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Script(fake::kRefreshPath, c.reply);
    auto r = client_.RefreshToken(ctx_, "refresh-x");
    ASSERT_FALSE(r);
    const AuthError* ae = AsAuthError(r.error());
    ASSERT_NE(ae, nullptr);
    // A code passed through from the service is replaced here rather than kept, unlike in login,
    // and the row expects no cause.
    EXPECT_EQ(ae->Code, "TOKEN_REFRESH_FAILED");
    EXPECT_EQ(ae->Message, "Your session could not be refreshed. Please log in again.");
    EXPECT_EQ(ae->Action, "login");
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
    }
    if (c.underlying != nullptr) {
      EXPECT_EQ(UnderlyingText(r.error()), c.underlying);
    } else {
      EXPECT_FALSE(ae->Underlying);
    }
  }
  // Logout and password change accept 200 as well as 204.
  service_.Script(fake::kLogoutPath, {200, ""});
  EXPECT_TRUE(client_.Logout(ctx_, "any"));
  service_.Script(fake::kChangePasswordPath, {200, "{}"});
  EXPECT_TRUE(client_.ChangePassword(ctx_, "any", "a", "b"));
}

// Covers failures before any answer: a refused connection, plain http to a non-loopback host, an
// unparseable base address, and how the base address joins with the path.
TEST(ClientTransportTest, NetworkFailuresPathsAndAddresses) {
  base::Context ctx = base::Context::Background();
  // A loopback port with nothing listening, so the connection is refused at once instead of
  // waiting for a timeout.
  testing::RefusedLoopbackPort nothing;
  Client refused(nothing.Url());
  auto r = refused.Login(ctx, "a@example.com", "pw-secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAuthError(r.error())->Code, "NETWORK_ERROR");
  EXPECT_EQ(r.error().message(), "Unable to connect to the server. Please check your network connection.");
  EXPECT_NE(UnderlyingText(r.error()).find("connect: connection refused"), std::string::npos);
  // The transport error stays in the chain under the AuthError, so callers can still reach it with
  // As<>.
  ASSERT_NE(r.error().As<platform::http::TransportError>(), nullptr);
  EXPECT_EQ(ChainText(r.error()).find("pw-secret"), std::string::npos);

  // Plain http is refused before anything is sent, unless the host is loopback.
  Client plain("http://sign-in.invalid");
  r = plain.Login(ctx, "a@example.com", "pw-secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAuthError(r.error())->Code, "NETWORK_ERROR");
  EXPECT_NE(UnderlyingText(r.error()).find("https is required"), std::string::npos) << UnderlyingText(r.error());

  Client bad("not a url");
  auto v = bad.ValidateToken(ctx, "t");
  ASSERT_FALSE(v);
  EXPECT_EQ(AsAuthError(v.error())->Code, "NETWORK_ERROR");

  // The base address is used as given: a trailing slash doubles the slash.
  testing::LoopbackServer echo;
  // The handler runs on server threads, so the recorded paths are guarded by a mutex and read only
  // under it.
  std::mutex mu;
  std::vector<std::string> paths;
  echo.server().Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    paths.push_back(req.path);
    res.status = 204;
  });
  echo.Start();
  // The base ends in "/" and the path starts with "/", giving "//v1/auth/logout"; the test records
  // that no slash is trimmed.
  Client slash(echo.Url("/"));
  EXPECT_TRUE(slash.Logout(ctx, "t"));
  Client prefixed(echo.Url("/api"));
  EXPECT_TRUE(prefixed.Logout(ctx, "t"));
  std::lock_guard lk(mu);
  EXPECT_EQ(paths, (std::vector<std::string>{"//v1/auth/logout", "/api/v1/auth/logout"}));
}

// Checks three ways a 200 answer can stop short; each must become SERVER_ERROR with the "did not
// finish" message rather than a network error or a decode error.
TEST(ClientTransportTest, AnAnswerWhoseBodyNeverEndsIsTheServers) {
  base::Context ctx = base::Context::Background();
  testing::Event release;
  testing::LoopbackServer server;
  // Both begin a 200 answer: one never sends the rest of its body, the
  // other closes the connection halfway through it.
  server.server().Post("/v1/auth/login", [&](const httplib::Request&, httplib::Response& res) {
    // The answer declares 64 bytes but sends the 15-byte prefix, then blocks until release is set,
    // so only a time limit can end the read.
    res.set_content_provider(64, "application/json", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("{\"accessToken\":", 15);
        return true;
      }
      release.Wait();
      return false;
    });
  });
  server.server().Get("/v1/auth/validate", [](const httplib::Request&, httplib::Response& res) {
    // Sends 9 of the declared 64 bytes and returns false, which closes the connection partway
    // through the body.
    res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"valid\":", 9);
      return false;
    });
  });
  server.Start();
  // Releases the blocked handler on every exit from the test, so the server's threads can finish
  // and the server can stop.
  base::ScopeExit unblock([&] { release.Set(); });

  // A 300 ms per-request limit instead of the default 30 s keeps the test quick.
  Client client(server.Url(), 300ms);
  auto never_ends = client.Login(ctx, "a@example.com", "pw-secret");
  auto broke_off = client.ValidateToken(ctx, "t");
  // The caller's deadline (the login screen's own limit) in place of the
  // client's.
  Client patient(server.Url());
  auto [deadline, cancel] = base::WithTimeout(ctx, 300ms);
  auto past_deadline = patient.Login(deadline, "a@example.com", "pw-secret");
  cancel();
  for (const base::Error* e : {&never_ends.error(), &broke_off.error(), &past_deadline.error()}) {
    ASSERT_NE(AsAuthError(*e), nullptr);
    EXPECT_EQ(AsAuthError(*e)->Code, "SERVER_ERROR") << UnderlyingText(*e);
    EXPECT_EQ(e->message(), "The server did not finish its answer. Please try again later.");
    EXPECT_EQ(AsAuthError(*e)->Action, "retry");
    EXPECT_EQ(ChainText(*e).find("pw-secret"), std::string::npos);
  }
  // The cause tells the two apart: a timeout for the body that never ends, a closed connection for
  // the one that broke off.
  EXPECT_NE(UnderlyingText(never_ends.error()).find("timeout"), std::string::npos) << UnderlyingText(never_ends.error());
  EXPECT_NE(UnderlyingText(broke_off.error()).find("before the end of its answer"), std::string::npos)
      << UnderlyingText(broke_off.error());
}

// A 302 must be reported as a failed answer with no request made to its Location, and a cancelled
// context must end a call whose reply has not yet come.
TEST_F(ClientTest, RedirectsAreNotFollowedAndCancellationCutsOff) {
  service_.Script(fake::kLoginPath, {302, "", "text/plain", {{"Location", service_.Url("/v1/auth/validate")}}});
  auto r = client_.Login(ctx_, "ada@example.com", "Correct-Horse-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAuthError(r.error())->Code, "SERVER_ERROR");
  // Zero requests on the validate path show the redirect was not followed.
  EXPECT_EQ(service_.RequestCount(fake::kValidatePath), 0u);

  // The reply is held until the test ends; the cancellation comes once the
  // request has arrived, so only it can end the call.
  service_.Script(fake::kLoginPath, ScriptedReply(200, "{}").Held());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([this, cancel = cancel] {
    // The login path already saw one request, the 302 above, so waiting for two means the held
    // request has arrived before cancel is called.
    if (service_.WaitForRequests(fake::kLoginPath, 2)) cancel();
  });
  r = client_.Login(ctx, "ada@example.com", "Correct-Horse-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAuthError(r.error())->Code, "NETWORK_ERROR");
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  // One reply still held when the call returned proves cancellation, not the reply, ended the
  // call.
  EXPECT_EQ(service_.HeldNow(), 1) << "the call ended while its reply was still held";
}

// Sets, empties and removes the variable, then puts back any earlier value so other tests in the
// process see what they started with.
TEST(GetAPIURLTest, EnvironmentOrLocalDefault) {
  const char* old = std::getenv("QUILLFEN_API_URL");
  std::string saved = old ? old : "";
  ::setenv("QUILLFEN_API_URL", "https://api.example.com/", 1);
  EXPECT_EQ(GetAPIURL(), "https://api.example.com/");
  ::setenv("QUILLFEN_API_URL", "", 1);
  EXPECT_EQ(GetAPIURL(), "http://localhost:8080");
  ::unsetenv("QUILLFEN_API_URL");
  EXPECT_EQ(GetAPIURL(), "http://localhost:8080");
  if (old) ::setenv("QUILLFEN_API_URL", saved.c_str(), 1);
}

}  // namespace
}  // namespace orvane::gui::auth

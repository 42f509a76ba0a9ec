// orvane-fake-signin: the loopback sign-in service and hosted sign-in pages
// for trying sign-in by hand. Tokens that single sign-on hands out are the
// service's own, so they refresh and log out there.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>

#include "testing/fakes/signin/fake_cognito.h"
#include "testing/fakes/signin/fake_signin_service.h"

int main(int argc, char** argv) {
  using namespace orvane::testing::signin;
  CLI::App app{"Loopback fake of the sign-in service and of the single sign-on pages"};
  int port = 8080, sso_port = 0;
  std::string email = "user@example.com", password = "Correct-Horse-1", client_id = "fake-client";
  std::int64_t lifetime = 3600;
  app.add_option("--port", port, "port of the sign-in service on 127.0.0.1 (0: any)")->capture_default_str();
  app.add_option("--sso-port", sso_port, "port of the hosted sign-in pages on 127.0.0.1 (0: any)")->capture_default_str();
  app.add_option("--email", email, "the user's e-mail address")->capture_default_str();
  app.add_option("--password", password, "the user's password");
  app.add_option("--client-id", client_id, "the single sign-on client identifier")->capture_default_str();
  app.add_option("--token-lifetime", lifetime, "seconds an access token lives")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below, before any server thread exists.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Port 0 lets the server pick one; the actual address is printed from BaseURL below.
  FakeSignInService service(port);
  if (!service.ok()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // The single user has the id user-1, a verified e-mail and an unexpired password.
  service.AddUser({"user-1", email, password, true, false});
  service.SetTokenLifetime(lifetime);

  FakeCognito::Options o;
  o.client_id = client_id;
  o.email = email;
  // The ID token's sub matches the service user's id, so both sign-in paths name the same user.
  o.sub = "user-1";
  // The lifetime flag sets both the service's expires_in and the single sign-on reply's, so both
  // token paths report the same lifetime.
  o.expires_in = lifetime;
  FakeCognito sso(o, sso_port);
  if (!sso.ok()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", sso_port);
    return 1;
  }
  // The lambda holds service by reference, which works because sso is declared after service and
  // is therefore destroyed first.
  sso.SetTokenIssuer([&service](const std::string& e) {
    auto t = service.IssueTokens(e);
    return std::make_pair(t.access_token, t.refresh_token);
  });

  std::printf("sign-in service:     %s   (QUILLFEN_API_URL)\n", service.BaseURL().c_str());
  std::printf("hosted sign-in pages: %s   (client id %s)\n", sso.BaseURL().c_str(), client_id.c_str());
  std::printf("user:                 %s\n", email.c_str());
  std::printf("press Ctrl-C to stop\n");
  std::fflush(stdout);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives. Returning then destroys sso and then service, and
  // their destructors stop their servers.
  sigwait(&set, &sig);
  return 0;
}

// The login screen and the start-up check against the loopback fakes of the
// sign-in service and the hosted single sign-on pages, with the window's own
// token storage in config.json.
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pkg/gui/auth/manager.h"
#include "pkg/gui/common/config_store.h"
#include "pkg/gui/login/login_controller.h"
#include "pkg/gui/login/login_screen.h"
#include "testing/fakes/signin/fake_browser.h"
#include "testing/fakes/signin/fake_cognito.h"
#include "testing/fakes/signin/fake_signin_service.h"
#include "testing/support/gui/gui_test_support.h"
#include "testing/support/http_server.h"
#include "testing/support/service_env.h"

namespace orvane::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::signin::FakeBrowser;
using orvane::testing::signin::FakeCognito;
using orvane::testing::signin::FakeSignInService;
using orvane::testing::signin::ScriptedReply;
using testing::FlushUi;
using testing::RecordedDialog;
using testing::TestWindow;

constexpr char kEmail[] = "ada@example.com";
constexpr char kPassword[] = "Correct-Horse-1";

// The fixture has a loopback sign-in service, a fake SSO provider and browser, and two window
// slots, so a test can restart the program once.
class LoginScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process-wide manager is cleared so that each test starts with a new one.
    ResetAuthManagerForTesting();
    ASSERT_TRUE(service_.ok());
    // There are two accounts: a usable one, and one whose password the service reports as expired.
    service_.AddUser({.user_id = "user-1", .email = kEmail, .password = kPassword});
    service_.AddUser({.user_id = "user-2", .email = "old@example.com", .password = "Old-Password-1",
                      .password_expired = true});
    ::setenv("QUILLFEN_API_URL", service_.BaseURL().c_str(), 1);
    // The config file is removed, so no stored tokens are left from an earlier run.
    auto path = getConfigPath();
    ASSERT_TRUE(path);
    config_ = *path;
    fs::remove(config_);
  }
  void TearDown() override {
    // Each window's refresh loop is stopped and its tasks drained before the manager is reset, so
    // no task runs against a manager that has been dropped.
    for (auto* w : {&w_, &second_}) {
      if (w->gui) {
        w->gui->login().initAuth()->StopTokenRefreshLoop();
        w->gui->waitForTasks();
      }
    }
    ResetAuthManagerForTesting();
    ::unsetenv("QUILLFEN_API_URL");
    fs::remove(config_);
  }

  GUIOptions Options(TestWindow& w) {
    GUIOptions o = w.Options();
    // Sign-in is turned on so that the login path is exercised.
    o.skip_sign_in = false;
    // The requests go to loopback fakes; a busy machine must not make a limit
    // fire. Tests of the limits set short ones against replies that never come.
    o.sign_in.restore_timeout = o.sign_in.login_timeout = orvane::testing::signin::kHoldLimit;
    o.sign_in.browser = browser_;
    // The settings are read through a lambda, so a change to cognito_ made after the window exists
    // is seen at the next SSO click.
    o.sign_in.cognito_config = [this] { return cognito_; };
    return o;
  }
  GUI& Make(TestWindow& w) {
    GUI& g = w.Make(Options(w));
    // The window is shown and the UI flushed, so the start-up check has run and its screen is in
    // place.
    g.window->show();
    FlushUi();
    return g;
  }
  // A second start of the program: the first window goes, its manager too.
  GUI& Restart() {
    // The first window stops and drains before the manager is dropped. The second window then
    // builds its own manager and must restore from config.json.
    w_.gui->login().initAuth()->StopTokenRefreshLoop();
    w_.gui->waitForTasks();
    ResetAuthManagerForTesting();
    return Make(second_);
  }

  static QWidget* LoginWidget(GUI& g) {
    QWidget* c = g.window->centralWidget();
    // Null while the window shows anything else, such as the tabs.
    return c && c->objectName() == "loginScreen" ? c : nullptr;
  }
  static QLineEdit* Entry(GUI& g, const char* name) { return LoginWidget(g)->findChild<QLineEdit*>(name); }
  static std::string ErrorLine(GUI& g) { return LoginWidget(g)->findChild<QLabel*>("loginError")->text().toStdString(); }
  // Key clicks go through textChanged, so the bound text updates as it would from real typing.
  static void Type(GUI& g, const char* entry, const std::string& text) { QTest::keyClicks(Entry(g, entry), Q(text)); }
  static void Click(GUI& g, const char* button) {
    QPushButton* b = testing::FindButton(LoginWidget(g), button);
    ASSERT_NE(b, nullptr) << button;
    b->click();
  }
  // Lets the login tasks end and their outcomes reach the UI thread.
  static void Settle(GUI& g) {
    g.waitForTasks();
    FlushUi();
  }
  // Types the usable account, clicks Sign In, and waits for the outcome to reach the UI.
  static void SignIn(GUI& g) {
    Type(g, "email", kEmail);
    Type(g, "password", kPassword);
    Click(g, "Sign In");
    Settle(g);
  }
  static bool OnMainScreen(GUI& g) { return g.tabs && g.window->centralWidget() == g.tabs.data(); }

  nlohmann::json Config() const {
    // JSON null when there is no file; contains() on null is false.
    if (!fs::exists(config_)) return nullptr;
    return nlohmann::json::parse(orvane::testing::ReadFile(config_));
  }

  void ConfigureSSO(FakeCognito& idp, int port) {
    cognito_.Region = "us-east-1";
    cognito_.ClientID = idp.options().client_id;
    cognito_.UserPoolID = idp.options().user_pool_id;
    cognito_.Domain = "orvane-test";
    // The callback port is passed in, so a test can point it at a port that is taken.
    cognito_.RedirectURI = "http://localhost:" + std::to_string(port) + "/callback";
    cognito_.HostedUIBase = idp.BaseURL();
  }

  FakeSignInService service_;
  // Before the browser, so that the browser's connections close first.
  FakeCognito idp_{FakeCognito::Options{}};
  std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
  auth::CognitoConfig cognito_;  // not configured unless a test says so
  fs::path config_;
  TestWindow w_, second_;
};

TEST_F(LoginScreenTest, WithoutStoredTokensTheLoginScreenShowsAndNothingIsSent) {
  GUI& g = Make(w_);
  QWidget* screen = LoginWidget(g);
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_FALSE(g.tabs);
  // There is no close intercept before sign-in.
  EXPECT_FALSE(g.closeHides());
  for (const char* line : {"Quillfen", "Sign in to continue", "Email", "Password"})
    EXPECT_TRUE(testing::HasLabel(screen, line)) << line;
  auto labels = testing::LabelTexts(screen);
  // There is only one "or", because the SSO row is absent while cognito_ is unconfigured.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "or"), 1) << "no single sign-on without its settings";
  EXPECT_EQ(testing::ButtonTexts(screen), (std::vector<std::string>{"Sign In", "Continue without login"}));
  EXPECT_EQ(Entry(g, "email")->placeholderText().toStdString(), "Email address");
  EXPECT_EQ(Entry(g, "email")->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(Entry(g, "password")->placeholderText().toStdString(), "Password");
  EXPECT_EQ(Entry(g, "password")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(screen->findChild<QProgressBar*>("loadingBar")->isHidden());
  EXPECT_EQ(GetEmphasis(testing::FindButton(screen, "Sign In")), Emphasis::Prominent);
  // The error line's parent is the form page inside the 400-wide capped column.
  EXPECT_LE(screen->findChild<QLabel*>("loginError")->parentWidget()->width(), 400);
  // Nothing was restored: no user and not authenticated.
  EXPECT_EQ(g.login().GetCurrentUser(), "");
  EXPECT_FALSE(g.login().IsAuthenticated());
}

TEST_F(LoginScreenTest, EmptyFieldsAreRefusedWithoutARequest) {
  GUI& g = Make(w_);
  Click(g, "Sign In");
  EXPECT_EQ(ErrorLine(g), "Please enter your email address");
  Type(g, "password", "x");
  Click(g, "Sign In");
  // The email check runs first, so a password alone still reports the missing email.
  EXPECT_EQ(ErrorLine(g), "Please enter your email address");
  Entry(g, "password")->clear();
  Type(g, "email", kEmail);
  Click(g, "Sign In");
  EXPECT_EQ(ErrorLine(g), "Please enter your password");
  // Settling shows that no task was started for a refused form.
  Settle(g);
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(LoginScreenTest, EnterInThePasswordSignsInAndTheNextStartRestoresTheSession) {
  GUI& g = Make(w_);
  Type(g, "email", kEmail);
  // Only the password entry's Enter is wired to the login.
  QTest::keyClick(Entry(g, "email"), Qt::Key_Return);
  Settle(g);
  EXPECT_TRUE(service_.Requests().empty()) << "Enter in the e-mail entry does nothing";

  Type(g, "password", kPassword);
  QTest::keyClick(Entry(g, "password"), Qt::Key_Return);
  Settle(g);
  ASSERT_TRUE(OnMainScreen(g));
  EXPECT_TRUE(g.closeHides());
  // Exactly one login request was sent, from the password entry's Enter.
  EXPECT_EQ(service_.RequestCount(orvane::testing::signin::kLoginPath), 1u);
  EXPECT_EQ(g.login().GetCurrentUser(), kEmail);
  EXPECT_TRUE(g.login().IsAuthenticated());
  EXPECT_FALSE(g.login().IsOfflineMode());
  nlohmann::json doc = Config();
  ASSERT_TRUE(doc.contains("auth")) << doc.dump();
  EXPECT_EQ(doc["auth"]["email"], kEmail);
  // The stored value lacks the "access" text of the issued token.
  EXPECT_EQ(doc["auth"]["access_token"].get<std::string>().find("access"), std::string::npos)
      << "tokens are stored encrypted";

  // The token has an hour left: the next start restores it without a request.
  service_.ClearRequests();
  GUI& again = Restart();
  EXPECT_TRUE(OnMainScreen(again));
  EXPECT_EQ(LoginWidget(again), nullptr);
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_EQ(again.login().GetCurrentUser(), kEmail);

  // Logout signs out at the service, forgets the tokens and shows a fresh login screen.
  again.login().logout();
  FlushUi();
  ASSERT_NE(LoginWidget(again), nullptr);
  // The new screen has new bindings, so the email typed earlier is gone.
  EXPECT_EQ(Entry(again, "email")->text().toStdString(), "");
  EXPECT_EQ(service_.RequestCount(orvane::testing::signin::kLogoutPath), 1u);
  EXPECT_FALSE(Config().contains("auth"));
  EXPECT_TRUE(again.closeHides()) << "the close intercept stays after logout";
}

TEST_F(LoginScreenTest, RefusalsShowOnlyTheirMessage) {
  GUI& g = Make(w_);
  Type(g, "email", kEmail);
  Type(g, "password", "wrong");
  Click(g, "Sign In");
  // The button stays disabled while the login task runs.
  EXPECT_FALSE(testing::FindButton(LoginWidget(g), "Sign In")->isEnabled());
  Settle(g);
  EXPECT_EQ(ErrorLine(g), "Invalid email or password. Please try again.");
  EXPECT_TRUE(testing::FindButton(LoginWidget(g), "Sign In")->isEnabled());
  EXPECT_TRUE(LoginWidget(g)->findChild<QProgressBar*>("loadingBar")->isHidden());
  EXPECT_FALSE(g.tabs);

  // A service that is not there.
  orvane::testing::RefusedLoopbackPort nothing;
  ::setenv("QUILLFEN_API_URL", nothing.Url().c_str(), 1);
  // The restart picks up the new base URL, whose port refuses connections, and this yields the
  // network error's message.
  GUI& offline = Restart();
  Type(offline, "email", kEmail);
  Type(offline, "password", kPassword);
  Click(offline, "Sign In");
  Settle(offline);
  EXPECT_EQ(ErrorLine(offline), "Unable to connect to the server. Please check your network connection.");
}

TEST_F(LoginScreenTest, AnExpiredPasswordOpensTheRequiredDialog) {
  GUI& g = Make(w_);
  Type(g, "email", "old@example.com");
  Type(g, "password", "Old-Password-1");
  Click(g, "Sign In");
  Settle(g);
  EXPECT_EQ(ErrorLine(g), "Your password has expired. Please set a new password.");
  // The login's expired flag opened this dialog through changePassword(true).
  RecordedDialog* d = w_.dialogs->Last(RecordedDialog::Custom);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->title, "Password Expired - Change Required");
  EXPECT_EQ(d->confirm, "Change Password");
  EXPECT_EQ(d->dismiss, "Cancel");
  EXPECT_EQ(d->size, QSize(400, 350));
  for (const char* name : {"currentPassword", "newPassword", "confirmPassword"})
    EXPECT_EQ(d->content->findChild<QLineEdit*>(name)->echoMode(), QLineEdit::Password) << name;

  // The checks run in order; each failure shows the dialog again, emptied.
  struct Case {
    const char *current, *next, *confirm, *message;
  };
  const Case cases[] = {
      {"", "", "", "Please enter your current password"},
      {"Old-Password-1", "", "", "Please enter a new password"},
      {"Old-Password-1", "New-Password-1", "New-Password-2", "Passwords do not match"},
      {"Old-Password-1", "Short-Pw-1!", "Short-Pw-1!", "Password must be at least 12 characters"},
      // The refused login made no session, so the service cannot be asked.
      {"Old-Password-1", "New-Password-1", "New-Password-1", "Failed to change password. Please try again."},
  };
  // Each failing press closes the dialog and opens a new one, so the open dialog is looked up
  // again in each round.
  for (const Case& c : cases) {
    RecordedDialog* open = w_.dialogs->Last(RecordedDialog::Custom);
    QTest::keyClicks(open->content->findChild<QLineEdit*>("currentPassword"), c.current);
    QTest::keyClicks(open->content->findChild<QLineEdit*>("newPassword"), c.next);
    QTest::keyClicks(open->content->findChild<QLineEdit*>("confirmPassword"), c.confirm);
    w_.dialogs->Press(*open, true);
    RecordedDialog* again = w_.dialogs->Last(RecordedDialog::Custom);
    ASSERT_NE(again, open) << c.message;
    EXPECT_EQ(again->title, "Password Expired - Change Required");
    EXPECT_EQ(again->content->findChild<QLabel*>("passwordError")->text().toStdString(), c.message);
    // The new dialog's fields start empty; only its error label carries the last message.
    EXPECT_EQ(again->content->findChild<QLineEdit*>("newPassword")->text().toStdString(), "");
  }
  // Even the row that passed every local check never reached the service.
  EXPECT_EQ(service_.RequestCount(orvane::testing::signin::kChangePasswordPath), 0u);

  // "Cancel" of the required form returns to a fresh login screen.
  QWidget* before = LoginWidget(g);
  w_.dialogs->Press(*w_.dialogs->Last(RecordedDialog::Custom), false);
  FlushUi();
  ASSERT_NE(LoginWidget(g), nullptr);
  // Cancel of the required dialog puts a new screen instance in place; the old one is not reused.
  EXPECT_NE(LoginWidget(g), before);
  EXPECT_EQ(ErrorLine(g), "");
  EXPECT_EQ(Entry(g, "email")->text().toStdString(), "");
}

TEST_F(LoginScreenTest, TheOptionalPasswordChangeAsksTheService) {
  GUI& g = Make(w_);
  SignIn(g);
  ASSERT_TRUE(OnMainScreen(g));

  // This is the optional dialog, opened on demand from the main screen.
  g.login().showPasswordChangeDialog(false);
  RecordedDialog* d = w_.dialogs->Last(RecordedDialog::Custom);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->title, "Change Password");
  QTest::keyClicks(d->content->findChild<QLineEdit*>("currentPassword"), kPassword);
  // Twelve bytes pass the local check, but the service refuses the password as weak and its
  // message is shown.
  QTest::keyClicks(d->content->findChild<QLineEdit*>("newPassword"), "weakweakweak");
  QTest::keyClicks(d->content->findChild<QLineEdit*>("confirmPassword"), "weakweakweak");
  w_.dialogs->Press(*d, true);
  RecordedDialog* again = w_.dialogs->Last(RecordedDialog::Custom);
  EXPECT_EQ(again->content->findChild<QLabel*>("passwordError")->text().toStdString(),
            "Password must be at least 12 characters with uppercase, lowercase, numbers, and special characters.");

  QTest::keyClicks(again->content->findChild<QLineEdit*>("currentPassword"), kPassword);
  QTest::keyClicks(again->content->findChild<QLineEdit*>("newPassword"), "Brand-New-Pass-2");
  QTest::keyClicks(again->content->findChild<QLineEdit*>("confirmPassword"), "Brand-New-Pass-2");
  w_.dialogs->Press(*again, true);
  RecordedDialog* done = w_.dialogs->Last();
  EXPECT_EQ(done->kind, RecordedDialog::Information);
  EXPECT_EQ(done->title, "Success");
  EXPECT_EQ(done->text, "Your password has been changed successfully.");
  EXPECT_EQ(service_.PasswordOf(kEmail), "Brand-New-Pass-2");

  // "Cancel" of the optional form only closes it.
  g.login().showPasswordChangeDialog(false);
  w_.dialogs->Press(*w_.dialogs->Last(RecordedDialog::Custom), false);
  FlushUi();
  // Cancel of the optional dialog leaves the main screen and the session as they were.
  EXPECT_TRUE(OnMainScreen(g));
  EXPECT_EQ(g.login().GetCurrentUser(), kEmail);
}

TEST_F(LoginScreenTest, OfflineModeStoresNothingAndWorksDuringALogin) {
  GUI& g = Make(w_);
  // The reply waits until the checks below have run.
  service_.Script(orvane::testing::signin::kLoginPath, ScriptedReply(0).Held());
  Type(g, "email", kEmail);
  Type(g, "password", kPassword);
  Click(g, "Sign In");
  EXPECT_FALSE(testing::FindButton(LoginWidget(g), "Sign In")->isEnabled());
  // The request is under way (and the manager in its signing-in state).
  ASSERT_TRUE(service_.WaitForRequests(orvane::testing::signin::kLoginPath, 1));
  // Offline mode is taken while the login request is still held at the service.
  Click(g, "Continue without login");
  EXPECT_TRUE(OnMainScreen(g));
  EXPECT_EQ(g.login().GetCurrentUser(), "Offline Mode");
  EXPECT_TRUE(g.login().IsOfflineMode());
  // Offline mode counts as authenticated.
  EXPECT_TRUE(g.login().IsAuthenticated());
  EXPECT_EQ(service_.HeldNow(), 1) << "the login is still under way";
  // The late login still signs the user in and shows the main screen again.
  service_.ReleaseHeld();
  Settle(g);
  // The held reply's outcome still arrives, and the session moves from offline to the signed-in
  // user.
  EXPECT_TRUE(OnMainScreen(g));
  EXPECT_EQ(g.login().GetCurrentUser(), kEmail);

  g.login().logout();
  FlushUi();
  Click(g, "Continue without login");
  FlushUi();
  EXPECT_FALSE(Config().contains("auth")) << "offline mode stores nothing";
  GUI& again = Restart();
  // A new start finds no tokens, because offline mode left none in config.json.
  EXPECT_NE(LoginWidget(again), nullptr) << "offline mode is not restored";
}

TEST_F(LoginScreenTest, AStoredSessionThatCannotBeRefreshedInTimeShowsTheLoginScreen) {
  service_.SetTokenLifetime(60);  // under the 5-minute margin: every start refreshes
  GUI& g = Make(w_);
  SignIn(g);
  ASSERT_TRUE(OnMainScreen(g));

  // A refresh that answers in time restores the session.
  GUI& refreshed = Restart();
  EXPECT_TRUE(OnMainScreen(refreshed));
  // There is exactly one refresh, made by this start's restore.
  EXPECT_EQ(service_.RequestCount(orvane::testing::signin::kRefreshPath), 1u);

  // One that answers too late: the tokens are forgotten.
  second_.gui->login().initAuth()->StopTokenRefreshLoop();
  second_.gui->waitForTasks();
  // The second window is dropped so that a new one can be made in the same slot.
  second_.gui.reset();
  ResetAuthManagerForTesting();
  // The reply is held until the test ends: only the start's own limit can end the wait.
  service_.Script(orvane::testing::signin::kRefreshPath, ScriptedReply(0).Held());
  GUIOptions o = Options(second_);
  // A 200 ms restore limit runs against a reply that is held for the whole test.
  o.sign_in.restore_timeout = 200ms;
  GUI& late = second_.Make(std::move(o));
  // The start gave up at its limit and showed the login screen.
  EXPECT_NE(LoginWidget(late), nullptr) << "the start did not wait for the reply";
  EXPECT_TRUE(late.window->centralWidget() != nullptr);
  // The refresh that timed out also removed the stored tokens.
  EXPECT_FALSE(Config().contains("auth"));
}

TEST_F(LoginScreenTest, SingleSignOnInTheBrowser) {
  FakeCognito& idp = idp_;
  // The hosted pages hand out tokens of the sign-in service, so that they refresh there.
  idp.SetTokenIssuer([this](const std::string& email) {
    auto t = service_.IssueTokens(email);
    return std::make_pair(t.access_token, t.refresh_token);
  });
  // The SSO user must exist at the service, so that the tokens issued for it are accepted there.
  service_.AddUser({.user_id = "sso-user-1", .email = "sso.user@example.com", .password = "unused"});
  // This is a free loopback port for the login's callback server.
  int port = orvane::testing::UnusedLoopbackPort();
  ConfigureSSO(idp, port);

  GUI& g = Make(w_);
  auto labels = testing::LabelTexts(LoginWidget(g));
  // Configured settings add the SSO button and a second "or".
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "or"), 2);
  EXPECT_EQ(testing::ButtonTexts(LoginWidget(g)),
            (std::vector<std::string>{"Sign In", "Sign in with SSO", "Continue without login"}));

  // A refused authorization.
  idp.DenyNextAuthorization("access_denied", "User said no");
  Click(g, "Sign in with SSO");
  Settle(g);
  // The provider's error code and description follow the "SSO login failed" prefix.
  EXPECT_EQ(ErrorLine(g), "SSO login failed: OAuth error: access_denied - User said no");

  // A browser that cannot be opened.
  browser_->FailNextOpen(base::Error("no browser here"));
  Click(g, "Sign in with SSO");
  Settle(g);
  EXPECT_EQ(ErrorLine(g), "Failed to open browser: no browser here");
  // The failed open ended the loading state, so the button is enabled again.
  EXPECT_TRUE(testing::FindButton(LoginWidget(g), "Sign In")->isEnabled());

  // The round trip.
  Click(g, "Sign in with SSO");
  EXPECT_FALSE(testing::FindButton(LoginWidget(g), "Sign In")->isEnabled());
  Settle(g);
  ASSERT_TRUE(OnMainScreen(g)) << (LoginWidget(g) ? ErrorLine(g) : "");
  EXPECT_EQ(g.login().GetCurrentUser(), "sso.user@example.com");
  EXPECT_EQ(Config()["auth"]["user_id"], "sso-user-1");
  // There are three opens in all: the denied try, the failed open and the round trip.
  ASSERT_EQ(browser_->Opened().size(), 3u);
  // The last open is the provider's authorize page under the hosted UI base.
  EXPECT_TRUE(browser_->Opened().back().starts_with(idp.BaseURL() + "/oauth2/authorize?"));
}

TEST_F(LoginScreenTest, SingleSignOnThatCannotStartOrTimesOut) {
  FakeCognito& idp = idp_;
  int port = orvane::testing::UnusedLoopbackPort();
  ConfigureSSO(idp, port);
  // The callback port is taken.
  orvane::testing::LoopbackServer busy;
  // A redirect to a port already in use makes StartLogin fail before any task starts.
  cognito_.RedirectURI = "http://localhost:" + std::to_string(busy.port()) + "/callback";
  GUI& g = Make(w_);
  Click(g, "Sign in with SSO");
  // The rfind at 0 checks only the prefix, because the rest is the system's own bind error text.
  EXPECT_EQ(ErrorLine(g).rfind("Failed to start SSO: failed to start callback server: ", 0), 0u) << ErrorLine(g);
  EXPECT_TRUE(testing::FindButton(LoginWidget(g), "Sign In")->isEnabled());

  // No callback within the limit.
  ConfigureSSO(idp, port);
  // With navigation off, no callback arrives, so only the 200 ms sso_timeout can end the wait.
  browser_->SetNavigate(false);
  GUIOptions o = Options(second_);
  o.sign_in.sso_timeout = 200ms;
  // The first window's tasks are drained before its manager is reset.
  w_.gui->waitForTasks();
  ResetAuthManagerForTesting();
  GUI& waiting = second_.Make(std::move(o));
  Click(waiting, "Sign in with SSO");
  Settle(waiting);
  // The wait's context deadline error is shown after the prefix.
  EXPECT_EQ(ErrorLine(waiting), "SSO login failed: context deadline exceeded");
}

TEST(MaxWidthLayoutTest, CapsTheFirstItemsWidthAndCentresIt) {
  maxWidthLayout empty(400);
  EXPECT_EQ(empty.MinSize(), QSize(0, 0));
  empty.Layout(QRect(0, 0, 100, 100));  // nothing to lay out

  QWidget host;
  auto* layout = new maxWidthLayout(400, &host);
  auto* wide = new QWidget();
  auto* second = new QWidget();
  layout->addWidget(wide);
  layout->addWidget(second);
  wide->setMinimumSize(500, 30);
  // The 500-wide minimum is capped to 400, and the height passes through.
  EXPECT_EQ(layout->MinSize(), QSize(400, 30));
  wide->setMinimumSize(0, 0);
  layout->Layout(QRect(0, 0, 1000, 600));
  // (1000 - 400) / 2 = 300 puts the capped item in the middle at full height.
  EXPECT_EQ(wide->geometry(), QRect(300, 0, 400, 600));
  layout->Layout(QRect(10, 5, 300, 200));
  // Narrower than the cap, the item takes the whole rect, offset included.
  EXPECT_EQ(wide->geometry(), QRect(10, 5, 300, 200));
  // The second item keeps the geometry it had before it was added.
  EXPECT_EQ(second->geometry(), QRect(0, 0, 640, 480)) << "further items are not laid out";
}

}  // namespace
}  // namespace orvane::gui

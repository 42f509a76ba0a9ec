// Sign-in given only the window's services, no application object: the
// login screen reaches the window through setContent, the main screen is
// asked for through the requests, and the login waits run on the tasks given.
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/gui/auth/manager.h"
#include "pkg/gui/auth/session_manager.h"
#include "pkg/gui/common/main_screen.h"
#include "pkg/gui/login/login_controller.h"
#include "testing/fakes/signin/fake_auth.h"
#include "testing/support/gui/gui_test_support.h"

namespace orvane::gui {
namespace {

using namespace std::chrono_literals;
using orvane::testing::signin::FakeAuthClient;
using orvane::testing::signin::MemoryTokenStorage;
using orvane::testing::signin::RecordingAuthLogger;

TEST(LoginControllerTest, SignsInAndOutThroughTheServicesItIsGiven) {
  base::FakeClock clock;
  auto client = std::make_shared<FakeAuthClient>();
  client->OnLogin([](const base::Context&, const std::string& email, const std::string&) -> base::Result<auth::LoginResult> {
    return auth::LoginResult{"access-1", "refresh-1", 3600, {"user-1", email, true}};
  });
  client->OnLogout([](const base::Context&, const std::string&) -> base::Status { return {}; });
  auto storage = std::make_shared<MemoryTokenStorage>();
  auth::AuthManagerOptions options;
  options.refresh_interval = 1h;  // no refresh comes while the test runs
  auto manager = auth::NewAuthManager(client, auth::NewSessionManager(clock), storage,
                                      std::make_shared<RecordingAuthLogger>(), options);

  auto log = std::make_shared<observability::MemorySink>();
  observability::Logger logger = observability::NewLoggerWithOutputs(observability::DesktopLogConfig(), {{log}});
  testing::FakeDialogs dialogs;
  // The tasks run when the test says, so that it sees the screen while one waits.
  std::vector<std::function<void()>> started;
  int onUi = 0;
  TaskServices tasks{[&started](std::function<void()> fn) { started.push_back(std::move(fn)); },
                     [&onUi](std::function<void()> fn) {
                       ++onUi;
                       fn();
                     }};
  MainScreenRequests requests;
  int mainScreens = 0;
  QObject::connect(&requests, &MainScreenRequests::setupTabbedUI, [&mainScreens] { ++mainScreens; });
  std::vector<std::unique_ptr<QWidget>> contents;
  SignInWindow window{[&contents](QWidget* w) { contents.emplace_back(w); }, requests, [] {
                        ADD_FAILURE() << "the manager given is used; no storage is made";
                        return std::shared_ptr<auth::TokenStorageInterface>();
                      }};
  LoginController login({logger, dialogs, clock}, tasks, window, SignInOptions{}, manager);

  // No stored tokens: the login screen, and nothing sent.
  login.checkAuthOnStartup();
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0]->objectName().toStdString(), "loginScreen");
  EXPECT_EQ(mainScreens, 0);
  EXPECT_TRUE(client->Calls().empty());

  // The password login waits on a task; its outcome asks for the main screen.
  QWidget* screen = contents[0].get();
  screen->findChild<QLineEdit*>("email")->setText("ada@example.com");
  screen->findChild<QLineEdit*>("password")->setText("Correct-Horse-1");
  QPushButton* signIn = testing::FindButton(screen, "Sign In");
  ASSERT_NE(signIn, nullptr);
  signIn->click();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(signIn->isEnabled());
  EXPECT_EQ(mainScreens, 0);
  started[0]();
  EXPECT_EQ(onUi, 1);
  EXPECT_EQ(mainScreens, 1);
  EXPECT_TRUE(signIn->isEnabled());
  EXPECT_EQ(login.GetCurrentUser(), "ada@example.com");
  EXPECT_TRUE(login.IsAuthenticated());
  EXPECT_FALSE(login.IsOfflineMode());
  ASSERT_TRUE(storage->Stored());
  EXPECT_EQ(storage->Stored()->AccessToken, "access-1");

  // Logout signs out at the service and shows a fresh login screen.
  login.logout();
  EXPECT_EQ(client->Count("Logout"), 1);
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[1]->objectName().toStdString(), "loginScreen");
  EXPECT_EQ(contents[1]->findChild<QLineEdit*>("email")->text().toStdString(), "");
  EXPECT_EQ(login.GetCurrentUser(), "");
  EXPECT_FALSE(storage->Stored());

  // Offline: the main screen at once, no task.
  testing::FindButton(contents[1].get(), "Continue without login")->click();
  EXPECT_EQ(mainScreens, 2);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(login.GetCurrentUser(), "Offline Mode");
  EXPECT_TRUE(login.IsOfflineMode());
  EXPECT_TRUE(dialogs.shown.empty());
  manager->StopTokenRefreshLoop();
}

}  // namespace
}  // namespace orvane::gui

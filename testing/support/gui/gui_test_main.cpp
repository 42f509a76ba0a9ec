// The window's tests run in one toolkit application on the offscreen
// platform, with a home folder of their own and a keychain in memory, so
// that no test touches the user's configuration or keychain.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <gtest/gtest.h>

#include "pkg/config/keys.h"
#include "testing/support/fake_keychain.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("orvane-gui-test-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("ORVANE_PROFILE");
  orvane::config::SetDefaultKeychain(std::make_shared<orvane::testing::FakeKeychain>());

  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}

#include "pkg/platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/support/event.h"
#include "testing/support/service_env.h"

extern char** environ;

namespace orvane::platform::keychain {
namespace {

std::string UniqueService(const char* test) {
  return "orvane-sync-test-" + std::string(test) + "-" + std::to_string(::getpid());
}

TEST(SecretServiceKeychain, StoresReplacesAndDeletesItems) {
  ORVANE_REQUIRE_SERVICE(bus, "ORVANE_TEST_DBUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  auto kc = System();
  const std::string service = UniqueService("items");
  const std::string account = "encryption-key";

  auto missing = kc->Get(service, account);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound())) << missing.error().message();
  EXPECT_FALSE(IsUnavailable(missing.error()));

  ASSERT_TRUE(kc->Set(service, account, "first")) << base::ErrorText(kc->Set(service, account, "first"));
  // Another account of the same service is a different item.
  EXPECT_TRUE(kc->Get(service, "other").error().Is(ErrNotFound()));
  const std::string text = "zweite Stufe \xc3\xa9\xe2\x82\xac +/=";
  ASSERT_TRUE(kc->Set(service, account, text));
  auto got = kc->Get(service, account);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, text);

  ASSERT_TRUE(kc->Delete(service, account));
  EXPECT_TRUE(kc->Get(service, account).error().Is(ErrNotFound()));
  auto again = kc->Delete(service, account);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotFound()));
}

// A working Secret Service that cannot take the item: no default collection
// (the user dismissed the prompt to make one), or a locked one that no prompt
// can unlock. Lookups find nothing; a store is "no keychain here", so that
// the key goes to the key file instead of failing every save.
TEST(SecretServiceKeychain, NoUsableCollectionIsUnavailableForStoring) {
  // The words are the service's own, as the user's log showed them. A locked
  // keyring that is re-reading its files (it watches them) answers for a
  // moment as if it had no collection at all, which is the same case for us.
  const struct {
    const char* env;
    std::vector<std::string> words;
  } cases[] = {{"ORVANE_TEST_DBUS_NOLOGIN_ADDRESS", {"Object does not exist at path"}},
               {"ORVANE_TEST_DBUS_LOCKED_ADDRESS", {"locked collection", "Object does not exist at path"}}};
  for (const auto& c : cases) {
    ORVANE_REQUIRE_SERVICE(bus, c.env);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    auto kc = System();
    const std::string service = UniqueService("nocollection");
    auto got = kc->Get(service, "encryption-key");
    ASSERT_FALSE(got) << c.env;
    EXPECT_TRUE(got.error().Is(ErrNotFound())) << c.env << ": " << got.error().message();
    auto set = kc->Set(service, "encryption-key", "x");
    ASSERT_FALSE(set) << c.env;
    EXPECT_TRUE(IsUnavailable(set.error())) << c.env << ": " << set.error().message();
    const std::string said = set.error().message();
    EXPECT_TRUE(std::ranges::any_of(c.words, [&](const std::string& w) { return said.find(w) != std::string::npos; }))
        << c.env << ": " << said;
  }
}

TEST(SecretServiceKeychain, NoSessionBusIsUnavailable) {
  orvane::testing::TempDir runtime;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
  auto kc = System();
  auto got = kc->Get("orvane-sync-test", "encryption-key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsUnavailable(got.error())) << got.error().message();
  EXPECT_FALSE(got.error().Is(ErrNotFound()));
  // GLib's own words, which the plain text tests of callers would miss.
  EXPECT_NE(got.error().message().find("Cannot autolaunch D-Bus"), std::string::npos) << got.error().message();
  auto set = kc->Set("orvane-sync-test", "encryption-key", "x");
  ASSERT_FALSE(set);
  EXPECT_TRUE(IsUnavailable(set.error()));
}

TEST(SecretServiceKeychain, DeadBusAddressIsUnavailable) {
  orvane::testing::TempDir dir;
  std::string addr = "unix:path=" + (dir / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
  auto got = System()->Get("orvane-sync-test", "encryption-key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsUnavailable(got.error())) << got.error().message();
}

// A session bus on which nothing provides the Secret Service.
class EmptyBus {
 public:
  EmptyBus() {
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>)";
    std::string conf = "--config-file=" + (dir_ / "bus.conf").string();
    std::string sock = (dir_ / "bus").string();
    address_ = "unix:path=" + sock;
    std::string listen = "--address=" + address_;
    // Under `timeout`, so that a test killed before its end leaves no bus.
    const char* argv[] = {"timeout", "120", "dbus-daemon", conf.c_str(), listen.c_str(), "--nofork", nullptr};
    if (::posix_spawnp(&pid_, "timeout", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    if (pid_ > 0) (void)orvane::testing::WaitUntil([&] { return std::filesystem::exists(sock); });
  }
  ~EmptyBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && std::filesystem::exists(dir_ / "bus"); }
  const std::string& address() const { return address_; }

 private:
  orvane::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::string address_;
  pid_t pid_ = -1;
};

TEST(SecretServiceKeychain, BusWithoutSecretServiceIsUnavailable) {
  EmptyBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon could not be started";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto kc = System();
  auto got = kc->Get("orvane-sync-test", "encryption-key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsUnavailable(got.error())) << got.error().message();
  auto set = kc->Set("orvane-sync-test", "encryption-key", "x");
  ASSERT_FALSE(set);
  EXPECT_TRUE(IsUnavailable(set.error())) << set.error().message();
}

TEST(NoneKeychain, RefusesEverything) {
  auto kc = NewNone();
  auto got = kc->Get("s", "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUnsupportedPlatform()));
  EXPECT_TRUE(IsUnavailable(got.error()));
  EXPECT_TRUE(kc->Set("s", "a", "x").error().Is(ErrUnsupportedPlatform()));
  EXPECT_TRUE(kc->Delete("s", "a").error().Is(ErrUnsupportedPlatform()));
}

}  // namespace
}  // namespace orvane::platform::keychain

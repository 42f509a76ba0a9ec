/*
 * Tests the key rule of KeyManager, mostly against a fake keychain that counts its gets and sets
 * and can be told to fail. A few tests run against the platform keychain, given a session bus
 * address from the environment. Each test builds a fresh Fixture (a temporary configuration
 * folder, a fake keychain and a manager over both) and arranges the key file and the keychain
 * item. It then checks the key or error text returned, where a new key was stored, the key file's
 * mode, and how often the keychain was read or written. The Secret Service tests go through
 * RenamedKeychain, so real items land under a name unique to the process.
 */
#include "pkg/config/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "testing/support/fake_keychain.h"
#include "testing/support/service_env.h"

namespace orvane::config {
namespace {

namespace fs = std::filesystem;
namespace kc = platform::keychain;
using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

using FakeKeychain = orvane::testing::FakeKeychain;

// Reads the mode with lstat, so on a link it reports the link itself; callers pass a link's target
// path directly. A failed lstat is a test failure and yields 0.
unsigned Mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Members are initialised in declaration order, so dir and keychain exist before keys is built
// from them; file is the path the manager uses as its key file.
struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  KeyManager keys{dir.str(), keychain};
  fs::path file = dir / "encryption.key";
};

// Both are valid 32-byte keys and differ, so a test can tell from the result which source supplied
// the key.
const std::string kFileKey(32, 'F');
const std::string kChainKey(32, 'C');

// Find returns the keychain key before creation is reached, so no key file is written and Set is
// never called.
TEST(KeyManagerTest, KeychainKeyIsUsedWhenThereIsNoKeyFile) {
  Fixture f;
  f.keychain->Put(kKeychainService, kKeychainAccount, base::Base64Encode(kChainKey));
  EXPECT_EQ(*f.keys.GetOrCreateKey(), kChainKey);
  EXPECT_EQ(*f.keys.GetKey(), kChainKey);
  EXPECT_FALSE(fs::exists(f.file));
  EXPECT_EQ(f.keychain->sets(), 0);
}

TEST(KeyManagerTest, KeyFileComesFirstAndKeychainIsNotRead) {
  // DecodeKey drops every '\r' and '\n', so all three texts decode to kFileKey; gets() staying 0
  // shows that Find returns on the file without asking the keychain.
  const std::pair<const char*, std::string> cases[] = {
      {"plain", base::Base64Encode(kFileKey)},
      {"line end", base::Base64Encode(kFileKey) + "\n"},
      {"wrapped lines", base::Base64Encode(kFileKey).insert(20, "\r\n") + "\r\n"},
  };
  for (const auto& [name, content] : cases) {
    Fixture f;
    f.keychain->Put(kKeychainService, kKeychainAccount, base::Base64Encode(kChainKey));
    WriteFile(f.file, content);
    EXPECT_EQ(*f.keys.GetOrCreateKey(), kFileKey) << name;
    EXPECT_EQ(*f.keys.GetKey(), kFileKey) << name;
    EXPECT_EQ(f.keychain->gets(), 0) << name;
  }
}

// A key the cipher cannot take (an emptied or cut key file, a keyring item
// of the wrong size) is named as the problem, where it lies: never used, and
// never replaced by a new key that could read nothing already stored.
TEST(KeyManagerTest, KeysTheCipherCannotTakeAreNamedNeverUsed) {
  // The three sizes the cipher takes are returned as stored.
  for (std::size_t n : {16u, 24u, 32u}) {
    Fixture f;
    WriteFile(f.file, base::Base64Encode(std::string(n, 'h')));
    EXPECT_EQ(*f.keys.GetKey(), std::string(n, 'h'));
  }
  // A file of "-" means no key file is written; an empty keyring means no item is put.
  struct Case {
    const char* name;
    std::string file;     // the key file's text (none: no file)
    std::string keyring;  // the keyring item (none: no item)
    std::string error;    // after "the key file PATH " or "the keyring's item ... "
  };
  // "long key file" also has a valid keychain item, which is never reached because the file comes
  // first and its wrong size is fatal. "a line end only" decodes to an empty key once '\n' is
  // dropped.
  const std::vector<Case> cases = {
      {"empty key file", "", "", "is empty: it holds no key; put back the key it held"},
      {"a line end only", "\n", "", "is empty: it holds no key; put back the key it held"},
      {"cut key file", base::Base64Encode(std::string(20, 'h')), "",
       "holds 20 bytes, which is no key (a key has 16, 24 or 32 bytes); put back the key it held"},
      {"long key file", base::Base64Encode(std::string(33, 'h')), base::Base64Encode(kChainKey),
       "holds 33 bytes, which is no key (a key has 16, 24 or 32 bytes); put back the key it held"},
      {"short keyring item", "-", base::Base64Encode(std::string(7, 'c')),
       "holds 7 bytes, which is no key (a key has 16, 24 or 32 bytes); put back the key it held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.file != "-") WriteFile(f.file, c.file);
    if (!c.keyring.empty()) f.keychain->Put(kKeychainService, kKeychainAccount, c.keyring);
    // The same origin text that Find builds, which prefixes each size error.
    const std::string where = c.file != "-" ? "the key file " + f.file.string()
                                            : std::string("the keyring's item orvane-sync/encryption-key");
    std::string origin;
    auto got = f.keys.GetKey(&origin);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), where + " " + c.error);
    EXPECT_EQ(origin, where);
    // A fatal lookup stops GetOrCreateKey before the lock and creation, so the error is the same,
    // nothing is set and the file keeps its text.
    auto made = f.keys.GetOrCreateKey();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), where + " " + c.error);
    EXPECT_EQ(f.keychain->sets(), 0);
    if (c.file != "-") {
      EXPECT_EQ(ReadFile(f.file), c.file);
    }
  }
}

// Text that is not base64 is only a file problem, not fatal. The keychain is asked next, finds
// nothing, and the new key goes to the keychain. The second call passes over the same file, finds
// the keychain item and makes no second Set.
TEST(KeyManagerTest, InvalidKeyFileIsPassedOverAndLeftAlone) {
  Fixture f;
  WriteFile(f.file, "not base64!");
  auto key = f.keys.GetOrCreateKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(f.keychain->Item(kKeychainService, kKeychainAccount), base::Base64Encode(*key));
  EXPECT_EQ(ReadFile(f.file), "not base64!");
  EXPECT_EQ(*f.keys.GetOrCreateKey(), *key);
  EXPECT_EQ(f.keychain->sets(), 1);
}

TEST(KeyManagerTest, UnavailableKeychainSendsTheNewKeyToTheFile) {
  // The first four are matched by the words in their messages and "unsupported" by identity.
  // "classified" has a capital C, so the case-sensitive word search misses it and only its
  // Unavailable detail counts; "wrapped" shows that detail is still seen under a wrapper.
  const std::pair<const char*, base::Error> cases[] = {
      {"Secret Service", base::Error("The name org.freedesktop.secrets was not provided: Secret Service")},
      {"no keyring", base::Error("no keyring available")},
      {"autolaunch", base::Error("exec: cannot autolaunch D-Bus without X11")},
      {"no such file", base::Error("dial unix /run/bus: no such file or directory")},
      {"unsupported", kc::ErrUnsupportedPlatform()},
      {"classified", base::Error("Cannot autolaunch D-Bus without X11 $DISPLAY").WithDetail(kc::Unavailable{})},
      {"wrapped", base::Wrapf(base::Error("x").WithDetail(kc::Unavailable{}), "keyring")},
  };
  for (const auto& [name, err] : cases) {
    Fixture f;
    f.keychain->Fail(err);
    auto key = f.keys.GetOrCreateKey();
    ASSERT_TRUE(key) << name << ": " << key.error().message();
    ASSERT_TRUE(fs::exists(f.file)) << name;
    EXPECT_EQ(ReadFile(f.file), base::Base64Encode(*key)) << name;  // 44 characters, no line end
    EXPECT_EQ(ReadFile(f.file).size(), 44u);
    EXPECT_EQ(Mode(f.file), 0600u) << name;
    // GetKey must find the key in the file, so the keychain read count stays the same.
    int gets = f.keychain->gets();
    EXPECT_EQ(*f.keys.GetKey(), *key) << name;
    EXPECT_EQ(f.keychain->gets(), gets) << name;  // found in the file
  }
}

// "access denied" matches no unavailability rule, so Find makes it fatal. Both calls fail with one
// text, and no key is made anywhere.
TEST(KeyManagerTest, OtherKeychainErrorsFailWithoutMakingAKey) {
  Fixture f;
  f.keychain->FailGet(base::Error("access denied"));
  for (auto got : {f.keys.GetOrCreateKey(), f.keys.GetKey()}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to access keyring: access denied");
  }
  EXPECT_EQ(f.keychain->sets(), 0);
  EXPECT_FALSE(fs::exists(f.file));
}

// A keychain item that does not decode is fatal, not passed over: no new key is made to replace
// it.
TEST(KeyManagerTest, KeychainTextThatIsNotBase64Fails) {
  Fixture f;
  f.keychain->Put(kKeychainService, kKeychainAccount, "%%%");
  auto got = f.keys.GetOrCreateKey();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to decode encryption key: illegal base64 data at input byte 0");
  EXPECT_EQ(f.keychain->sets(), 0);
}

// Set fails with an error that is not unavailability, so creation fails instead of falling back to
// the key file.
TEST(KeyManagerTest, RefusedStoreReturnsNoKeyAndWritesNoFile) {
  Fixture f;
  f.keychain->FailSet(base::Error("user canceled"));
  auto got = f.keys.GetOrCreateKey();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to store encryption key in keyring: user canceled");
  EXPECT_FALSE(fs::exists(f.file));
}

// The configuration folder does not exist and the keychain is unsupported, so the file fallback is
// tried and fails. Only the error prefix is checked.
TEST(KeyManagerTest, KeyFileThatCannotBeWrittenFailsTheCreation) {
  TempDir dir;
  auto keychain = std::make_shared<FakeKeychain>();
  keychain->Fail(kc::ErrUnsupportedPlatform());
  KeyManager keys((dir / "missing").string(), keychain);
  auto got = keys.GetOrCreateKey();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(
      "keyring unavailable and file storage failed: failed to write key file: "))
      << got.error().message();
}

// Loading must never make a key: one made while the keychain is briefly
// unavailable would hide the real key for good.
TEST(KeyManagerTest, GetKeyNeverMakesAKey) {
  // One keychain that has no item and one that fails as unavailable. In both, GetKey fails with
  // ErrNoKey naming the key file path; only the unavailable case adds the keyring's message.
  const std::pair<const char*, std::optional<base::Error>> cases[] = {
      {"keychain empty", std::nullopt},
      {"keychain unavailable", base::Error("no keyring available")},
  };
  for (const auto& [name, err] : cases) {
    Fixture f;
    if (err) f.keychain->Fail(*err);
    auto got = f.keys.GetKey();
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().Is(ErrNoKey())) << name;
    EXPECT_NE(got.error().message().find(f.file.string()), std::string::npos) << got.error().message();
    if (err) {
      EXPECT_NE(got.error().message().find("no keyring available"), std::string::npos) << name;
    }
    EXPECT_EQ(f.keychain->sets(), 0) << name;
    EXPECT_FALSE(fs::exists(f.file)) << name;
  }
}

// A key file linked in from elsewhere is read through the link and its target
// is kept private; what is not a regular file at the end is still refused.
TEST(KeyManagerTest, LinkedKeyFileIsReadAndKeptPrivate) {
  // The keychain is unavailable, so the only key source is the file reached through the link.
  Fixture f;
  f.keychain->Fail(base::Error("no keyring available"));
  TempDir elsewhere;
  WriteFile(elsewhere / "key", base::Base64Encode(kFileKey));
  ::chmod((elsewhere / "key").c_str(), 0644);
  fs::create_symlink(elsewhere / "key", f.file);
  auto got = f.keys.GetKey();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kFileKey);
  // Reading through the link chmods the target to 0600 because its mode let others read it.
  EXPECT_EQ(Mode(elsewhere / "key"), 0600u);
  EXPECT_TRUE(fs::is_symlink(f.file));

  // A target that gives no key is replaced where it lives; the link stays.
  WriteFile(elsewhere / "key", "not base64!");
  // The target's text no longer decodes, so a new key is made. With no keychain it is written into
  // the link's target, and the link stays.
  auto made = f.keys.GetOrCreateKey();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_NE(*made, kFileKey);
  EXPECT_TRUE(fs::is_symlink(f.file));
  EXPECT_EQ(ReadFile(elsewhere / "key"), base::Base64Encode(*made));
  EXPECT_EQ(Mode(elsewhere / "key"), 0600u);

  // A link to a folder or a pipe is refused as not a regular file. GetKey then reports no key, and
  // GetOrCreateKey fails because the key file cannot be written, leaving the link in place.
  for (const char* kind : {"folder", "pipe"}) {
    Fixture g;
    g.keychain->Fail(base::Error("no keyring available"));
    TempDir other;
    fs::path target = other / "target";
    if (std::string(kind) == "folder") {
      fs::create_directories(target);
    } else {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    }
    fs::create_symlink(target, g.file);
    EXPECT_TRUE(g.keys.GetKey().error().Is(ErrNoKey())) << kind;
    auto r = g.keys.GetOrCreateKey();
    ASSERT_FALSE(r) << kind;
    EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos) << r.error().message();
    EXPECT_TRUE(fs::is_symlink(g.file)) << kind;
  }

  // A plain key file that others may read is made private again.
  Fixture plain;
  // A plain file with mode 0644 is also made 0600 on read.
  WriteFile(plain.file, base::Base64Encode(kFileKey));
  ::chmod(plain.file.c_str(), 0644);
  EXPECT_EQ(*plain.keys.GetKey(), kFileKey);
  EXPECT_EQ(Mode(plain.file), 0600u);
}

// Runs once with the keychain storing the key and once with it unavailable, so both the keychain
// path and the file path are raced.
TEST(KeyManagerTest, ConcurrentFirstSavesAgreeOnOneKey) {
  for (bool keychain_works : {true, false}) {
    Fixture f;
    if (!keychain_works) f.keychain->Fail(base::Error("no keyring available"));
    // A failed GetOrCreateKey leaves "" here, which fails the equality or the 32-byte check.
    std::vector<std::string> keys(8);
    {
      // The jthreads join when this block ends, before the keys are compared.
      std::vector<std::jthread> threads;
      for (auto& k : keys) {
        threads.emplace_back([&f, &k] {
          // Each thread has its own manager, as each process would.
          KeyManager own(f.dir.str(), f.keychain);
          // All eight managers share one folder and keychain; the file lock and the second Find
          // under it make the later callers take the first key.
          k = own.GetOrCreateKey().value_or("");
        });
      }
    }
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    EXPECT_EQ(keys[0].size(), 32u);
  }
}

// The real Secret Service, through the keychain layer. Items are addressed
// under a name unique to this run and deleted afterwards.
class RenamedKeychain final : public kc::Keychain {
 public:
  // Wraps the platform keychain, redirecting every item to service_. It checks that the manager
  // asks for the fixed service and account, and deletes the item when destroyed.
  explicit RenamedKeychain(std::string service) : inner_(kc::System()), service_(std::move(service)) {}
  ~RenamedKeychain() override { (void)inner_->Delete(service_, kKeychainAccount); }
  base::Result<std::string> Get(const std::string& s, const std::string& a) override {
    EXPECT_EQ(s, "orvane-sync");
    EXPECT_EQ(a, "encryption-key");
    return inner_->Get(service_, a);
  }
  base::Status Set(const std::string& s, const std::string& a, const std::string& v) override {
    EXPECT_EQ(s, "orvane-sync");
    return inner_->Set(service_, a, v);
  }
  base::Status Delete(const std::string&, const std::string& a) override { return inner_->Delete(service_, a); }
  // Reads the stored item directly under the renamed service, bypassing the checks in Get.
  base::Result<std::string> Stored() { return inner_->Get(service_, kKeychainAccount); }

 private:
  std::shared_ptr<kc::Keychain> inner_;
  std::string service_;
};

// With no session bus address, no DISPLAY and an empty runtime folder, the platform keychain
// cannot be reached, so the new key goes to the key file with mode 0600.
TEST(KeyManagerSecretService, WithoutASessionBusTheKeyGoesToTheFile) {
  TempDir dir, runtime;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
  KeyManager keys(dir.str(), kc::System());
  auto key = keys.GetOrCreateKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(ReadFile(dir / "encryption.key"), base::Base64Encode(*key));
  EXPECT_EQ(Mode(dir / "encryption.key"), 0600u);
  EXPECT_EQ(*keys.GetKey(), *key);
}

// A keyring with no default collection (its creation was cancelled) or a
// locked one: the new key goes to the key file, and the next lookup finds it.
TEST(KeyManagerSecretService, AKeyringThatCannotStoreSendsTheKeyToTheFile) {
  // Each variable names a bus whose keyring cannot store: one with no default collection, one
  // locked.
  for (const char* env : {"ORVANE_TEST_DBUS_NOLOGIN_ADDRESS", "ORVANE_TEST_DBUS_LOCKED_ADDRESS"}) {
    ORVANE_REQUIRE_SERVICE(bus, env);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    TempDir dir;
    auto keychain = std::make_shared<RenamedKeychain>("orvane-sync-test-keys-" + std::to_string(::getpid()));
    KeyManager keys(dir.str(), keychain);
    auto key = keys.GetOrCreateKey();
    ASSERT_TRUE(key) << env << ": " << key.error().message();
    EXPECT_EQ(ReadFile(dir / "encryption.key"), base::Base64Encode(*key)) << env;
    EXPECT_EQ(Mode(dir / "encryption.key"), 0600u) << env;
    EXPECT_EQ(*keys.GetKey(), *key) << env;
  }
}

// Against a working keyring: no key is found at first, and the new key goes only to the keychain.
// A second manager on the same keychain finds that key instead of making another.
TEST(KeyManagerSecretService, WithTheKeyringTheKeyGoesToTheKeychain) {
  ORVANE_REQUIRE_SERVICE(bus, "ORVANE_TEST_DBUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  TempDir dir;
  auto keychain = std::make_shared<RenamedKeychain>("orvane-sync-test-keys-" + std::to_string(::getpid()));
  KeyManager keys(dir.str(), keychain);
  auto none = keys.GetKey();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoKey())) << none.error().message();
  auto key = keys.GetOrCreateKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_FALSE(fs::exists(dir / "encryption.key"));
  auto stored = keychain->Stored();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, base::Base64Encode(*key));
  EXPECT_EQ(*keys.GetKey(), *key);
  EXPECT_EQ(*KeyManager(dir.str(), keychain).GetOrCreateKey(), *key);
}

}  // namespace
}  // namespace orvane::config

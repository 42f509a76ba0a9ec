#include <filesystem>
#include <thread>

#include <QTabWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "pkg/base/base64.h"
#include "pkg/config/config.h"
#include "pkg/config/encryption.h"
#include "pkg/config/keys.h"
#include "pkg/gui/common/config_store.h"
#include "testing/support/fake_keychain.h"
#include "testing/support/gui/gui_test_support.h"
#include "testing/support/service_env.h"

namespace orvane::gui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FlushUi;
using testing::TestWindow;
using Json = nlohmann::ordered_json;

// A home folder and a keychain of the test's own.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = std::getenv("HOME");
    ::setenv("HOME", home_.str().c_str(), 1);
    keychain_ = std::make_shared<orvane::testing::FakeKeychain>();
    config::SetDefaultKeychain(keychain_);
  }
  void TearDown() override {
    w_.reset();
    ::setenv("HOME", saved_home_.c_str(), 1);
    config::SetDefaultKeychain(std::make_shared<orvane::testing::FakeKeychain>());
  }

  std::filesystem::path ConfigPath() const { return home_ / ".config/orvane-sync/config.json"; }
  void WriteConfig(const std::string& text) { orvane::testing::WriteFile(ConfigPath(), text); }
  std::string ReadConfig() const { return orvane::testing::ReadFile(ConfigPath()); }
  Json ReadJson() const { return Json::parse(ReadConfig()); }
  std::vector<std::string> Keys(const Json& j) const {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }

  GUI& Window() {
    w_ = std::make_unique<TestWindow>();
    return w_->Make();
  }
  std::string Log() const { return w_->log->Text(); }

  std::string Decrypt(const std::string& stored) {
    auto key = config::NewKeyManager((home_ / ".config/orvane-sync").string()).GetKey();
    EXPECT_TRUE(key);
    auto plain = config::EncryptionManager(*key).Decrypt(stored);
    EXPECT_TRUE(plain) << plain.error().message();
    return plain.value_or("");
  }

  static core::DataSourceConfig MySQL(const std::string& password) {
    core::DataSourceConfig s;
    s.ID = "src-1";
    s.Name = "db";
    s.SourceType = "MySQL";
    s.Host = "localhost";
    s.Password = password;
    return s;
  }

  static auth::StoredTokens Tokens() {
    return auth::StoredTokens{.AccessToken = "access-secret",
                              .RefreshToken = "refresh-secret",
                              .ExpiresAt = 1'800'000'000,
                              .UserID = "u-1",
                              .Email = "a@example.com"};
  }

  orvane::testing::TempDir home_;
  std::string saved_home_;
  std::shared_ptr<orvane::testing::FakeKeychain> keychain_;
  std::unique_ptr<TestWindow> w_;
};

TEST_F(StoreTest, LogsFolderIsInTheConfigurationFolder) {
  auto dir = getLogsDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (home_ / ".config/orvane-sync/logs").string());
  EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
}

TEST_F(StoreTest, PlainFileLoadsWithoutKeyAndIsEncryptedByTheNextSave) {
  WriteConfig(R"({"sources":[{"ID":"src-1","Name":"db","SourceType":"MySQL","Password":"pw"}],
    "destinations":null,"schedules":null,"auth":{"access_token":"kept-as-is","user_id":"u"},
    "version":1,"encrypted":false})");
  GUI& gui = Window();
  ASSERT_EQ(gui.sources.size(), 1u);
  EXPECT_EQ(gui.sources[0].Password, "pw");
  EXPECT_EQ(keychain_->gets(), 0);
  EXPECT_THAT(Log(), HasSubstr("Migrating unencrypted configuration to encrypted format"));
  EXPECT_THAT(Log(), HasSubstr("Configuration marked for encryption on next save"));
  EXPECT_THAT(Log(), HasSubstr("Loaded configuration from disk"));
  EXPECT_THAT(ReadConfig(), HasSubstr("\"encrypted\":false"));  // not rewritten at load

  ASSERT_TRUE(gui.saveConfig());
  gui.waitForSaves();
  const std::string text = ReadConfig();
  EXPECT_THAT(text, Not(HasSubstr("\"pw\"")));
  Json j = Json::parse(text);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"sources", "destinations", "schedules", "auth", "version", "encrypted"}));
  EXPECT_EQ(j["encrypted"], true);
  EXPECT_TRUE(j["destinations"].is_null());
  EXPECT_EQ(j["auth"], Json::parse(R"({"access_token":"kept-as-is","user_id":"u"})"));
  EXPECT_EQ(Decrypt(j["sources"][0]["Password"]), "pw");
  EXPECT_THAT(Log(), HasSubstr("Saved encrypted configuration to disk"));

  // The command line reads what the window wrote.
  auto doc = config::LoadConfig();
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Sources[0].Password, "pw");
  EXPECT_TRUE(doc->Destinations.empty());
}

TEST_F(StoreTest, EncryptedFileWithoutItsKeyFailsToLoadAndIsKeptSafe) {
  WriteConfig(R"({"sources":[{"ID":"src-1","Name":"db","Password":"AAAA"}],"version":1,"encrypted":true})");
  const std::string before = ReadConfig();
  GUI& gui = Window();
  EXPECT_TRUE(gui.sources.empty());
  EXPECT_THAT(Log(), HasSubstr("Failed to decrypt configuration: failed to get encryption key: "));
  EXPECT_THAT(Log(), HasSubstr("Failed to load config: failed to decrypt configuration: failed to get encryption key"));
  // No key was made, and a list save does not replace the records it could not read.
  EXPECT_FALSE(keychain_->Item(config::kKeychainService, config::kKeychainAccount));
  gui.sources.push_back(MySQL("new"));
  gui.saveConfig();
  gui.waitForSaves();
  EXPECT_EQ(ReadConfig(), before);
}

// The keyring is out of reach at start: the load fails, and a sign-in must
// not make a new key file that would from then on be preferred to the real
// key. The tokens stay in memory for the session; the file is untouched.
TEST_F(StoreTest, SigningInWithoutTheKeyringNeverMakesAKeyOverEncryptedContent) {
  // The real key lives in the keyring; the file's password was encrypted with it.
  {
    auto key = config::NewKeyManager((home_ / ".config/orvane-sync").string()).GetOrCreateKey();
    ASSERT_TRUE(key);
    auto stored = config::EncryptionManager(*key).Encrypt("pw");
    ASSERT_TRUE(stored);
    WriteConfig(fmt::format(R"({{"sources":[{{"ID":"src-1","Name":"db","Password":"{}"}}],"version":1,"encrypted":true}})",
                            *stored));
  }
  const std::string before = ReadConfig();
  const std::string realKey = *keychain_->Item(config::kKeychainService, config::kKeychainAccount);
  keychain_->Fail(base::Error("cannot autolaunch D-Bus without X11 $DISPLAY"));

  GUI& gui = Window();
  EXPECT_TRUE(gui.sources.empty());
  // Said once, over the window.
  FlushUi();
  ASSERT_EQ(w_->dialogs->Errors().size(), 1u);
  EXPECT_THAT(w_->dialogs->Errors()[0], HasSubstr("The configuration could not be loaded: failed to decrypt configuration"));
  EXPECT_THAT(w_->dialogs->Errors()[0], HasSubstr("Changes will not be saved until the file can be read."));

  GUITokenStorage storage(gui);
  auto saved = storage.SaveTokens(Tokens());
  EXPECT_FALSE(saved);
  EXPECT_THAT(Log(), HasSubstr("Failed to save auth tokens: "));
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config/orvane-sync" / config::kKeyFileName));
  EXPECT_EQ(ReadConfig(), before);
  // The session goes on with its tokens.
  auto loaded = storage.LoadTokens();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->AccessToken, "access-secret");

  // Once the keyring is back, the next start reads everything with the real key.
  keychain_->Fail(base::Error("cleared"));
  keychain_->FailGet(std::nullopt);
  keychain_->FailSet(std::nullopt);
  GUI& again = Window();
  ASSERT_EQ(again.sources.size(), 1u);
  EXPECT_EQ(again.sources[0].Password, "pw");
  EXPECT_EQ(*keychain_->Item(config::kKeychainService, config::kKeychainAccount), realKey);
  FlushUi();
  EXPECT_TRUE(w_->dialogs->Errors().empty());
}

// A file whose lists load but whose tokens are encrypted with a key now out
// of reach: the token save is refused too, since no new key may be made.
TEST_F(StoreTest, TokenSavesNeverMakeAKeyWhileEncryptedTokensExist) {
  WriteConfig(R"({"sources":null,"auth":{"access_token":"AAAA"},"version":1,"encrypted":false})");
  const std::string before = ReadConfig();
  GUI& gui = Window();
  keychain_->Fail(base::Error("cannot autolaunch D-Bus without X11 $DISPLAY"));
  GUITokenStorage storage(gui);
  EXPECT_FALSE(storage.SaveTokens(Tokens()));
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config/orvane-sync" / config::kKeyFileName));
  EXPECT_EQ(ReadConfig(), before);
  ASSERT_TRUE(storage.ClearTokens());  // signing out forgets the session's copy
  auto loaded = storage.LoadTokens();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(StoreTest, EmptyListsAreNullAndTheLastSaveWins) {
  GUI& gui = Window();
  for (int i = 0; i < 20; ++i) {
    gui.sources = {MySQL("pw-" + std::to_string(i))};
    gui.saveConfig();
  }
  gui.sources.clear();
  core::ScheduleConfig sch;
  sch.ID = "sch-1";
  sch.Name = "nightly";
  sch.Enabled = true;
  gui.schedules = {sch};
  gui.saveConfig();
  gui.waitForSaves();
  EXPECT_EQ(std::filesystem::status(ConfigPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  Json j = ReadJson();
  EXPECT_TRUE(j["sources"].is_null());
  EXPECT_TRUE(j["destinations"].is_null());
  EXPECT_EQ(j["schedules"][0]["Name"], "nightly");
  EXPECT_FALSE(j.contains("auth"));
  EXPECT_EQ(j["version"], 1);
  auto doc = config::LoadConfig();
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->Sources.empty());
}

TEST_F(StoreTest, SigningInWithoutAFileCreatesIt) {
  GUI& gui = Window();
  GUITokenStorage storage(gui);
  ASSERT_TRUE(storage.SaveTokens(Tokens()));
  const std::string text = ReadConfig();
  EXPECT_THAT(text, Not(HasSubstr("access-secret")));
  EXPECT_THAT(text, Not(HasSubstr("refresh-secret")));
  Json j = Json::parse(text);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"sources", "destinations", "schedules", "auth", "version", "encrypted"}));
  EXPECT_TRUE(j["sources"].is_null());
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["encrypted"], true);
  EXPECT_EQ(Keys(j["auth"]), (std::vector<std::string>{"access_token", "refresh_token", "expires_at", "user_id", "email"}));
  EXPECT_EQ(Decrypt(j["auth"]["access_token"]), "access-secret");
  EXPECT_EQ(j["auth"]["expires_at"], 1'800'000'000);
  EXPECT_EQ(j["auth"]["email"], "a@example.com");
  EXPECT_THAT(Log(), HasSubstr("Saved auth tokens to disk"));

  auto loaded = storage.LoadTokens();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->AccessToken, "access-secret");
  EXPECT_EQ((*loaded)->RefreshToken, "refresh-secret");
  EXPECT_EQ((*loaded)->ExpiresAt, 1'800'000'000);
  EXPECT_EQ((*loaded)->UserID, "u-1");
  EXPECT_EQ((*loaded)->Email, "a@example.com");
}

TEST_F(StoreTest, SigningInLeavesAPlainFilePlain) {
  WriteConfig(R"({"sources":[{"ID":"src-1","Name":"db","SourceType":"MySQL","Password":"pw"}],"version":1,"encrypted":false})");
  GUI& gui = Window();
  GUITokenStorage storage(gui);
  auto tokens = Tokens();
  tokens.Email.clear();
  ASSERT_TRUE(storage.SaveTokens(tokens));
  Json j = ReadJson();
  EXPECT_EQ(j["encrypted"], false);
  EXPECT_EQ(j["sources"][0]["Password"], "pw");
  EXPECT_FALSE(j["auth"].contains("email"));
  EXPECT_NE(j["auth"]["access_token"], "access-secret");

  // Signing out removes "auth" and nothing else.
  const Json before = j;
  ASSERT_TRUE(storage.ClearTokens());
  Json after = ReadJson();
  EXPECT_FALSE(after.contains("auth"));
  Json expected = before;
  expected.erase("auth");
  EXPECT_EQ(after, expected);
  EXPECT_THAT(Log(), HasSubstr("Cleared auth tokens from disk"));
  auto none = storage.LoadTokens();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StoreTest, AListSaveKeepsTheSignIn) {
  GUI& gui = Window();
  GUITokenStorage storage(gui);
  ASSERT_TRUE(storage.SaveTokens(Tokens()));
  const Json auth = ReadJson()["auth"];
  gui.sources = {MySQL("pw")};
  gui.saveConfig();
  gui.waitForSaves();
  EXPECT_EQ(ReadJson()["auth"], auth);
  // The next start restores it.
  GUI& next = Window();
  auto loaded = GUITokenStorage(next).LoadTokens();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->RefreshToken, "refresh-secret");
  EXPECT_EQ(next.sources.size(), 1u);
}

// A save that fails says so, and the window shows what the file holds (what
// the next start will show), not the change that was lost.
TEST_F(StoreTest, AFailedSaveIsToldAndTheListsGoBackToTheFile) {
  GUI& gui = Window();
  gui.sources = {MySQL("pw")};
  gui.saveConfig();
  gui.waitForSaves();
  ASSERT_EQ(ReadJson()["sources"].size(), 1u);

  keychain_->Fail(base::Error("access denied"));
  auto second = MySQL("pw2");
  second.ID = "src-2";
  second.Name = "second";
  gui.sources.push_back(second);
  testing::RebuildTab(gui, ScreenSources);
  ASSERT_TRUE(testing::HasLabel(gui.tabs->widget(ScreenSources), "second"));
  gui.saveConfig();
  gui.waitForSaves();
  FlushUi();
  EXPECT_THAT(w_->dialogs->Errors(),
              ::testing::ElementsAre("Could not save the configuration: failed to encrypt configuration: failed to get "
                                     "encryption key: failed to access keyring: access denied"));
  ASSERT_EQ(gui.sources.size(), 1u);
  EXPECT_EQ(gui.sources[0].Password, "pw");
  EXPECT_FALSE(testing::HasLabel(gui.tabs->widget(ScreenSources), "second"));
  EXPECT_EQ(ReadJson()["sources"].size(), 1u);

  // A failure that a later change overtook is not reported: that save's
  // outcome is the one that counts.
  keychain_->Fail(base::Error("access denied"));
  gui.sources.push_back(second);
  gui.saveConfig();
  keychain_->FailGet(std::nullopt);
  keychain_->FailSet(std::nullopt);
  gui.sources.push_back(second);
  gui.saveConfig();
  gui.waitForSaves();
  FlushUi();
  EXPECT_EQ(w_->dialogs->Errors().size(), 1u);
  EXPECT_EQ(gui.sources.size(), 3u);
  EXPECT_EQ(ReadJson()["sources"].size(), 3u);
}

// A keyring that cannot take the key (no default collection: the prompt to
// make one was cancelled), as the keychain layer reports it: the key goes to
// the key file and the save, with the sign-in, survives the next start.
TEST_F(StoreTest, AKeyringWithoutACollectionSendsTheKeyToTheFile) {
  keychain_->FailSet(base::Error("Object does not exist at path \"/org/freedesktop/secrets/collection/login\"")
                         .WithDetail(platform::keychain::Unavailable{}));
  GUI& gui = Window();
  ASSERT_TRUE(GUITokenStorage(gui).SaveTokens(Tokens()));
  gui.sources = {MySQL("pw")};
  gui.saveConfig();
  gui.waitForSaves();
  FlushUi();
  EXPECT_THAT(w_->dialogs->Errors(), ::testing::IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(home_ / ".config/orvane-sync/encryption.key"));
  GUI& next = Window();
  ASSERT_EQ(next.sources.size(), 1u);
  EXPECT_EQ(next.sources[0].Password, "pw");
  auto loaded = GUITokenStorage(next).LoadTokens();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
  EXPECT_EQ((*loaded)->RefreshToken, "refresh-secret");
}

TEST_F(StoreTest, TokenEdgeCases) {
  GUI& gui = Window();
  GUITokenStorage storage(gui);
  // No file: nothing stored, no error; clearing writes nothing.
  auto none = storage.LoadTokens();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(storage.ClearTokens());
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));

  // An "auth" object without a refresh token.
  ASSERT_TRUE(storage.SaveTokens(Tokens()));
  Json j = ReadJson();
  j["auth"].erase("refresh_token");
  WriteConfig(j.dump());
  auto loaded = storage.LoadTokens();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
  EXPECT_EQ((*loaded)->RefreshToken, "");
  EXPECT_EQ((*loaded)->AccessToken, "access-secret");

  // A token that does not decrypt.
  j["auth"]["access_token"] = "bm90IGVuY3J5cHRlZA==";
  WriteConfig(j.dump());
  auto bad = storage.LoadTokens();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to decrypt access token: "));

  // A file that does not parse is not replaced by one holding only tokens.
  WriteConfig("{ broken");
  auto st = storage.SaveTokens(Tokens());
  EXPECT_FALSE(st);
  EXPECT_EQ(ReadConfig(), "{ broken");
  EXPECT_THAT(Log(), HasSubstr("Failed to parse config: "));
}

// Token writes from sign-in tasks and list saves share the file: none of
// them loses what another wrote.
TEST_F(StoreTest, ConcurrentTokenAndListWritesKeepBoth) {
  GUI& gui = Window();
  auto storage = NewGUITokenStorage(gui);
  std::jthread signin([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(storage->SaveTokens(Tokens()));
  });
  for (int i = 0; i < 20; ++i) {
    gui.sources = {MySQL("pw-" + std::to_string(i))};
    gui.saveConfig();
  }
  signin.join();
  gui.waitForSaves();
  Json j = ReadJson();
  EXPECT_TRUE(j.contains("auth"));
  EXPECT_EQ(Decrypt(j["sources"][0]["Password"]), "pw-19");
}

// ---- Keys and encrypted values ----

// As the command line: a file marked encrypted that holds no secret needs no
// key, and loading it makes none.
TEST_F(StoreTest, AFileMarkedEncryptedWithoutSecretsLoadsWithoutAKey) {
  WriteConfig(R"({"sources":[{"ID":"src-1","Name":"share","SourceType":"FileSystem","Path":"/srv"}],
    "destinations":[{"ID":"dst-1","Name":"b","DestType":"S3","AWSProfile":"work"}],"version":1,"encrypted":true})");
  keychain_->Fail(base::Error("no keyring available"));
  GUI& gui = Window();
  FlushUi();
  EXPECT_TRUE(w_->dialogs->Errors().empty()) << ::testing::PrintToString(w_->dialogs->Errors());
  ASSERT_EQ(gui.sources.size(), 1u);
  EXPECT_EQ(gui.destinations.at(0).AWSProfile, "work");
  EXPECT_EQ(keychain_->gets(), 0);
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config/orvane-sync" / config::kKeyFileName));
}

// The key replaced: the start says the values are encrypted under another
// key and names it; it never advises marking the file plain.
TEST_F(StoreTest, AValueEncryptedUnderAnotherKeyIsNamedAtTheStart) {
  const auto stored = config::EncryptionManager(std::string(32, 'a')).Encrypt("hunter2");
  WriteConfig(fmt::format(R"({{"sources":[{{"ID":"src-1","Name":"db","Password":"{}"}}],"version":1,"encrypted":true}})",
                          *stored));
  const std::string keyFile = (home_ / ".config/orvane-sync" / config::kKeyFileName).string();
  orvane::testing::WriteFile(keyFile, base::Base64Encode(std::string(32, 'b')));
  GUI& gui = Window();
  EXPECT_TRUE(gui.sources.empty());
  FlushUi();
  ASSERT_EQ(w_->dialogs->Errors().size(), 1u);
  EXPECT_THAT(w_->dialogs->Errors()[0],
              HasSubstr("(source \"src-1\", field Password): the value is encrypted under another key than the key in "
                        "the key file " + keyFile + "; put back the key it was encrypted with"));
  EXPECT_THAT(w_->dialogs->Errors()[0], Not(HasSubstr("\"encrypted\": false")));
}

// A file marked plain whose password has the encrypted form (the mark
// changed by hand): the window asks before it would encrypt that text as if
// it were the password, and saves nothing over the file until told.
TEST_F(StoreTest, EncryptedLookingValuesInAPlainFileAreNotEncryptedAgainUnasked) {
  const std::string sealed = *config::EncryptionManager(std::string(32, 'a')).Encrypt("hunter2");
  for (bool theyAreSecrets : {false, true}) {
    SCOPED_TRACE(theyAreSecrets ? "yes" : "no");
    WriteConfig(fmt::format(
        R"({{"sources":[{{"ID":"src-1","Name":"db","SourceType":"MySQL","Password":"{}"}}],"version":1,"encrypted":false}})",
        sealed));
    const std::string before = ReadConfig();
    GUI& gui = Window();
    FlushUi();
    auto* asked = w_->dialogs->Last(testing::RecordedDialog::Confirm);
    ASSERT_NE(asked, nullptr);
    EXPECT_THAT(asked->text, HasSubstr("config.json is marked \"encrypted\": false, but source \"src-1\" Password looks "
                                       "encrypted"));
    EXPECT_THAT(Log(), HasSubstr("but source \"src-1\" Password looks encrypted"));
    w_->dialogs->Press(*asked, theyAreSecrets);
    gui.sources[0].Name = "renamed";
    gui.saveConfig();
    gui.waitForSaves();
    FlushUi();
    if (!theyAreSecrets) {
      EXPECT_EQ(ReadConfig(), before);
      ASSERT_EQ(w_->dialogs->Errors().size(), 1u);
      EXPECT_THAT(w_->dialogs->Errors()[0], HasSubstr("the window saves nothing over it until they are mended"));
      EXPECT_EQ(gui.sources[0].Name, "db");
    } else {
      EXPECT_TRUE(w_->dialogs->Errors().empty());
      Json j = ReadJson();
      EXPECT_EQ(j["encrypted"], true);
      EXPECT_EQ(Decrypt(j["sources"][0]["Password"]), sealed);
    }
  }
}

// ---- Changes made outside the window ----

class OutsideTest : public StoreTest {
 protected:
  // A plain document as an editor or the command line leaves it.
  void WriteOutside(const std::vector<std::pair<std::string, std::string>>& sources) {
    Json list = Json::array();
    for (const auto& [id, name] : sources)
      list.push_back({{"ID", id}, {"Name", name}, {"SourceType", "FileSystem"}, {"Path", "/srv/" + id}});
    WriteConfig(Json{{"sources", list}, {"destinations", nullptr}, {"schedules", nullptr}, {"version", 1},
                     {"encrypted", false}}
                    .dump(2));
  }
  std::vector<std::string> Names(const std::vector<core::DataSourceConfig>& list) const {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.Name);
    return out;
  }
  std::vector<std::string> StoredNames() const {
    std::vector<std::string> out;
    Json j = ReadJson();
    if (j["sources"].is_array()) {
      for (const auto& s : j["sources"]) out.push_back(s["Name"]);
    }
    return out;
  }
  GUI& Loaded() {
    WriteOutside({{"src-a", "alpha"}, {"src-b", "beta"}});
    GUI& gui = Window();
    testing::RebuildTab(gui, ScreenSources);
    return gui;
  }
};

// An editor changed the file while the window was open: the window's next
// change is applied to what the file holds now, and the window shows the
// result, the outside change included.
TEST_F(OutsideTest, TheWindowsChangeIsAppliedToTheFileAsItIsNow) {
  GUI& gui = Loaded();
  WriteOutside({{"src-a", "alpha"}, {"src-c", "gamma"}});  // beta removed, gamma added
  gui.sources[0].Name = "alpha 2";
  gui.destinations = {testing::MakeDestination("dst-1", "archive")};
  gui.saveConfig();
  gui.waitForSaves();
  FlushUi();
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"alpha 2", "gamma"}));
  EXPECT_EQ(ReadJson()["destinations"][0]["Name"], "archive");
  EXPECT_EQ(Names(gui.sources), (std::vector<std::string>{"alpha 2", "gamma"}));
  EXPECT_TRUE(testing::HasLabel(gui.tabs->widget(ScreenSources), "gamma"));
  EXPECT_FALSE(testing::HasLabel(gui.tabs->widget(ScreenSources), "beta"));
  EXPECT_THAT(Log(), HasSubstr("The configuration file was changed outside the window"));
  EXPECT_TRUE(w_->dialogs->shown.empty());

  // A later change builds on the merged lists: nothing comes back.
  gui.sources.pop_back();
  gui.saveConfig();
  gui.waitForSaves();
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"alpha 2"});
}

// Both changed one record: the user chooses; the other changes of both
// sides are kept either way.
TEST_F(OutsideTest, ARecordBothChangedIsAskedAbout) {
  for (bool keepMine : {true, false}) {
    SCOPED_TRACE(keepMine ? "window's" : "file's");
    GUI& gui = Loaded();
    WriteOutside({{"src-a", "from the editor"}, {"src-b", "beta"}, {"src-c", "gamma"}});
    const std::string outside = ReadConfig();
    gui.sources[0].Name = "from the window";
    gui.sources.push_back(testing::MakeSource("src-d", "delta"));
    gui.saveConfig();
    gui.waitForSaves();
    FlushUi();
    EXPECT_EQ(ReadConfig(), outside);  // nothing written before the answer
    auto* asked = w_->dialogs->Last(testing::RecordedDialog::Confirm);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->title, "Configuration changed outside the window");
    EXPECT_THAT(asked->text, HasSubstr("both changed source \"from the window\""));
    w_->dialogs->Press(*asked, keepMine);
    gui.waitForSaves();
    FlushUi();
    const std::vector<std::string> want = {keepMine ? "from the window" : "from the editor", "beta", "gamma", "delta"};
    EXPECT_EQ(StoredNames(), want);
    EXPECT_EQ(Names(gui.sources), want);
  }
}

// Coming back to the window reads the file again: what was changed outside
// shows at once. A file that cannot be read then is told once and left.
TEST_F(OutsideTest, BecomingActiveReadsTheFileAgain) {
  GUI& gui = Loaded();
  auto activate = [&] {
    Q_EMIT gui.app->applicationStateChanged(Qt::ApplicationActive);
    gui.waitForTasks();
    FlushUi();
  };
  WriteOutside({{"src-a", "alpha"}, {"src-b", "beta"}, {"src-c", "gamma"}});
  activate();
  EXPECT_EQ(Names(gui.sources), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(testing::HasLabel(gui.tabs->widget(ScreenSources), "gamma"));
  EXPECT_THAT(Log(), HasSubstr("Reloaded the configuration: the file was changed outside the window"));

  WriteConfig("{ half written");
  activate();
  activate();
  ASSERT_EQ(w_->dialogs->Errors().size(), 1u);
  EXPECT_THAT(w_->dialogs->Errors()[0], HasSubstr("config.json was changed outside the window and cannot be read"));
  EXPECT_EQ(gui.sources.size(), 3u);
  // A change of the window's now is not written over what cannot be read.
  gui.sources.pop_back();
  gui.saveConfig();
  gui.waitForSaves();
  FlushUi();
  EXPECT_EQ(ReadConfig(), "{ half written");
  EXPECT_EQ(w_->dialogs->Errors().size(), 2u);
}

}  // namespace
}  // namespace orvane::gui

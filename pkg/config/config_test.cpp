/*
 * Tests the configuration's load, save and file handling against a temporary home folder and a
 * keychain held in memory. ConfigTest points HOME at its own folder and installs the fake keychain
 * before each test, then restores both, so the config folder, the key file and the keychain item
 * all land where a test can inspect them. The tests drive LoadConfig, SaveConfig, ParseConfig,
 * EncodeConfig and LoadWarnings. They check the stored JSON, file and folder modes, the wording of
 * errors and warnings, and what is left on disk or in the keychain.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/base/base64.h"
#include "pkg/config/encryption.h"
#include "pkg/config/keys.h"
#include "testing/support/fake_keychain.h"
#include "testing/support/service_env.h"

namespace orvane::config {
namespace {

namespace fs = std::filesystem;
using orvane::testing::FakeKeychain;
using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

// A home folder of its own and a keychain in memory for each test.
class ConfigTest : public ::testing::Test {
 protected:
  // The config and logs folders are built from the home folder, so setting HOME here keeps every
  // test inside its own temporary folder; the earlier value is kept for TearDown.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.str().c_str(), 1);
    SetDefaultKeychain(keychain_);
  }
  void TearDown() override {
    // The keychain is removed before HOME goes back, and HOME is restored only when it had a
    // value.
    SetDefaultKeychain(nullptr);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }
  fs::path Dir() const { return home_ / ".config/orvane-sync"; }
  fs::path File() const { return Dir() / "config.json"; }
  // Parses config.json as stored, with its key order kept, so tests can read the encrypted values
  // and the order of the keys.
  nlohmann::ordered_json Stored() const { return nlohmann::ordered_json::parse(ReadFile(File())); }

  // The temporary home for the test; Dir and File are built on it.
  TempDir home_;
  std::optional<std::string> old_home_;
  // Counts gets and sets and can be made to fail, which the tests use to show whether a key was
  // sought or stored.
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
};

// lstat reports a link's own mode rather than its target's; the mask keeps the permission, set-id
// and sticky bits, so a 0600 file compares as 0600.
unsigned Mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Secrets sit in both sources and the destination, plus an S3 source whose Password stays empty,
// so a save has fields to encrypt and one to leave as it is.
ConfigData Sample() {
  ConfigData doc;
  core::DataSourceConfig mysql;
  mysql.ID = "src-1";
  mysql.Name = "Orders";
  mysql.SourceType = "MySQL";
  mysql.Password = "p@ss:w/rd";
  mysql.IncludeTables = std::vector<std::string>{"orders"};
  core::DataSourceConfig s3;
  s3.ID = "src-2";
  s3.SourceType = "S3";
  s3.AccessKeyID = "AKIA";
  s3.SecretAccessKey = "src secret";
  doc.Sources = {mysql, s3};
  core::DestinationConfig dest;
  dest.ID = "dst-1";
  dest.DestType = "S3";
  dest.AccessKeyID = "AKIADEST";
  dest.SecretAccessKey = "dest secret";
  dest.Password = "dbpass";
  dest.APIKey = "api key ü";
  doc.Destinations = {dest};
  core::ScheduleConfig sch;
  sch.ID = "sch-1";
  sch.CronExpression = "0 0 2 * * *";
  sch.Enabled = true;
  doc.Schedules = {sch};
  return doc;
}

// Asking for the paths is enough to make the folders: the config folder private at 0700, the logs
// folder at 0755.
TEST_F(ConfigTest, PathsLiveUnderHomeWithTheirModes) {
  EXPECT_EQ(*GetConfigDir(), Dir().string());
  EXPECT_EQ(*GetConfigPath(), File().string());
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(*GetLogsDir(), (home_ / "Library/Logs/orvane-sync").string());
  EXPECT_EQ(Mode(home_ / "Library/Logs/orvane-sync"), 0755u);
}

TEST_F(ConfigTest, NoFileIsAnEmptyConfigurationAndWritesNothing) {
  auto doc = LoadConfig();
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_TRUE(doc->Sources.empty() && doc->Destinations.empty() && doc->Schedules.empty());
  // With no file, LoadConfig returns a default ConfigData, whose Version defaults to 1;
  // ParseConfig instead reads a missing "version" as 0.
  EXPECT_EQ(doc->Version, 1);
  EXPECT_FALSE(doc->Encrypted);
  EXPECT_FALSE(fs::exists(File()));
  // No key was sought: no key file was made and the keychain saw no reads.
  EXPECT_FALSE(fs::exists(Dir() / "encryption.key"));
  EXPECT_EQ(keychain_->gets(), 0);
}

TEST_F(ConfigTest, SaveEncryptsTheSecretsOfACopyAndLoadGivesThemBack) {
  ConfigData doc = Sample();
  // A version other than 1 shows that SaveConfig overwrites it on the caller's document.
  doc.Version = 7;
  ASSERT_TRUE(SaveConfig(doc));
  EXPECT_EQ(doc.Version, 1);
  EXPECT_TRUE(doc.Encrypted);
  EXPECT_EQ(doc.Sources[0].Password, "p@ss:w/rd");  // the caller's lists stay plain
  EXPECT_EQ(Mode(File()), 0600u);

  auto j = Stored();
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["encrypted"], true);
  // With a working keychain, the key SaveConfig created is kept there as base64; decoding it gives
  // the key that opens the stored values.
  const std::string key = *base::Base64Decode(*keychain_->Item(kKeychainService, kKeychainAccount));
  EncryptionManager m(key);
  struct {
    std::string stored, plain;
  } secrets[] = {
      {j["sources"][0]["Password"], "p@ss:w/rd"},
      {j["sources"][1]["SecretAccessKey"], "src secret"},
      {j["destinations"][0]["Password"], "dbpass"},
      {j["destinations"][0]["SecretAccessKey"], "dest secret"},
      {j["destinations"][0]["APIKey"], "api key ü"},
  };
  for (const auto& s : secrets) {
    EXPECT_NE(s.stored, s.plain);
    // Each stored value decodes to 28 bytes more than its plain text, counted in bytes, so the
    // two-byte UTF-8 'ü' counts twice; a value encrypted twice would come out 56 bytes longer.
    EXPECT_EQ(base::Base64Decode(s.stored)->size(), s.plain.size() + 28);
    EXPECT_EQ(*m.Decrypt(s.stored), s.plain);
  }
  // Identifiers and everything else stay readable.
  EXPECT_EQ(j["sources"][1]["AccessKeyID"], "AKIA");
  EXPECT_EQ(j["destinations"][0]["AccessKeyID"], "AKIADEST");
  EXPECT_EQ(j["sources"][1]["Password"], "");  // empty stays empty

  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The loaded document equals the caller's because SaveConfig already set its Version to 1 and
  // Encrypted to true, and the load decrypts the secrets back into place.
  EXPECT_EQ(*loaded, doc);
}

TEST_F(ConfigTest, StoredBytesAreTwoSpaceJsonInTheDocumentOrder) {
  ConfigData doc;
  core::ScheduleConfig sch;
  sch.ID = "sch-1";
  sch.Name = "Nightly <a&b>";
  sch.Enabled = true;
  doc.Schedules = {sch};
  doc.Encrypted = true;
  EXPECT_EQ(EncodeConfig(doc),
            "{\n"
            "  \"sources\": [],\n"
            "  \"destinations\": [],\n"
            "  \"schedules\": [\n"
            "    {\n"
            "      \"ID\": \"sch-1\",\n"
            "      \"Name\": \"Nightly \\u003ca\\u0026b\\u003e\",\n"
            "      \"SourceID\": \"\",\n"
            "      \"DestinationID\": \"\",\n"
            "      \"CronExpression\": \"\",\n"
            "      \"Enabled\": true,\n"
            "      \"Mode\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"version\": 1,\n"
            "  \"encrypted\": true\n"
            "}");
}

TEST_F(ConfigTest, PlainFileLoadsWithoutAKeyAndIsEncryptedByTheNextSave) {
  // A file marked plain: the null lists read as empty, and the password is taken as written.
  WriteFile(File(), R"({"sources": [{"ID": "src-1", "SourceType": "PostgreSQL", "Password": "plain pw"}],
                       "destinations": null, "schedules": null, "version": 1, "encrypted": false})");
  auto doc = LoadConfig();
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Sources.at(0).Password, "plain pw");
  EXPECT_TRUE(doc->Destinations.empty());
  // A plain file needs no key, so none is read from the keychain or made on disk.
  EXPECT_EQ(keychain_->gets(), 0);
  EXPECT_FALSE(fs::exists(Dir() / "encryption.key"));

  // Saving the loaded document encrypts the password, and the next load gives the plain value
  // back.
  ASSERT_TRUE(SaveConfig(*doc));
  auto j = Stored();
  EXPECT_EQ(j["encrypted"], true);
  EXPECT_NE(j["sources"][0]["Password"], "plain pw");
  EXPECT_EQ(LoadConfig()->Sources.at(0).Password, "plain pw");
}

// A file as the desktop store of another implementation writes it: its
// "auth" object, its key order, secrets sealed elsewhere under the key file's
// key.
TEST_F(ConfigTest, ReadsTheDesktopStoresFile) {
  // ORVANE_SOURCE_DIR comes from the build and locates the checked-in desktop files.
  const std::string dir = std::string(ORVANE_SOURCE_DIR) + "/pkg/config/testdata/";
  WriteFile(File(), ReadFile(dir + "desktop_config.json"));
  // The desktop's key file goes where the key manager looks, so its key decrypts the sealed
  // fields.
  WriteFile(Dir() / "encryption.key", ReadFile(dir + "desktop_encryption.key"));
  auto doc = LoadConfig();
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->Sources.size(), 3u);
  EXPECT_EQ(doc->Sources[0].Password, "p@ss:w/rd");
  EXPECT_EQ(doc->Sources[0].Port, 3306);
  EXPECT_EQ(doc->Sources[0].IncludeTables, (std::vector<std::string>{"orders", "customers"}));
  EXPECT_EQ(doc->Sources[1].SecretAccessKey, "wJalr/EXAMPLEKEY");
  EXPECT_EQ(doc->Sources[1].AccessKeyID, "AKIAEXAMPLE");
  EXPECT_EQ(doc->Sources[2].Path, "/Volumes/share");
  ASSERT_EQ(doc->Destinations.size(), 2u);
  EXPECT_EQ(doc->Destinations[0].SecretAccessKey, "dest secret \u00e9\u20ac");
  EXPECT_EQ(doc->Destinations[0].EndpointURL, "http://127.0.0.1:9000");
  EXPECT_EQ(doc->Destinations[1].APIKey, "api-key-123");
  EXPECT_EQ(doc->Destinations[1].Password, "dbpass");
  ASSERT_EQ(doc->Schedules.size(), 1u);
  EXPECT_EQ(doc->Schedules[0].CronExpression, "0 0 2 * * *");
  EXPECT_TRUE(doc->Schedules[0].Enabled);
  EXPECT_EQ(keychain_->gets(), 0);  // the key file comes first

  // Our save of it has no "auth" and the keys in our order, and the other
  // side reads it back with the same key.
  ASSERT_TRUE(SaveConfig(*doc));
  auto j = Stored();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sources", "destinations", "schedules", "version", "encrypted"}));
  // The key file's base64 text decodes to the key, and that key opens a value our save wrote, so
  // both sides share one key.
  EncryptionManager m(*base::Base64Decode(ReadFile(dir + "desktop_encryption.key")));
  EXPECT_EQ(*m.Decrypt(j["destinations"][1]["APIKey"].get<std::string>()), "api-key-123");
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCaseAndUnknownOnesArePassedOver) {
  // "SCHEDULES": [null] yields one default schedule, since ReadList keeps a null element as an
  // empty record. "auth" and "extra" match no key and are skipped, and "Version": 3 is kept as
  // read.
  auto doc = ParseConfig(R"({"Sources": [{"id": "a", "NAME": "first"}], "SCHEDULES": [null],
                             "auth": {"access_token": "x"}, "extra": [1, 2], "Version": 3, "ENCRYPTED": false})");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->Sources.size(), 1u);
  EXPECT_EQ(doc->Sources[0].ID, "a");
  EXPECT_EQ(doc->Sources[0].Name, "first");
  EXPECT_EQ(doc->Schedules.size(), 1u);
  EXPECT_EQ(doc->Version, 3);
}

TEST_F(ConfigTest, BadFilesFailWithTheirStep) {
  // Nested so deep that building its values would exhaust the stack.
  const std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"version\": 1}";
  // Each message starts with the step that failed; for text that is not JSON only the wrapper's
  // prefix is checked, with the parser's own words following it.
  const std::pair<std::string, std::string> cases[] = {
      {deep, "failed to parse config file: JSON nested deeper than 128 levels (at byte 134)"},
      {"not json", "failed to parse config file: "},
      {"[1, 2]", "failed to parse config file: expected a JSON object"},
      {R"({"sources": {"ID": "x"}})", "failed to parse config file: \"sources\": expected an array"},
      {R"({"version": "1"})", "failed to parse config file: \"version\": expected an integer"},
      {R"({"encrypted": "yes"})", "failed to parse config file: \"encrypted\": expected true or false"},
  };
  for (const auto& [text, prefix] : cases) {
    // Each case overwrites config.json, so LoadConfig parses only that case's text.
    WriteFile(File(), text);
    auto doc = LoadConfig();
    ASSERT_FALSE(doc) << text.substr(0, 40);
    EXPECT_TRUE(doc.error().message().starts_with(prefix)) << doc.error().message();
  }
}

TEST_F(ConfigTest, EncryptedFileWithoutAnyKeyFailsAndMakesNone) {
  // An encrypted file with a credential and no key anywhere: loading fails with ErrNoKey, since
  // loading only looks for a key and never makes one.
  WriteFile(File(), R"({"sources": [{"ID": "s", "Password": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}],
                       "version": 1, "encrypted": true})");
  auto doc = LoadConfig();
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().message().starts_with("failed to get encryption key: no encryption key found in "))
      << doc.error().message();
  EXPECT_TRUE(doc.error().Is(ErrNoKey()));
  // Neither a key file nor a keychain item was written along the way.
  EXPECT_FALSE(fs::exists(Dir() / "encryption.key"));
  EXPECT_EQ(keychain_->sets(), 0);
}

TEST_F(ConfigTest, EncryptedFileWithoutSecretsNeedsNoKey) {
  WriteFile(File(), R"({"sources": [{"ID": "s", "SourceType": "FileSystem", "Path": "/srv"}],
                       "destinations": [{"ID": "d", "DestType": "S3", "AWSProfile": "work"}],
                       "version": 1, "encrypted": true})");
  // The keychain is made to fail, yet the load succeeds: the file holds no credential to decrypt,
  // so LoadConfig never asks for a key.
  keychain_->Fail(base::Error("no keyring available"));
  auto doc = LoadConfig();
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Destinations.at(0).AWSProfile, "work");
  EXPECT_EQ(keychain_->gets(), 0);
  EXPECT_FALSE(fs::exists(Dir() / "encryption.key"));
}

TEST_F(ConfigTest, PlainPasswordInAnEncryptedFileFailsToDecrypt) {
  // A 32-byte key in the keychain lets decryption start; "hunter2" is not base64, so the failure
  // is of the plain kind and the advice is to mark the file plain.
  keychain_->Put(kKeychainService, kKeychainAccount, base::Base64Encode(std::string(32, 'k')));
  WriteFile(File(), R"({"sources": [{"ID": "s", "Password": "hunter2"}], "encrypted": true})");
  auto doc = LoadConfig();
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(),
            "failed to decrypt credentials: failed to decrypt source password: failed to decode base64: "
            "illegal base64 data at input byte 7 (source \"s\", field Password): the value is not encrypted; if "
            "you typed it by hand, set \"encrypted\": false (the window encrypts it at its next save)");
}

// The key replaced (a new machine, a restored folder): the value has the
// encrypted form, so the words name the key and where it was found, and
// never advise marking the file plain (that would make the encrypted text
// the password, and the next save would encrypt it again).
TEST_F(ConfigTest, AValueEncryptedUnderAnotherKeyNamesTheKey) {
  // Encrypted under one key while the key file holds another: authentication fails, so the message
  // names the key file as the key in use.
  const std::string stored = *EncryptionManager(std::string(32, 'a')).Encrypt("secret");
  WriteFile(File(), R"({"sources": [{"ID": "s", "Password": ")" + stored + R"("}], "encrypted": true})");
  WriteFile(Dir() / "encryption.key", base::Base64Encode(std::string(32, 'b')));
  auto doc = LoadConfig();
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(),
            "failed to decrypt credentials: failed to decrypt source password: failed to decrypt: message "
            "authentication failed (source \"s\", field Password): the value is encrypted under another key than "
            "the key in the key file " + (Dir() / "encryption.key").string() +
                "; put back the key it was encrypted with (the values cannot be read without it)");
  // The message must never suggest marking the file plain.
  EXPECT_EQ(doc.error().message().find("\"encrypted\": false"), std::string::npos);

  // With the key file gone the keychain item is used, and the message names the keyring item
  // instead.
  fs::remove(Dir() / "encryption.key");
  keychain_->Put(kKeychainService, kKeychainAccount, base::Base64Encode(std::string(32, 'c')));
  doc = LoadConfig();
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().message().find("encrypted under another key than the key in the keyring's item "
                                       "orvane-sync/encryption-key; put back"),
            std::string::npos)
      << doc.error().message();
}

// What a reader is told beside the document: where no file was found,
// values that look encrypted in a file marked plain, and plain passwords in a
// file that others may read.
TEST_F(ConfigTest, LoadWarningsTellWhatTheDocumentHides) {
  // The load makes the config folder through GetConfigPath but writes no file, so the only warning
  // is the missing file, with its path.
  ASSERT_TRUE(LoadConfig());
  EXPECT_EQ(LoadWarnings(ConfigData{}),
            std::vector<std::string>{"no configuration file at " + File().string() +
                                     ": nothing is scheduled; write it ('orvane-sync config init', or the window) "
                                     "and send a hang-up to load it"});

  // A value in the encrypted form under a key that is never stored here; LoadWarnings only looks
  // at its form.
  const std::string sealed = *EncryptionManager(std::string(32, 'a')).Encrypt("secret");
  struct Case {
    const char* name;
    std::string password;
    bool encrypted;
    unsigned mode;
    std::vector<std::string> warnings;
    // Empty unless set. In "u:pw@tcp(...)" the text before the last '@' holds a colon with a
    // character after it, and the URL has its scheme cut before the same check. "password = pw"
    // follows a space, and the spaces before '=' are skipped. "u@..." has no colon, and
    // "sslmode=disable" is no password key.
    std::string connection = {};
  };
  const std::string readable = File().string() + " holds passwords in plain text and can be read by ";
  // Cases turn on whether plain passwords exist (a credential field in a plain file, or a
  // connection text with a password), whether the mode has any 077 bit, and whether a plain file
  // holds values that look encrypted. Bits in 007 name "others"; group bits alone name "its
  // group", so 0640 gives group and 0604 gives others.
  const std::vector<Case> cases = {
      {"private plain file", "hunter2", false, 0600, {}},
      {"group may read", "hunter2", false, 0640,
       {readable + "its group (mode 0640): chmod 600 it, or let the window encrypt it"}},
      {"others may read", "hunter2", false, 0604,
       {readable + "others (mode 0604): chmod 600 it, or let the window encrypt it"}},
      {"no password to read", "", false, 0644, {}},
      {"encrypted file", sealed, true, 0644, {}},
      {"encrypted values in a plain file", sealed, false, 0600,
       {"the file is marked \"encrypted\": false, but source \"s\" Password looks encrypted: set \"encrypted\": "
        "true again and put back the key they were encrypted with (as they stand they are no password, and a save "
        "would encrypt them a second time); a secret that only looks so can stay"}},
      // Connection texts are never encrypted: a password in one is plain in
      // an encrypted file too.
      {"a password in a MySQL connection text", sealed, true, 0640,
       {readable + "its group (mode 0640): chmod 600 it (a connection text stays plain when the file is encrypted)"},
       "u:pw@tcp(127.0.0.1:3306)/db?parseTime=true"},
      {"a password in a URL", "", false, 0604,
       {readable + "others (mode 0604): chmod 600 it (a connection text stays plain when the file is encrypted)"},
       "postgres://u:pw@127.0.0.1:5432/db"},
      {"a password key", "", true, 0640,
       {readable + "its group (mode 0640): chmod 600 it (a connection text stays plain when the file is encrypted)"},
       "host=127.0.0.1 dbname=db password = pw"},
      {"a connection text without a password", "", false, 0644, {}, "u@tcp(127.0.0.1:3306)/db"},
      {"a URL without a password", "", false, 0644, {}, "postgres://u@127.0.0.1/db?sslmode=disable"},
      {"a connection text in a private file", "", false, 0600, {}, "u:pw@tcp(127.0.0.1:3306)/db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigData doc;
    doc.Encrypted = c.encrypted;
    doc.Sources.resize(1);
    doc.Sources[0].ID = "s";
    doc.Sources[0].Password = c.password;
    doc.Sources[0].ConnectionString = c.connection;
    // The content does not matter: LoadWarnings only needs the file to exist, takes its mode from
    // stat, and judges the document passed in.
    WriteFile(File(), "{}");
    // The mode is set after each write, so every case starts from its own permission bits.
    fs::permissions(File(), static_cast<fs::perms>(c.mode));
    EXPECT_EQ(LoadWarnings(doc), c.warnings);
  }
}

TEST_F(ConfigTest, FailedSaveLeavesTheDocumentPlainAndTheFileAlone) {
  WriteFile(File(), "{\"sources\": null}");
  // With the keychain failing and no key file, SaveConfig fails at getting the key. By then it has
  // set Version and Encrypted, but nothing has been encrypted or written.
  keychain_->Fail(base::Error("access denied"));
  ConfigData doc = Sample();
  auto st = SaveConfig(doc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get encryption key: failed to access keyring: access denied");
  EXPECT_TRUE(doc.Encrypted);
  EXPECT_EQ(doc.Version, 1);
  EXPECT_EQ(doc.Sources[0].Password, "p@ss:w/rd");
  // The file keeps its earlier bytes exactly.
  EXPECT_EQ(ReadFile(File()), "{\"sources\": null}");
}

// Whatever rights the file and its folder were found with (another tool, a
// restored backup), a save makes them private again, and temporaries that
// an interrupted save left behind go with the next one.
TEST_F(ConfigTest, RewriteMakesFileAndFolderPrivateAndClearsLeftovers) {
  ConfigData doc = Sample();
  ASSERT_TRUE(SaveConfig(doc));
  ::chmod(File().c_str(), 0644);
  ::chmod(Dir().c_str(), 0755);
  // Two of the writer's temporaries: a dot, the file name, ".tmp-" and only digits after it; the
  // next save removes both.
  WriteFile(Dir() / ".config.json.tmp-1234567", "half a");
  WriteFile(Dir() / ".config.json.tmp-89", "");
  // Not the writer's temporaries: left alone.
  WriteFile(Dir() / ".config.json.tmp-notes", "mine");
  // ".tmp-notes" has letters after the prefix and "config.json.tmp-1" lacks the leading dot, so
  // both stay.
  WriteFile(Dir() / "config.json.tmp-1", "mine");
  ASSERT_TRUE(SaveConfig(doc));
  // The save chmods the folder to 0700 and writes the file at 0600, whatever modes were set above.
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_FALSE(fs::exists(Dir() / ".config.json.tmp-1234567"));
  EXPECT_FALSE(fs::exists(Dir() / ".config.json.tmp-89"));
  EXPECT_TRUE(fs::exists(Dir() / ".config.json.tmp-notes"));
  EXPECT_TRUE(fs::exists(Dir() / "config.json.tmp-1"));
  // The rewritten file still decrypts to the same password.
  EXPECT_EQ(LoadConfig()->Sources[0].Password, doc.Sources[0].Password);
}

// config.json kept in a dotfiles folder and linked into place: read through
// the link, saved onto its target, and the link stays a link.
TEST_F(ConfigTest, LinkedFileIsReadAndSavedWhereItLives) {
  ConfigData doc = Sample();
  ASSERT_TRUE(SaveConfig(doc));
  TempDir dotfiles;
  fs::create_directories(dotfiles / "orvane");
  // The file moves into a dotfiles folder with group read, and a relative link takes its place.
  fs::rename(File(), dotfiles / "orvane/config.json");
  ::chmod((dotfiles / "orvane/config.json").c_str(), 0640);
  // A relative link, as dotfile managers make them.
  fs::create_symlink(fs::relative(dotfiles / "orvane/config.json", Dir()), File());

  // The load follows the link to its target.
  auto read = LoadConfig();
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->Sources.size(), doc.Sources.size());
  EXPECT_EQ(read->Sources[0].Password, doc.Sources[0].Password);

  read->Sources[0].Name = "renamed";
  // The save goes onto the target: the link stays a link and the target becomes 0600.
  ASSERT_TRUE(SaveConfig(*read));
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(Mode(dotfiles / "orvane/config.json"), 0600u);
  EXPECT_EQ(LoadConfig()->Sources[0].Name, "renamed");
  // The temporary file was made beside the target and renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles / "orvane"), fs::directory_iterator()), 1);

  // What is not a regular file at the end of the link is still refused.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dangling", [](const fs::path&) {}},
  };
  for (const auto& c : cases) {
    TempDir elsewhere;
    fs::path target = elsewhere / "target";
    // Each target is a folder, a pipe or nothing at all, so the link ends at something that is not
    // a regular file.
    c.make(target);
    fs::remove(File());
    fs::create_symlink(target, File());
    // The link itself exists, so LoadConfig gets past its missing-file check and fails when
    // resolving the link.
    auto r = LoadConfig();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("failed to read config file: ")) << r.error().message();
    ConfigData again = Sample();
    // The save is refused too, without replacing the link or creating a dangling target.
    EXPECT_FALSE(SaveConfig(again)) << c.name;
    EXPECT_TRUE(fs::is_symlink(File())) << c.name;
    EXPECT_EQ(fs::exists(target), c.name != "dangling") << c.name;
  }
}

// With no keychain here, the first save puts the key into the key file.
TEST_F(ConfigTest, UnavailableKeychainKeepsTheKeyInTheKeyFile) {
  // The fake keychain reports an unsupported platform, so the key goes to a key file.
  keychain_->Fail(platform::keychain::ErrUnsupportedPlatform());
  ConfigData doc = Sample();
  ASSERT_TRUE(SaveConfig(doc));
  EXPECT_EQ(Mode(Dir() / "encryption.key"), 0600u);
  // 44 characters is the base64 length of 32 bytes, the key size the other tests use.
  EXPECT_EQ(ReadFile(Dir() / "encryption.key").size(), 44u);
  // The document round-trips with the key read back from that file.
  EXPECT_EQ(*LoadConfig(), doc);
}

}  // namespace
}  // namespace orvane::config

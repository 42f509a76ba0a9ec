/*
 * Checks EncryptionManager against fixed GCM cases and against values sealed by another
 * implementation. It then covers its own round trips and its error messages for damaged values and
 * bad keys. It also checks the order and wording of the credential walk, and LooksEncrypted
 * together with the CredentialField attached to decrypt failures. Keys are throwaway strings of
 * repeated characters, and the fixture file is read from the source tree. Error messages are
 * compared word for word, so any change to the wrap text in the encryption code means updating
 * these strings.
 */
#include "pkg/config/encryption.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "pkg/base/base64.h"

namespace orvane::config {
namespace {

// Turns each pair of hex digits into a byte. A trailing odd digit is ignored, and empty input
// gives empty output.
std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Published GCM test cases (96-bit nonce, no additional data), in the stored
// form: Base64 of nonce, ciphertext and tag.
TEST(EncryptionTest, DecryptsPublishedVectors) {
  // Hex of the plaintext shared by the three keyed cases.
  const std::string p64 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
      "7ba637b391aafd255";
  struct Case {
    const char* name;
    std::string key, nonce, plain, cipher, tag;
  } cases[] = {
      {"aes256 empty", std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"aes256 zero block", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"aes256", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p64,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {"aes192", "feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888", p64,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9"
       "ccda2710acade256",
       "9924a7c8587336bfb118024db8674a14"},
      {"aes128", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p64,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
       "3d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
  };
  // Each case is joined into the stored layout (nonce, ciphertext, tag) and Base64-encoded before
  // Decrypt sees it. The key length picks the AES variant. The empty-text case still gives a
  // 28-byte stored value, so it goes through the tag check rather than the empty shortcut.
  for (const auto& c : cases) {
    EncryptionManager m(Hex(c.key));
    auto got = m.Decrypt(base::Base64Encode(Hex(c.nonce) + Hex(c.cipher) + Hex(c.tag)));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, Hex(c.plain)) << c.name;
  }
}

// Values sealed once by an independent implementation (Node's crypto module)
// under test keys.
TEST(EncryptionTest, OpensValuesSealedElsewhere) {
  // ORVANE_SOURCE_DIR must be defined at build time, or this does not compile.
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/pkg/config/testdata/gcm_node.json");
  ASSERT_TRUE(in);
  auto fixture = nlohmann::json::parse(in);
  // Runs the same check twice, with the pair of fields "key"/"cases" and then "key16"/"cases16".
  // Each key is stored as Base64 in the fixture.
  for (const auto& [key_field, cases_field] : {std::pair{"key", "cases"}, std::pair{"key16", "cases16"}}) {
    EncryptionManager m(*base::Base64Decode(fixture[key_field].get<std::string>()));
    for (const auto& c : fixture[cases_field]) {
      auto got = m.Decrypt(c["stored"].get<std::string>());
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c["plain"].get<std::string>());
    }
  }
}

TEST(EncryptionTest, SealsWithAFreshNonceEachTime) {
  EncryptionManager m(std::string(32, 'k'));
  // Plaintexts include multibyte UTF-8 and 5000 bytes, so all sizes here are in bytes, not
  // characters.
  for (const std::string& plain : std::vector<std::string>{"a", "p@ss:w/rd", "pässwörd € 密码", std::string(5000, 'x')}) {
    auto a = m.Encrypt(plain);
    auto b = m.Encrypt(plain);
    ASSERT_TRUE(a && b);
    // The two seals differ only because each call draws a new nonce.
    EXPECT_NE(*a, *b);
    auto raw = base::Base64Decode(*a);
    ASSERT_TRUE(raw);
    // The 28 is the 12-byte nonce plus the 16-byte tag.
    EXPECT_EQ(raw->size(), plain.size() + 28);
    EXPECT_EQ(*m.Decrypt(*a), plain);
    EXPECT_EQ(*m.Decrypt(*b), plain);
  }
  // The 29 raw bytes are 1 byte of text plus 28, which Base64 writes as 40 characters.
  EXPECT_EQ(m.Encrypt("a")->size(), 40u);  // 29 bytes
  EXPECT_EQ(*m.Encrypt(""), "");
  EXPECT_EQ(*m.Decrypt(""), "");
}

TEST(EncryptionTest, RefusesDamagedValuesAndWrongKeys) {
  EncryptionManager m(std::string(32, 'k'));
  std::string stored = *m.Encrypt("secret");
  std::string raw = *base::Base64Decode(stored);
  std::string flipped = raw;
  // Raw is 6 + 28 = 34 bytes, and index 14 falls inside the 6 ciphertext bytes, just past the
  // nonce.
  flipped[14] ^= 1;
  std::string tag_flipped = raw;
  // The last byte belongs to the tag.
  tag_flipped.back() ^= 0x80;
  struct Case {
    const char* name;
    std::string key, stored, error;
  } cases[] = {
      {"not base64", std::string(32, 'k'), "plain password", "failed to decode base64: illegal base64 data at input byte 5"},
      {"11 bytes", std::string(32, 'k'), base::Base64Encode(std::string(11, 'n')), "ciphertext too short"},
      {"12 bytes", std::string(32, 'k'), base::Base64Encode(std::string(12, 'n')),
       "failed to decrypt: message authentication failed"},
      {"27 bytes", std::string(32, 'k'), base::Base64Encode(std::string(27, 'n')),
       "failed to decrypt: message authentication failed"},
      {"ciphertext changed", std::string(32, 'k'), base::Base64Encode(flipped),
       "failed to decrypt: message authentication failed"},
      {"tag changed", std::string(32, 'k'), base::Base64Encode(tag_flipped),
       "failed to decrypt: message authentication failed"},
      {"other key", std::string(32, 'K'), stored, "failed to decrypt: message authentication failed"},
      {"bad key size", std::string(7, 'k'), stored, "failed to create cipher: invalid key size 7"},
  };
  for (const auto& c : cases) {
    // In "not base64", byte 5 is the space. The 11-byte value fails the nonce check, while the 12-
    // and 27-byte values fail the tag-length check. A wrong-length key is reported before any of
    // these.
    auto got = EncryptionManager(c.key).Decrypt(c.stored);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // Key size is also checked on Encrypt, but only for non-empty text, as the last line shows.
  auto bad = EncryptionManager(std::string(33, 'k')).Encrypt("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to create cipher: invalid key size 33");
  EXPECT_EQ(*EncryptionManager("").Encrypt(""), "");  // the empty text needs no key
}

TEST(EncryptionTest, CredentialFieldsAreWalkedInOrderWithTheirOwnWords) {
  using Src = core::DataSourceConfig;
  using Dst = core::DestinationConfig;
  struct Case {
    const char* name;
    std::function<void(Src&, Dst&, std::string)> set;
    const char* encrypt_error;
    const char* decrypt_error;
  } cases[] = {
      {"source password", [](Src& s, Dst&, std::string v) { s.Password = v; }, "failed to encrypt source password",
       "failed to decrypt source password"},
      {"source secret", [](Src& s, Dst&, std::string v) { s.SecretAccessKey = v; },
       "failed to encrypt source secret access key", "failed to decrypt source secret access key"},
      {"destination password", [](Src&, Dst& d, std::string v) { d.Password = v; },
       "failed to encrypt destination password", "failed to decrypt destination password"},
      {"destination secret", [](Src&, Dst& d, std::string v) { d.SecretAccessKey = v; },
       "failed to encrypt secret access key", "failed to decrypt secret access key"},
      {"api key", [](Src&, Dst& d, std::string v) { d.APIKey = v; }, "failed to encrypt API key",
       "failed to decrypt API key"},
  };
  // Each case sets a single field. A 7-byte key then shows that field's encrypt wording. A
  // non-Base64 value in the same field shows its decrypt wording, where byte 3 is the space.
  for (const auto& c : cases) {
    std::vector<Src> sources(1);
    std::vector<Dst> dests(1);
    c.set(sources[0], dests[0], "value");
    auto enc = EncryptionManager(std::string(7, 'k')).EncryptCredentials(sources, dests);
    ASSERT_FALSE(enc) << c.name;
    EXPECT_EQ(enc.error().message(), std::string(c.encrypt_error) + ": failed to create cipher: invalid key size 7");

    c.set(sources[0], dests[0], "not base64");
    auto dec = EncryptionManager(std::string(32, 'k')).DecryptCredentials(sources, dests);
    ASSERT_FALSE(dec) << c.name;
    EXPECT_EQ(dec.error().message(),
              std::string(c.decrypt_error) + ": failed to decode base64: illegal base64 data at input byte 3");
  }

  // Every secret round-trips; nothing else is touched; the walk stops at the
  // first failure with the fields before it already converted.
  EncryptionManager m(std::string(32, 'k'));
  // Includes AccessKeyID and ConnectionString, which are not in the tables and must come through
  // unchanged.
  std::vector<Src> sources(2);
  std::vector<Dst> dests(1);
  sources[0].Password = "a";
  sources[0].AccessKeyID = "AKIA";
  sources[1].SecretAccessKey = "b";
  dests[0].Password = "c";
  dests[0].SecretAccessKey = "d";
  dests[0].APIKey = "e";
  dests[0].AccessKeyID = "AKIAD";
  dests[0].ConnectionString = "postgres://u:p@h/db";
  auto plain_sources = sources;
  auto plain_dests = dests;
  ASSERT_TRUE(m.EncryptCredentials(sources, dests));
  EXPECT_EQ(sources[0].AccessKeyID, "AKIA");
  EXPECT_EQ(sources[1].Password, "");
  EXPECT_EQ(dests[0].AccessKeyID, "AKIAD");
  EXPECT_EQ(dests[0].ConnectionString, "postgres://u:p@h/db");
  for (const std::string* v : {&sources[0].Password, &sources[1].SecretAccessKey, &dests[0].Password,
                               &dests[0].SecretAccessKey, &dests[0].APIKey}) {
    // Each one-byte secret seals to 40 characters.
    EXPECT_EQ(v->size(), 40u);
  }
  // These copies still hold sealed values, because DecryptCredentials rewrites the originals in
  // place.
  auto damaged_sources = sources;
  auto damaged_dests = dests;
  ASSERT_TRUE(m.DecryptCredentials(sources, dests));
  EXPECT_EQ(sources, plain_sources);
  EXPECT_EQ(dests, plain_dests);

  // Source 1 fails to decode. Source 0's Password was already opened, and the destination, walked
  // after all sources, stays sealed.
  damaged_sources[1].SecretAccessKey = "broken";
  ASSERT_FALSE(m.DecryptCredentials(damaged_sources, damaged_dests));
  EXPECT_EQ(damaged_sources[0].Password, "a");
  EXPECT_EQ(damaged_dests[0].Password.size(), 40u);
}

// The stored form (Base64 of nonce, text and tag) told apart from what
// people type, and the walk's word on which of the two a failing value was.
TEST(EncryptionTest, LooksEncryptedTellsTheStoredFormFromTypedSecrets) {
  EncryptionManager m(std::string(32, 'k'));
  const struct Case {
    const char* name;
    std::string value;
    bool looks;
  } cases[] = {
      {"one byte, encrypted", *m.Encrypt("a"), true},
      {"a passphrase, encrypted", *m.Encrypt("correct horse battery staple"), true},
      {"a typed password", "hunter2", false},
      {"an access key's secret: 40 characters, no padding", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", false},
      {"two bytes, encrypted: of that same form, so not told", *m.Encrypt("pw"), false},
      {"Base64 of 28 bytes: too short for a nonce, a byte and a tag", base::Base64Encode(std::string(28, 'x')), false},
      {"44 characters that are no Base64", std::string(44, '!'), false},
      {"empty", "", false},
  };
  // Base64 of 28 bytes is exactly 40 characters padded, so only the byte-count check rejects it.
  for (const auto& c : cases) EXPECT_EQ(LooksEncrypted(c.value), c.looks) << c.name;

  // Decrypts one source holding the given Password. It returns the CredentialField on the error,
  // or nothing when the error carries none.
  auto failed_at = [](const std::string& key, const std::string& password) {
    std::vector<core::DataSourceConfig> sources(1);
    std::vector<core::DestinationConfig> dests;
    sources[0].ID = "src-1";
    sources[0].Password = password;
    auto st = EncryptionManager(key).DecryptCredentials(sources, dests);
    EXPECT_FALSE(st);
    std::optional<CredentialField> at;
    if (!st && st.error().As<CredentialField>() != nullptr) at = *st.error().As<CredentialField>();
    return at;
  };
  const std::string other_key(32, 'K');
  // Opening with another key fails authentication, yet the value is still recognised as being in
  // stored form.
  const auto sealed = failed_at(other_key, *m.Encrypt("secret"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->encrypted_form);
  EXPECT_EQ(sealed->id, "src-1");
  // A typed password fails too, and is marked as not being in stored form. A 7-byte key comes back
  // with no CredentialField at all.
  const auto typed = failed_at(other_key, "hunter2");
  ASSERT_TRUE(typed);
  EXPECT_FALSE(typed->encrypted_form);
  // A key the cipher cannot take blames no value.
  EXPECT_FALSE(failed_at(std::string(7, 'k'), *m.Encrypt("secret")));
}

}  // namespace
}  // namespace orvane::config

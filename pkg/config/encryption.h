// Credentials as the configuration file stores them: AES-GCM under the
// credential key, a fresh 12-byte nonce per value, and the nonce, ciphertext
// and 16-byte tag joined in standard Base64. The empty text stays empty.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/config/config_data.h"

namespace orvane::config {

// Which field a failed DecryptCredentials stopped at, attached to its error
// (the message is the walk's own words), so that a reader can name it.
struct CredentialField {
  std::string record;  // "source" or "destination"
  std::string id;      // the record's ID
  std::string field;   // "Password", "SecretAccessKey" or "APIKey"
  bool encrypted_form;  // the value has the stored form (LooksEncrypted)
};

// Whether a value has the form Encrypt gives: standard Base64 of a nonce,
// at least one byte and a tag (40 characters or more). A value of exactly
// 40 characters without padding, the form of an AWS secret access key, is
// not taken for one (it would hold a secret of two bytes).
bool LooksEncrypted(std::string_view value);

class EncryptionManager {
 public:
  // The key must be 16, 24 or 32 bytes (AES-128/192/256); others fail at use.
  explicit EncryptionManager(std::string key) : key_(std::move(key)) {}
  ~EncryptionManager();
  EncryptionManager(const EncryptionManager&) = delete;
  EncryptionManager& operator=(const EncryptionManager&) = delete;

  base::Result<std::string> Encrypt(std::string_view plaintext) const;
  base::Result<std::string> Decrypt(std::string_view stored) const;

  // The secrets of the lists, in place: each source's Password and
  // SecretAccessKey, then each destination's Password, SecretAccessKey and
  // APIKey. Empty fields are skipped; the first failure stops the walk (the
  // fields before it are converted already, so the caller drops the lists).
  base::Status EncryptCredentials(std::vector<core::DataSourceConfig>& sources,
                                  std::vector<core::DestinationConfig>& destinations) const;
  base::Status DecryptCredentials(std::vector<core::DataSourceConfig>& sources,
                                  std::vector<core::DestinationConfig>& destinations) const;
  base::Status EncryptCredentials(ConfigData& doc) const { return EncryptCredentials(doc.Sources, doc.Destinations); }
  base::Status DecryptCredentials(ConfigData& doc) const { return DecryptCredentials(doc.Sources, doc.Destinations); }

 private:
  std::string key_;
};

// Whether any credential field of the lists holds a value (a document with
// none needs no key to be read).
bool HasCredentials(const std::vector<core::DataSourceConfig>& sources,
                    const std::vector<core::DestinationConfig>& destinations);
inline bool HasCredentials(const ConfigData& doc) { return HasCredentials(doc.Sources, doc.Destinations); }

// The credential fields whose values look encrypted (LooksEncrypted), named
// as 'source "ID" Password', in the walk's order: in a document marked
// plain, values that were encrypted and would be taken for the secrets.
std::vector<std::string> EncryptedLookingFields(const std::vector<core::DataSourceConfig>& sources,
                                                const std::vector<core::DestinationConfig>& destinations);
inline std::vector<std::string> EncryptedLookingFields(const ConfigData& doc) {
  return EncryptedLookingFields(doc.Sources, doc.Destinations);
}

}  // namespace orvane::config

// The credential key: one rule, the same in every process that reads or
// writes the configuration file. The key file "encryption.key" in the
// configuration folder first, then the keychain item; a new key goes to the
// keychain, and only to the key file when no keychain can be used. The key is
// looked up afresh for every operation. A key that is not 16, 24 or 32 bytes
// long (an empty key file among them) is named as the problem, never used.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/platform/keychain/keychain.h"

namespace orvane::config {

inline constexpr char kKeychainService[] = "orvane-sync";
inline constexpr char kKeychainAccount[] = "encryption-key";
inline constexpr char kKeyFileName[] = "encryption.key";

// Neither the key file nor the keychain holds a key (lookups that must not
// make one).
const base::Error& ErrNoKey();

// The keychain that NewKeyManager uses: the platform's, unless replaced (tests
// and embedders; nullptr restores the platform's).
std::shared_ptr<platform::keychain::Keychain> DefaultKeychain();
void SetDefaultKeychain(std::shared_ptr<platform::keychain::Keychain> keychain);

class KeyManager {
 public:
  KeyManager(std::string config_dir, std::shared_ptr<platform::keychain::Keychain> keychain);

  // For saving: the key rule, making and storing a new key when none exists.
  base::Result<std::string> GetOrCreateKey() const;
  // For loading: the same lookup, but it never makes a key (a new key could
  // only hide the real one); fails with ErrNoKey instead. origin, when
  // given, names where the key was found ("the key file PATH", "the
  // keyring's item ...").
  base::Result<std::string> GetKey(std::string* origin = nullptr) const;

  std::string KeyFilePath() const;

 private:
  struct Lookup;
  Lookup Find() const;
  base::Result<std::string> loadKeyFromFile() const;
  base::Result<std::string> createAndStoreKey() const;
  base::Status storeKeyInFile(const std::string& encoded) const;

  std::string config_dir_;
  std::shared_ptr<platform::keychain::Keychain> keychain_;
};

// A key manager for the configuration folder, on DefaultKeychain().
KeyManager NewKeyManager(std::string config_dir);

// Whether a keychain error means that no keychain can be used here.
bool IsKeyringUnavailable(const base::Error* err);

}  // namespace orvane::config

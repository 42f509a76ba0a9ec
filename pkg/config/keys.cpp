#include "pkg/config/keys.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "pkg/base/base64.h"
#include "pkg/config/config.h"
#include "pkg/platform/paths/files.h"

namespace orvane::config {

namespace keychain = platform::keychain;

namespace {

std::mutex g_keychain_mu;
std::shared_ptr<keychain::Keychain> g_keychain;

base::Error SysError(std::string_view op, const std::string& path) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// Key texts may carry line ends (a file saved by an editor); nothing else is
// allowed.
base::Result<std::string> DecodeKey(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  return base::Base64Decode(clean);
}

// Reads the key file, through a link to its target, only when that is a
// plain file (a pipe would block); a file that others may read is made
// private to its owner again.
base::Result<std::string> ReadKeyFile(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Err(SysError("stat", path));
  auto file = platform::paths::LinkedRegularFile(path);
  if (!file) return base::Err(file.error());
  if (::lstat(file->c_str(), &st) != 0) return base::Err(SysError("stat", *file));
  if ((st.st_mode & 077) != 0) (void)::chmod(file->c_str(), 0600);
  return platform::paths::ReadFileNoFollow(*file);
}

}  // namespace

const base::Error& ErrNoKey() {
  static const base::Error e("no encryption key found");
  return e;
}

std::shared_ptr<keychain::Keychain> DefaultKeychain() {
  std::lock_guard lock(g_keychain_mu);
  if (!g_keychain) g_keychain = keychain::System();
  return g_keychain;
}

void SetDefaultKeychain(std::shared_ptr<keychain::Keychain> kc) {
  std::lock_guard lock(g_keychain_mu);
  g_keychain = std::move(kc);
}

bool IsKeyringUnavailable(const base::Error* err) {
  if (err == nullptr) return false;
  if (err->Is(keychain::ErrNotFound()) || err->Is(keychain::ErrUnsupportedPlatform())) return true;
  // The backend's own classification (error domain and code) first, the
  // usual words of such errors as the fallback.
  if (keychain::IsUnavailable(*err)) return true;
  const std::string& text = err->message();
  for (const char* s : {"no such file or directory", "cannot autolaunch D-Bus", "Secret Service", "no keyring available"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

KeyManager::KeyManager(std::string config_dir, std::shared_ptr<keychain::Keychain> kc)
    : config_dir_(std::move(config_dir)), keychain_(kc ? std::move(kc) : DefaultKeychain()) {}

KeyManager NewKeyManager(std::string config_dir) { return KeyManager(std::move(config_dir), DefaultKeychain()); }

std::string KeyManager::KeyFilePath() const { return config_dir_ + "/" + kKeyFileName; }

struct KeyManager::Lookup {
  std::optional<std::string> key;
  std::string origin;                        // where the key came from
  std::optional<base::Error> fatal;          // stop: no key may be made
  std::optional<base::Error> file_problem;   // a key file that exists but gives no key
  std::optional<base::Error> keychain_miss;  // not found, or no keychain to ask
};

base::Result<std::string> KeyManager::loadKeyFromFile() const {
  auto text = ReadKeyFile(KeyFilePath());
  if (!text) return base::Err(text.error());
  auto key = DecodeKey(*text);
  if (!key) return base::Err(base::Wrapf(key.error(), "failed to decode key from file"));
  return key;
}

namespace {

// A key the cipher cannot take is named as the problem, with where it lies:
// every value would otherwise fail as if it were at fault.
std::optional<base::Error> KeySizeProblem(const std::string& key, const std::string& where) {
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return std::nullopt;
  if (key.empty()) return base::Errorf("{} is empty: it holds no key; put back the key it held", where);
  return base::Errorf("{} holds {} bytes, which is no key (a key has 16, 24 or 32 bytes); put back the key it held",
                      where, key.size());
}

}  // namespace

KeyManager::Lookup KeyManager::Find() const {
  Lookup out;
  auto from_file = loadKeyFromFile();
  if (from_file) {
    out.origin = "the key file " + KeyFilePath();
    if (auto bad = KeySizeProblem(*from_file, out.origin)) {
      out.fatal = *bad;
      return out;
    }
    out.key = std::move(*from_file);
    return out;
  }
  // A missing file is the usual case; anything else is worth telling when
  // no key turns up at all.
  struct stat st{};
  if (::lstat(KeyFilePath().c_str(), &st) == 0) out.file_problem = from_file.error();

  auto stored = keychain_->Get(kKeychainService, kKeychainAccount);
  if (stored) {
    auto key = DecodeKey(*stored);
    out.origin = fmt::format("the keyring's item {}/{}", kKeychainService, kKeychainAccount);
    if (!key) {
      out.fatal = base::Wrapf(key.error(), "failed to decode encryption key");
    } else if (auto bad = KeySizeProblem(*key, out.origin)) {
      out.fatal = *bad;
    } else {
      out.key = std::move(*key);
    }
    return out;
  }
  if (IsKeyringUnavailable(&stored.error())) {
    out.keychain_miss = stored.error();
  } else {
    out.fatal = base::Wrapf(stored.error(), "failed to access keyring");
  }
  return out;
}

base::Result<std::string> KeyManager::GetKey(std::string* origin) const {
  Lookup l = Find();
  if (origin != nullptr) *origin = l.origin;
  if (l.key) return std::move(*l.key);
  if (l.fatal) return base::Err(*l.fatal);
  std::string text = fmt::format("{} in {} or in the keyring", ErrNoKey().message(), KeyFilePath());
  if (l.file_problem) text += fmt::format(" (key file: {})", l.file_problem->message());
  if (l.keychain_miss && !l.keychain_miss->Is(keychain::ErrNotFound())) {
    text += fmt::format(" (keyring unavailable: {})", l.keychain_miss->message());
  }
  return base::Err(base::Error::WithCause(std::move(text), ErrNoKey()));
}

base::Result<std::string> KeyManager::GetOrCreateKey() const {
  {
    Lookup l = Find();
    if (l.key) return std::move(*l.key);
    if (l.fatal) return base::Err(*l.fatal);
  }
  // Serialises key creation between processes: whoever holds the lock looks
  // again before making a key, so two first saves cannot end with two keys.
  platform::paths::FileLock lock(config_dir_ + "/" + kKeyFileName + ".lock", O_RDWR | O_CREAT | O_NOFOLLOW);
  Lookup l = Find();  // another process may have made the key meanwhile
  if (l.key) return std::move(*l.key);
  if (l.fatal) return base::Err(*l.fatal);
  return createAndStoreKey();
}

base::Result<std::string> KeyManager::createAndStoreKey() const {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return base::Err(base::Wrapf(base::Error(buf), "failed to generate encryption key"));
  }
  std::string encoded = base::Base64Encode(key);
  auto set = keychain_->Set(kKeychainService, kKeychainAccount, encoded);
  if (set) return key;
  if (!IsKeyringUnavailable(&set.error())) {
    return base::Err(base::Wrapf(set.error(), "failed to store encryption key in keyring"));
  }
  if (auto st = storeKeyInFile(encoded); !st) {
    return base::Err(base::Wrapf(st.error(), "keyring unavailable and file storage failed"));
  }
  return key;
}

base::Status KeyManager::storeKeyInFile(const std::string& encoded) const {
  // Always 0600, also over a file that had other rights; a link's target is
  // replaced where it lives and the link stays.
  if (auto st = WriteConfigFile(config_dir_, KeyFilePath(), encoded); !st) {
    return base::Err(base::Wrapf(st.error(), "failed to write key file"));
  }
  return {};
}

}  // namespace orvane::config

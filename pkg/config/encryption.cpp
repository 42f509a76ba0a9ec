/*
 * Seals and opens single credential strings with AES-GCM, and converts the secret fields of source
 * and destination records in place. The AES variant (128, 192 or 256) is chosen from the key
 * length alone. Encrypt fills one buffer with a random nonce, the ciphertext and the tag, then
 * Base64-encodes it. Decrypt splits that layout again and lets the final cipher step check the tag
 * before it returns any plaintext. Each call builds a new cipher context through Cipher and
 * NewGCM, so the manager holds only the key, which its destructor wipes. The two field tables
 * drive Walk, EncryptedLookingFields and HasCredentials, so an entry added to a table reaches all
 * three.
 */
#include "pkg/config/encryption.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include <fmt/format.h>

#include "pkg/base/base64.h"

namespace orvane::config {

namespace {

// A key the cipher cannot take: no value is to blame.
struct BadKey {};

// Nonce length in bytes. NewGCM sets it on the context, and both Encrypt and Decrypt place the
// nonce at offset 0 of the raw value.
constexpr int kNonceSize = 12;
// Tag length in bytes, stored after the ciphertext. Together with the nonce it gives every sealed
// value 28 bytes of overhead.
constexpr int kTagSize = 16;

// Takes the oldest queued OpenSSL error and then empties the queue, so a later call does not
// report a stale entry. With nothing queued, the message is just what.
base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", what, buf);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Picks the GCM variant from the key length in bytes. Any other length gives an error tagged
// BadKey, so Walk attaches no CredentialField; a 7-byte key reads "failed to create cipher:
// invalid key size 7".
base::Result<const EVP_CIPHER*> Cipher(const std::string& key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return base::Err(
          base::Wrapf(base::Errorf("invalid key size {}", key.size()), "failed to create cipher").WithDetail(BadKey{}));
  }
}

// The cipher context set up for GCM with the standard nonce size.
base::Result<Ctx> NewGCM(const EVP_CIPHER* cipher, bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Err(base::Wrapf(OpenSSLError("out of memory"), "failed to create GCM"));
  // Key and nonce stay null here because the IV length must be set first. Encrypt and Decrypt
  // supply them in a second init call on this context.
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return base::Err(base::Wrapf(OpenSSLError("cipher set-up failed"), "failed to create GCM"));
  }
  return ctx;
}

// OpenSSL takes unsigned char buffers; these casts let std::string storage be passed directly.
const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }

}  // namespace

EncryptionManager::~EncryptionManager() { OPENSSL_cleanse(key_.data(), key_.size()); }

base::Result<std::string> EncryptionManager::Encrypt(std::string_view plaintext) const {
  // Empty text returns empty before the key is looked at, so even an invalid key succeeds here.
  if (plaintext.empty()) return std::string();
  auto cipher = Cipher(key_);
  if (!cipher) return base::Err(cipher.error());
  auto ctx = NewGCM(*cipher, true);
  if (!ctx) return base::Err(ctx.error());

  // Layout is nonce, then ciphertext, then tag. GCM ciphertext is as long as the plaintext, so a
  // 1-byte text gives 12 + 1 + 16 = 29 bytes, which is 40 Base64 characters.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  // A new nonce on each call makes two seals of the same text differ.
  if (RAND_bytes(U(out.data()), kNonceSize) != 1) {
    return base::Err(base::Wrapf(OpenSSLError("random source failed"), "failed to generate nonce"));
  }
  int n = 0;
  int fin = 0;
  // The init call loads the key and the nonce just written at the front of out. Final writes at
  // offset n and adds no bytes for GCM. The tag lands after plaintext.size() bytes of ciphertext.
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, U(key_.data()), U(out.data())) != 1 ||
      EVP_EncryptUpdate(ctx->get(), U(out.data() + kNonceSize), &n, U(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), U(out.data() + kNonceSize + n), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    return base::Err(base::Wrapf(OpenSSLError("sealing failed"), "failed to encrypt"));
  }
  return base::Base64Encode(out);
}

base::Result<std::string> EncryptionManager::Decrypt(std::string_view stored) const {
  // Like Encrypt, the empty string maps to empty without any key check.
  if (stored.empty()) return std::string();
  auto raw = base::Base64Decode(stored);
  if (!raw) return base::Err(base::Wrapf(raw.error(), "failed to decode base64"));
  auto cipher = Cipher(key_);
  if (!cipher) return base::Err(cipher.error());
  auto ctx = NewGCM(*cipher, false);
  if (!ctx) return base::Err(ctx.error());
  // Fewer than 12 bytes cannot hold the nonce that the init call reads, so this case gets its own
  // message.
  if (raw->size() < static_cast<std::size_t>(kNonceSize)) return base::Err(base::Error("ciphertext too short"));

  const auto auth_failed = [] {
    return base::Err(base::Wrapf(base::Error("message authentication failed"), "failed to decrypt"));
  };
  // From 12 to 27 bytes there is a nonce but no whole tag. These get the same message as a changed
  // value or a wrong key.
  if (raw->size() < static_cast<std::size_t>(kNonceSize + kTagSize)) return auth_failed();
  // Everything between nonce and tag is ciphertext; 40 raw bytes give 12 bytes of plaintext.
  const std::size_t len = raw->size() - kNonceSize - kTagSize;
  std::string plain(len, '\0');
  int n = 0;
  int fin = 0;
  if (EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, U(key_.data()), U(raw->data())) != 1 ||
      EVP_DecryptUpdate(ctx->get(), U(plain.data()), &n, U(raw->data() + kNonceSize), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, raw->data() + kNonceSize + len) != 1) {
    return base::Err(base::Wrapf(OpenSSLError("opening failed"), "failed to decrypt"));
  }
  // The tag is checked here; on a mismatch no plaintext is handed out.
  if (EVP_DecryptFinal_ex(ctx->get(), U(plain.data() + n), &fin) != 1) {
    // OpenSSL's queued error is dropped because auth_failed writes its own message. The unverified
    // bytes DecryptUpdate already wrote into plain are then wiped.
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return auth_failed();
  }
  return plain;
}

namespace {

// One secret field and the words for its failures.
template <class R>
struct SecretField {
  // Member pointer to the record's std::string secret, read and written as r.*member.
  std::string R::*member;
  const char* name;
  const char* encrypt_failure;
  const char* decrypt_failure;
};

// Table order sets the order of the walk and of EncryptedLookingFields. The failure words become
// the outer wrap of a field's error.
const SecretField<core::DataSourceConfig> kSourceSecrets[] = {
    {&core::DataSourceConfig::Password, "Password", "failed to encrypt source password",
     "failed to decrypt source password"},
    {&core::DataSourceConfig::SecretAccessKey, "SecretAccessKey", "failed to encrypt source secret access key",
     "failed to decrypt source secret access key"},
};
const SecretField<core::DestinationConfig> kDestinationSecrets[] = {
    {&core::DestinationConfig::Password, "Password", "failed to encrypt destination password",
     "failed to decrypt destination password"},
    {&core::DestinationConfig::SecretAccessKey, "SecretAccessKey", "failed to encrypt secret access key",
     "failed to decrypt secret access key"},
    {&core::DestinationConfig::APIKey, "APIKey", "failed to encrypt API key", "failed to decrypt API key"},
};

// Converts each non-empty secret of each record in table order and stops at the first failure,
// leaving earlier fields converted. Encryption errors and BadKey errors are returned only wrapped.
// Other decryption errors also carry a CredentialField naming the record, its ID, the field, and
// whether the value had the stored form.
template <class R, std::size_t N, class Convert>
base::Status Walk(std::vector<R>& records, const SecretField<R> (&fields)[N], const char* record, bool encrypting,
                  Convert&& convert) {
  for (R& r : records) {
    for (const auto& f : fields) {
      std::string& value = r.*f.member;
      if (value.empty()) continue;
      auto converted = convert(value);
      if (!converted) {
        auto e = base::Wrapf(converted.error(), "{}", encrypting ? f.encrypt_failure : f.decrypt_failure);
        if (encrypting || converted.error().template As<BadKey>() != nullptr) return base::Err(e);
        return base::Err(e.WithDetail(CredentialField{record, r.ID, f.name, LooksEncrypted(value)}));
      }
      // The old bytes are wiped in place before the move assignment releases their buffer.
      OPENSSL_cleanse(value.data(), value.size());
      value = std::move(*converted);
    }
  }
  return {};
}

}  // namespace

bool LooksEncrypted(std::string_view value) {
  // Nonce, tag and at least one byte: 29 bytes, 40 characters.
  if (value.size() < 40 || value.size() % 4 != 0) return false;
  // Forty characters decode to 30 bytes unpadded, 29 with one '=' and 28 with two. Requiring
  // padding keeps Encrypt's one-byte output, and the final size check then drops the 28-byte case.
  if (value.size() == 40 && value.back() != '=') return false;
  auto raw = base::Base64Decode(value);
  // Decoding rejects non-Base64 characters, and the 29-byte floor rejects e.g. Base64 of 28 bytes.
  return raw && raw->size() >= static_cast<std::size_t>(kNonceSize + kTagSize + 1);
}

// Sources come first, then destinations. {:?} writes the ID in quotes.
std::vector<std::string> EncryptedLookingFields(const std::vector<core::DataSourceConfig>& sources,
                                                const std::vector<core::DestinationConfig>& destinations) {
  std::vector<std::string> out;
  for (const auto& r : sources) {
    for (const auto& f : kSourceSecrets) {
      if (LooksEncrypted(r.*f.member)) out.push_back(fmt::format("source {:?} {}", r.ID, f.name));
    }
  }
  for (const auto& r : destinations) {
    for (const auto& f : kDestinationSecrets) {
      if (LooksEncrypted(r.*f.member)) out.push_back(fmt::format("destination {:?} {}", r.ID, f.name));
    }
  }
  return out;
}

// Returns at the first non-empty field. It uses the walk's tables, so it sees exactly the fields a
// walk would convert.
bool HasCredentials(const std::vector<core::DataSourceConfig>& sources,
                    const std::vector<core::DestinationConfig>& destinations) {
  for (const auto& r : sources) {
    for (const auto& f : kSourceSecrets) {
      if (!(r.*f.member).empty()) return true;
    }
  }
  for (const auto& r : destinations) {
    for (const auto& f : kDestinationSecrets) {
      if (!(r.*f.member).empty()) return true;
    }
  }
  return false;
}

base::Status EncryptionManager::EncryptCredentials(std::vector<core::DataSourceConfig>& sources,
                                                   std::vector<core::DestinationConfig>& destinations) const {
  // Sources are walked fully before destinations, so a failure among sources leaves every
  // destination untouched.
  auto seal = [this](const std::string& v) { return Encrypt(v); };
  if (auto st = Walk(sources, kSourceSecrets, "source", true, seal); !st) return st;
  return Walk(destinations, kDestinationSecrets, "destination", true, seal);
}

base::Status EncryptionManager::DecryptCredentials(std::vector<core::DataSourceConfig>& sources,
                                                   std::vector<core::DestinationConfig>& destinations) const {
  auto open = [this](const std::string& v) { return Decrypt(v); };
  if (auto st = Walk(sources, kSourceSecrets, "source", false, open); !st) return st;
  return Walk(destinations, kDestinationSecrets, "destination", false, open);
}

}  // namespace orvane::config

/*
 * Holds the shared sentinel errors, the test for an unusable keychain, and the none backend that
 * System returns on platforms other than Linux and macOS. Each sentinel is a function-local
 * static, so every caller's Is check compares against the same object.
 */
#include "pkg/platform/keychain/keychain.h"

namespace orvane::platform::keychain {

const base::Error& ErrNotFound() {
  static const base::Error e("secret not found in keyring");
  return e;
}

const base::Error& ErrUnsupportedPlatform() {
  static const base::Error e("unsupported platform");
  return e;
}

bool IsUnavailable(const base::Error& err) {
  // Both a backend's Unavailable detail and the none backend's sentinel count, so callers treat an
  // unsupported platform the same as a missing keychain.
  return err.As<Unavailable>() != nullptr || err.Is(ErrUnsupportedPlatform());
}

namespace {

class NoneKeychain final : public Keychain {
 public:
  base::Result<std::string> Get(const std::string&, const std::string&) override {
    return base::Err(ErrUnsupportedPlatform());
  }
  base::Status Set(const std::string&, const std::string&, const std::string&) override {
    return base::Err(ErrUnsupportedPlatform());
  }
  base::Status Delete(const std::string&, const std::string&) override { return base::Err(ErrUnsupportedPlatform()); }
};

}  // namespace

std::shared_ptr<Keychain> NewNone() { return std::make_shared<NoneKeychain>(); }

#if !defined(__linux__) && !defined(__APPLE__)
std::shared_ptr<Keychain> System() { return NewNone(); }
#endif

}  // namespace orvane::platform::keychain

// The system keychain: generic-password items addressed by service and
// account. Linux speaks to the Secret Service (libsecret), macOS to the
// Security framework; elsewhere the "none" backend refuses every call.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace orvane::platform::keychain {

// The item does not exist (Get, Delete).
const base::Error& ErrNotFound();
// No keychain backend on this platform.
const base::Error& ErrUnsupportedPlatform();

// Marks an error meaning that no keychain can be used here (no session bus,
// no Secret Service, no keychain; on Linux also a service with no default
// collection to store into, or with one that is locked and cannot be
// unlocked), as opposed to a refusal by a working one. Backends attach it;
// IsUnavailable reads it.
struct Unavailable {};
bool IsUnavailable(const base::Error& err);

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's secret, or ErrNotFound.
  virtual base::Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  // Creates the item or replaces its secret.
  virtual base::Status Set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removes the item, or ErrNotFound.
  virtual base::Status Delete(const std::string& service, const std::string& account) = 0;
};

// The platform's keychain (the none backend where there is none).
std::shared_ptr<Keychain> System();
// Every call fails with ErrUnsupportedPlatform.
std::shared_ptr<Keychain> NewNone();

}  // namespace orvane::platform::keychain

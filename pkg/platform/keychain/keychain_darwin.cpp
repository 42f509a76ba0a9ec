// macOS: generic-password items of the user's default keychain, through the
// Security framework. Built only on macOS.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <fmt/format.h>

#include <memory>
#include <type_traits>

#include "pkg/platform/keychain/keychain.h"

namespace orvane::platform::keychain {

namespace {

// Deleter for CF objects; the null check is needed because Create and Copy calls can return null,
// and CFRelease must not be given null.
struct CFRelease_ {
  void operator()(CFTypeRef p) const {
    if (p != nullptr) CFRelease(p);
  }
};
// Takes a CF ref type, strips its pointer, and uses the result so that one holder releases the
// reference exactly once.
template <class T>
using CF = std::unique_ptr<std::remove_pointer_t<T>, CFRelease_>;

// Converts the UTF-8 bytes into a CF string owned by the caller; the holder is null if creation
// fails.
CF<CFStringRef> Str(const std::string& s) {
  return CF<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()),
                                                 static_cast<CFIndex>(s.size()), kCFStringEncodingUTF8, false));
}

// Starts with the numeric status, then swaps in the framework's message when it can be copied into
// 512 bytes; a longer message keeps the numeric text, because CFStringGetCString fails when the
// buffer is too small.
base::Error StatusError(OSStatus status) {
  std::string text = fmt::format("keychain error {}", static_cast<int>(status));
  CF<CFStringRef> msg(SecCopyErrorMessageString(status, nullptr));
  if (msg) {
    char buf[512];
    if (CFStringGetCString(msg.get(), buf, sizeof buf, kCFStringEncodingUTF8)) text = buf;
  }
  base::Error err(text);
  // Only statuses that mean there is no keychain at all get the Unavailable detail; any other
  // status is a refusal from a working keychain.
  switch (status) {
    case errSecNotAvailable:
    case errSecNoSuchKeychain:
    case errSecNoDefaultKeychain:
      return err.WithDetail(Unavailable{});
    default:
      return err;
  }
}

// The query that addresses one item.
CF<CFMutableDictionaryRef> Query(const std::string& service, const std::string& account) {
  CF<CFMutableDictionaryRef> q(
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  auto svc = Str(service);
  auto acc = Str(account);
  // The dictionary's callbacks retain svc and acc, so they can be released when this function
  // returns while the query keeps them.
  CFDictionarySetValue(q.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q.get(), kSecAttrService, svc.get());
  CFDictionarySetValue(q.get(), kSecAttrAccount, acc.get());
  return q;
}

class SecurityKeychain final : public Keychain {
 public:
  base::Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto q = Query(service, account);
    // Asks for the secret's bytes, from at most one matching item.
    CFDictionarySetValue(q.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(q.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef out = nullptr;
    OSStatus st = SecItemCopyMatching(q.get(), &out);
    // Ownership is taken before the status checks, so the copied result is released on every
    // return.
    CF<CFTypeRef> result(out);
    if (st == errSecItemNotFound) return base::Err(ErrNotFound());
    if (st != errSecSuccess) return base::Err(StatusError(st));
    // A success that returns no data, or data of another type, is reported as not found.
    if (result == nullptr || CFGetTypeID(result.get()) != CFDataGetTypeID()) return base::Err(ErrNotFound());
    auto data = static_cast<CFDataRef>(result.get());
    // Copies the bytes so the string outlives the CFData, which is released together with result.
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<std::size_t>(CFDataGetLength(data)));
  }

  base::Status Set(const std::string& service, const std::string& account, const std::string& secret) override {
    CF<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(secret.data()),
                                    static_cast<CFIndex>(secret.size())));
    auto q = Query(service, account);
    CF<CFMutableDictionaryRef> change(
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(change.get(), kSecValueData, data.get());
    // Tries an update first, which changes only the secret of an existing item; only
    // errSecItemNotFound falls back to adding, with the secret placed into the query itself.
    OSStatus st = SecItemUpdate(q.get(), change.get());
    if (st == errSecItemNotFound) {
      CFDictionarySetValue(q.get(), kSecValueData, data.get());
      st = SecItemAdd(q.get(), nullptr);
    }
    if (st != errSecSuccess) return base::Err(StatusError(st));
    return {};
  }

  base::Status Delete(const std::string& service, const std::string& account) override {
    auto q = Query(service, account);
    OSStatus st = SecItemDelete(q.get());
    // Maps not-found to the shared sentinel, as Get does.
    if (st == errSecItemNotFound) return base::Err(ErrNotFound());
    if (st != errSecSuccess) return base::Err(StatusError(st));
    return {};
  }
};

}  // namespace

std::shared_ptr<Keychain> System() { return std::make_shared<SecurityKeychain>(); }

}  // namespace orvane::platform::keychain

#endif  // __APPLE__

// Linux: the Secret Service over the session bus, through libsecret.
#ifdef __linux__

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

#include "pkg/platform/keychain/keychain.h"

namespace orvane::platform::keychain {

namespace {

// Items as other generic-password tools on this platform store them.
const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The bus answers for the service's name when nothing provides it.
bool ServiceMissing(const GError* e) {
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// A working Secret Service that cannot take a new item here and now: no
// default collection to store into (none was ever made, or the prompt to make
// one was dismissed), or a collection that is locked and could not be
// unlocked (no prompt could be shown, or it was dismissed). Nothing the user
// can change from this program, so it counts as no keychain at all.
bool CannotStore(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    // What the service answers for the path of a collection that does not exist.
    return e->code == G_DBUS_ERROR_UNKNOWN_METHOD || e->code == G_DBUS_ERROR_UNKNOWN_OBJECT;
  }
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
  // No cancellable is passed, so a cancel can only be a dismissed prompt.
  return e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED;
}

base::Error FromGError(GError* e, bool unavailable) {
  base::Error err(e->message != nullptr ? e->message : "keyring error");
  g_error_free(e);
  return unavailable ? err.WithDetail(Unavailable{}) : err;
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// A fresh service proxy and session per operation, so that a keyring that
// was restarted or unlocked since the last call is found as it is now.
class Session {
 public:
  base::Status Open() {
    GError* e = nullptr;
    // Reaching the bus first tells "no session bus" (no keychain here at
    // all) apart from what the Secret Service itself answers.
    std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e));
    if (!bus) return base::Err(FromGError(e, true));
    if (g_dbus_connection_is_closed(bus.get())) {
      return base::Err(base::Error("the session bus connection is closed").WithDetail(Unavailable{}));
    }
    // GLib's shared connection would otherwise end the process when the bus
    // goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    if (s == nullptr) return base::Err(FromGError(e, ServiceMissing(e)));
    service_.reset(s);
    return {};
  }
  SecretService* service() const { return service_.get(); }

 private:
  std::unique_ptr<SecretService, Unref> service_;
};

std::unique_ptr<GHashTable, HashUnref> Attributes(const std::string& service, const std::string& account) {
  return std::unique_ptr<GHashTable, HashUnref>(
      secret_attributes_build(Schema(), "service", service.c_str(), "username", account.c_str(), nullptr));
}

class SecretServiceKeychain final : public Keychain {
 public:
  base::Result<std::string> Get(const std::string& service, const std::string& account) override {
    Session s;
    if (auto st = s.Open(); !st) return base::Err(st.error());
    GError* e = nullptr;
    auto attrs = Attributes(service, account);
    std::unique_ptr<SecretValue, ValueUnref> v(
        secret_service_lookup_sync(s.service(), Schema(), attrs.get(), nullptr, &e));
    if (e != nullptr) return base::Err(FromGError(e, ServiceMissing(e)));
    if (!v) return base::Err(ErrNotFound());
    gsize n = 0;
    const gchar* p = secret_value_get(v.get(), &n);
    return std::string(p, n);
  }

  base::Status Set(const std::string& service, const std::string& account, const std::string& secret) override {
    Session s;
    if (auto st = s.Open(); !st) return st;
    GError* e = nullptr;
    auto attrs = Attributes(service, account);
    std::unique_ptr<SecretValue, ValueUnref> v(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    std::string label = "Password for '" + account + "' on '" + service + "'";
    // Storing with the same attributes replaces the existing item's secret.
    if (!secret_service_store_sync(s.service(), Schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   v.get(), nullptr, &e)) {
      // Without an error the store's prompt was dismissed.
      if (e == nullptr) {
        return base::Err(base::Error("failed to store secret in keyring: the keyring prompt was dismissed")
                             .WithDetail(Unavailable{}));
      }
      return base::Err(FromGError(e, ServiceMissing(e) || CannotStore(e)));
    }
    return {};
  }

  base::Status Delete(const std::string& service, const std::string& account) override {
    Session s;
    if (auto st = s.Open(); !st) return st;
    GError* e = nullptr;
    auto attrs = Attributes(service, account);
    if (!secret_service_clear_sync(s.service(), Schema(), attrs.get(), nullptr, &e)) {
      if (e != nullptr) return base::Err(FromGError(e, ServiceMissing(e)));
      return base::Err(ErrNotFound());
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Keychain> System() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace orvane::platform::keychain

#endif  // __linux__

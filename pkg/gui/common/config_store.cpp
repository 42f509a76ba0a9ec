#include "pkg/gui/common/config_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "pkg/base/json_reader.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/text.h"
#include "pkg/config/config.h"
#include "pkg/config/encryption.h"
#include "pkg/config/keys.h"
#include "pkg/gui/common/gui.h"
#include "pkg/platform/paths/files.h"
#include "pkg/platform/paths/paths.h"

namespace orvane::gui {

namespace paths = platform::paths;

base::Result<std::string> getConfigDir() { return config::GetConfigDir(); }

base::Result<std::string> getConfigPath() { return config::GetConfigPath(); }

base::Result<std::string> getLogsDir() {
  auto dir = getConfigDir();
  if (!dir) return base::Err(dir.error());
  std::string logs = *dir + "/logs";
  if (auto st = paths::MakeDirs(logs, 0755); !st) return base::Err(st.error());
  return logs;
}

std::mutex& configFileMu() {
  static std::mutex mu;
  return mu;
}

// ---- The desktop form of the document ----

namespace {

template <class R>
void WriteList(base::json::Writer& w, std::string_view key, const std::vector<R>& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& r : list) core::WriteJSON(w, r);
  w.EndArray();
}

bool FileMissing(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Encrypts or decrypts one token; an empty token stays empty.
template <class Fn>
base::Status ConvertToken(const std::string& in, std::string& out, const char* step, Fn convert) {
  out.clear();
  if (in.empty()) return {};
  auto v = convert(in);
  if (!v) return base::Err(base::Wrapf(v.error(), "{}", step));
  out = std::move(*v);
  return {};
}

// config.json linked in from elsewhere (a dotfiles folder) is read and
// replaced where it lives, so the link stays a link, as the command line does.
base::Result<std::string> ReadConfigFile(const std::string& path) {
  auto file = paths::LinkedRegularFile(path);
  if (!file) return base::Err(file.error());
  return paths::ReadFileNoFollow(*file);
}

// Whether the document holds anything encrypted with the current key: stored
// tokens, or lists marked encrypted.
bool HoldsEncryptedCredentials(const DesktopConfig& doc) {
  if (doc.Auth && (!doc.Auth->AccessToken.empty() || !doc.Auth->RefreshToken.empty())) return true;
  return doc.data.Encrypted && (!doc.data.Sources.empty() || !doc.data.Destinations.empty());
}

base::Status WriteDocument(const std::string& path, const DesktopConfig& doc) {
  auto dir = getConfigDir();
  if (!dir) return base::Err(dir.error());
  return config::WriteConfigFile(*dir, path, EncodeDesktopConfig(doc));
}

}  // namespace

std::string EncodeDesktopConfig(const DesktopConfig& doc) {
  base::json::Writer w;
  w.BeginObject();
  WriteList(w, "sources", doc.data.Sources);
  WriteList(w, "destinations", doc.data.Destinations);
  WriteList(w, "schedules", doc.data.Schedules);
  if (doc.Auth) {
    const AuthTokenData& a = *doc.Auth;
    w.Key("auth").BeginObject();
    if (!a.AccessToken.empty()) w.Key("access_token").String(a.AccessToken);
    if (!a.RefreshToken.empty()) w.Key("refresh_token").String(a.RefreshToken);
    if (a.ExpiresAt != 0) w.Key("expires_at").Int(a.ExpiresAt);
    if (!a.UserID.empty()) w.Key("user_id").String(a.UserID);
    if (!a.Email.empty()) w.Key("email").String(a.Email);
    w.EndObject();
  }
  w.Key("version").Int(doc.data.Version);
  w.Key("encrypted").Bool(doc.data.Encrypted);
  w.EndObject();
  return base::json::Indent(w.str(), "", "  ");
}

base::Result<DesktopConfig> ParseDesktopConfig(std::string_view text) {
  auto lists = config::ParseConfig(text);
  if (!lists) return base::Err(lists.error());
  DesktopConfig doc{std::move(*lists), std::nullopt};
  auto parsed = base::json::ParseOrdered(text);
  if (!parsed) return base::Err(parsed.error());
  const nlohmann::ordered_json& j = *parsed;
  // Keys match without regard to case; of two such keys the later wins.
  const nlohmann::ordered_json* auth = nullptr;
  for (const auto& [key, value] : j.items()) {
    if (base::EqualFold(key, "auth")) auth = &value;
  }
  if (!auth || auth->is_null()) return doc;
  if (!auth->is_object()) return base::Err("\"auth\": expected an object");
  AuthTokenData a;
  for (const auto& [key, value] : auth->items()) {
    if (value.is_null()) continue;
    auto text_field = [&](std::string& out) -> base::Status {
      if (!value.is_string()) return base::Err(base::Errorf("\"auth.{}\": expected a string", key));
      out = value.get<std::string>();
      return {};
    };
    base::Status st;
    if (base::EqualFold(key, "access_token")) {
      st = text_field(a.AccessToken);
    } else if (base::EqualFold(key, "refresh_token")) {
      st = text_field(a.RefreshToken);
    } else if (base::EqualFold(key, "user_id")) {
      st = text_field(a.UserID);
    } else if (base::EqualFold(key, "email")) {
      st = text_field(a.Email);
    } else if (base::EqualFold(key, "expires_at")) {
      if (!value.is_number_integer()) return base::Err("\"auth.expires_at\": expected an integer");
      a.ExpiresAt = value.get<std::int64_t>();
    }
    if (!st) return base::Err(st.error());
  }
  doc.Auth = std::move(a);
  return doc;
}

// ---- The window's lists ----

base::Status GUI::decryptConfig(config::ConfigData& doc) {
  auto dir = getConfigDir();
  if (!dir) return base::Err(base::Wrapf(dir.error(), "failed to get config directory"));
  auto key = config::NewKeyManager(*dir).GetKey();
  if (!key) return base::Err(base::Wrapf(key.error(), "failed to get encryption key"));
  if (auto st = config::EncryptionManager(std::move(*key)).DecryptCredentials(doc); !st) {
    return base::Err(base::Wrapf(st.error(), "failed to decrypt credentials"));
  }
  return {};
}

base::Status GUI::encryptConfig(config::ConfigData& doc) {
  auto dir = getConfigDir();
  if (!dir) return base::Err(base::Wrapf(dir.error(), "failed to get config directory"));
  auto key = config::NewKeyManager(*dir).GetOrCreateKey();
  if (!key) return base::Err(base::Wrapf(key.error(), "failed to get encryption key"));
  if (auto st = config::EncryptionManager(std::move(*key)).EncryptCredentials(doc); !st) {
    return base::Err(base::Wrapf(st.error(), "failed to encrypt credentials"));
  }
  return {};
}

base::Status GUI::loadConfig() {
  auto path = getConfigPath();
  if (!path) return base::Err(path.error());
  std::lock_guard fileLock(configFileMu());
  if (FileMissing(*path)) {
    logger.Debug("No config file found, starting fresh");
    return {};
  }
  // From here on a failure leaves a file that list saves must not replace.
  configLoadFailed_ = true;
  auto text = ReadConfigFile(*path);
  if (!text) return base::Err(text.error());
  auto doc = ParseDesktopConfig(*text);
  if (!doc) return base::Err(doc.error());
  if (doc->data.Encrypted) {
    if (auto st = decryptConfig(doc->data); !st) {
      logger.Error("Failed to decrypt configuration: " + st.error().message());
      return base::Err(base::Wrapf(st.error(), "failed to decrypt configuration"));
    }
  } else {
    logger.Info("Migrating unencrypted configuration to encrypted format");
    logger.Info("Configuration marked for encryption on next save");
  }
  sources = std::move(doc->data.Sources);
  destinations = std::move(doc->data.Destinations);
  schedules = std::move(doc->data.Schedules);
  {
    std::lock_guard l(configMu);
    savedLists_ = PendingSave{sources, destinations, schedules};
  }
  configLoadFailed_ = false;
  logger.Info("Loaded configuration from disk");
  return {};
}

base::Status GUI::saveConfig() {
  PendingSave copy{sources, destinations, schedules, ++saveGeneration_};
  {
    std::lock_guard l(configMu);
    pendingSave_ = std::move(copy);
  }
  {
    std::lock_guard l(savesMu_);
    ++savesRunning_;
  }
  startTask([this] {
    std::uint64_t written = 0;
    if (auto st = saveConfigSync(written); !st) {
      logger.Error("Failed to save configuration: " + st.error().message());
      runOnUi([this, written, why = st.error()] { onSaveFailed(written, why); });
    }
    std::lock_guard l(savesMu_);
    --savesRunning_;
    savesCv_.notify_all();
  });
  return {};
}

void GUI::onSaveFailed(std::uint64_t generation, const base::Error& why) {
  if (generation != saveGeneration_) return;
  // What the user sees must be what the next start will show.
  {
    std::lock_guard l(configMu);
    sources = savedLists_.sources;
    destinations = savedLists_.destinations;
    schedules = savedLists_.schedules;
  }
  for (int tab : {ScreenSources, ScreenDestinations, ScreenSchedule}) rebuildTab(tab);
  dialogs().ShowError("Could not save the configuration: " + why.message());
}

void GUI::waitForSaves() {
  std::unique_lock l(savesMu_);
  savesCv_.wait(l, [this] { return savesRunning_ == 0; });
}

base::Status GUI::saveConfigSync() {
  std::uint64_t written = 0;
  return saveConfigSync(written);
}

base::Status GUI::saveConfigSync(std::uint64_t& written) {
  written = 0;
  auto path = getConfigPath();
  if (!path) return base::Err(path.error());
  std::lock_guard fileLock(configFileMu());
  std::optional<PendingSave> pending;
  {
    std::lock_guard l(configMu);
    pending.swap(pendingSave_);
  }
  // A later save has taken the newer lists already.
  if (!pending) return {};
  written = pending->generation;
  if (configLoadFailed_) {
    return base::Err("the configuration file failed to load at start; it is left as it is");
  }

  DesktopConfig doc;
  if (!FileMissing(*path)) {
    if (auto text = ReadConfigFile(*path)) {
      if (auto old = ParseDesktopConfig(*text)) doc.Auth = old->Auth;
    }
  }
  PendingSave lists = *pending;
  doc.data.Sources = std::move(pending->sources);
  doc.data.Destinations = std::move(pending->destinations);
  doc.data.Schedules = std::move(pending->schedules);
  doc.data.Version = 1;
  doc.data.Encrypted = true;
  if (auto st = encryptConfig(doc.data); !st) {
    logger.Error("Failed to encrypt configuration: " + st.error().message());
    return base::Err(base::Wrapf(st.error(), "failed to encrypt configuration"));
  }
  if (auto st = WriteDocument(*path, doc); !st) return st;
  {
    std::lock_guard l(configMu);
    savedLists_ = std::move(lists);
  }
  logger.Info("Saved encrypted configuration to disk");
  return {};
}

// ---- Token storage ----

std::shared_ptr<GUITokenStorage> NewGUITokenStorage(GUI& gui) { return std::make_shared<GUITokenStorage>(gui); }

base::Status GUITokenStorage::refuseSave(const auth::StoredTokens& tokens, const base::Error& why) {
  // Kept for this session: sign-in goes on, and the file keeps what it holds.
  {
    std::lock_guard l(memoryMu_);
    memory_ = tokens;
  }
  gui_.logger.Error("Failed to save auth tokens: " + why.message() + "; they are kept for this session only");
  return base::Err(why);
}

base::Status GUITokenStorage::SaveTokens(const auth::StoredTokens& tokens) {
  std::lock_guard fileLock(configFileMu());
  auto path = getConfigPath();
  if (!path) return base::Err(path.error());
  auto dir = getConfigDir();
  if (!dir) return base::Err(dir.error());
  // Like the list saves: a file that failed to load at start is left alone,
  // and nothing may make a key that would shadow the one it was written with.
  if (gui_.configLoadFailed()) {
    return refuseSave(tokens, base::Error("the configuration file failed to load at start; it is left as it is"));
  }

  DesktopConfig doc;
  bool fresh = FileMissing(*path);
  if (!fresh) {
    // A file that cannot be read or parsed is not replaced by one holding
    // only the tokens: its lists would be lost.
    auto text = ReadConfigFile(*path);
    if (!text) return base::Err(text.error());
    auto parsed = ParseDesktopConfig(*text);
    if (!parsed) {
      gui_.logger.Error("Failed to parse config: " + parsed.error().message());
      return base::Err(base::Wrapf(parsed.error(), "failed to parse config"));
    }
    doc = std::move(*parsed);
  }

  // A new key only while nothing is encrypted yet: with encrypted content
  // and its key out of reach (a keyring that is not available now), a new
  // key file would be preferred from then on and nothing could be read.
  const bool encrypted = HoldsEncryptedCredentials(doc);
  auto keys = config::NewKeyManager(*dir);
  auto key = encrypted ? keys.GetKey() : keys.GetOrCreateKey();
  if (!key) {
    auto e = base::Wrapf(key.error(), "failed to get encryption key");
    if (encrypted) return refuseSave(tokens, e);
    return base::Err(e);
  }
  config::EncryptionManager enc(std::move(*key));
  AuthTokenData a;
  if (auto st = ConvertToken(tokens.AccessToken, a.AccessToken, "failed to encrypt access token",
                             [&](std::string_view v) { return enc.Encrypt(v); });
      !st) {
    return st;
  }
  if (auto st = ConvertToken(tokens.RefreshToken, a.RefreshToken, "failed to encrypt refresh token",
                             [&](std::string_view v) { return enc.Encrypt(v); });
      !st) {
    return st;
  }
  a.ExpiresAt = tokens.ExpiresAt;
  a.UserID = tokens.UserID;
  a.Email = tokens.Email;
  doc.Auth = std::move(a);
  doc.data.Version = 1;
  // The lists and their mark stay as read; a new file is marked encrypted
  // (its empty lists hold nothing to encrypt).
  if (fresh) doc.data.Encrypted = true;
  if (auto st = WriteDocument(*path, doc); !st) return st;
  {
    std::lock_guard l(memoryMu_);
    memory_.reset();
  }
  gui_.logger.Info("Saved auth tokens to disk");
  return {};
}

base::Result<std::optional<auth::StoredTokens>> GUITokenStorage::LoadTokens() {
  {
    std::lock_guard l(memoryMu_);
    if (memory_) return memory_;
  }
  std::lock_guard fileLock(configFileMu());
  auto path = getConfigPath();
  if (!path) return base::Err(path.error());
  auto dir = getConfigDir();
  if (!dir) return base::Err(dir.error());
  if (FileMissing(*path)) return std::optional<auth::StoredTokens>();
  auto text = ReadConfigFile(*path);
  if (!text) return base::Err(text.error());
  auto doc = ParseDesktopConfig(*text);
  if (!doc) return base::Err(doc.error());
  if (!doc->Auth) return std::optional<auth::StoredTokens>();

  // Loading never makes a key: a new one could not read the stored tokens.
  auto key = config::NewKeyManager(*dir).GetKey();
  if (!key) return base::Err(base::Wrapf(key.error(), "failed to get encryption key"));
  config::EncryptionManager enc(std::move(*key));
  auth::StoredTokens t;
  if (auto st = ConvertToken(doc->Auth->AccessToken, t.AccessToken, "failed to decrypt access token",
                             [&](std::string_view v) { return enc.Decrypt(v); });
      !st) {
    return base::Err(st.error());
  }
  if (auto st = ConvertToken(doc->Auth->RefreshToken, t.RefreshToken, "failed to decrypt refresh token",
                             [&](std::string_view v) { return enc.Decrypt(v); });
      !st) {
    return base::Err(st.error());
  }
  t.ExpiresAt = doc->Auth->ExpiresAt;
  t.UserID = doc->Auth->UserID;
  t.Email = doc->Auth->Email;
  return std::optional<auth::StoredTokens>(std::move(t));
}

base::Status GUITokenStorage::ClearTokens() {
  {
    std::lock_guard l(memoryMu_);
    memory_.reset();
  }
  std::lock_guard fileLock(configFileMu());
  auto path = getConfigPath();
  if (!path) return base::Err(path.error());
  if (FileMissing(*path)) return {};
  auto text = ReadConfigFile(*path);
  if (!text) return base::Err(text.error());
  auto doc = ParseDesktopConfig(*text);
  if (!doc) return base::Err(doc.error());
  doc->Auth.reset();
  if (auto st = WriteDocument(*path, *doc); !st) return st;
  gui_.logger.Info("Cleared auth tokens from disk");
  return {};
}

}  // namespace orvane::gui

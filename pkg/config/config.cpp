#include "pkg/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "pkg/base/json_reader.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/text.h"
#include "pkg/config/encryption.h"
#include "pkg/config/keys.h"
#include "pkg/platform/paths/files.h"
#include "pkg/platform/paths/paths.h"

namespace orvane::config {

namespace paths = platform::paths;

namespace {

// A folder below the user's home, made with its missing parents.
base::Result<std::string> HomeFolder(std::string_view rel, unsigned mode) {
  auto home = paths::HomeDir();
  if (!home) return base::Err(home.error());
  std::string dir = *home + "/" + std::string(rel);
  if (auto st = paths::MakeDirs(dir, mode); !st) return base::Err(st.error());
  return dir;
}

}  // namespace

base::Error ExplainDecryptFailure(const base::Error& e, const std::string& key_origin) {
  const auto* at = e.As<CredentialField>();
  if (at == nullptr) return e;
  std::string where = fmt::format("{} {:?}, field {}", at->record, at->id, at->field);
  if (at->encrypted_form) {
    // Encrypted under another key: only that key opens it. Marking the file
    // plain would make the encrypted text pass for the secret, and the next
    // save would encrypt it a second time.
    std::string key = key_origin.empty() ? std::string("the key in use") : "the key in " + key_origin;
    return base::Error::WithCause(
        fmt::format("{} ({}): the value is encrypted under another key than {}; put back the key it was encrypted "
                    "with (the values cannot be read without it)",
                    e.message(), where, key),
        e);
  }
  // A secret typed into the file by hand under "encrypted": true is the
  // usual cause: say which one, and the way out.
  return base::Error::WithCause(fmt::format("{} ({}): the value is not encrypted; if you typed it by hand, set "
                                            "\"encrypted\": false (the window encrypts it at its next save)",
                                            e.message(), where),
                                e);
}

std::string EncryptedValuesInPlainFile(const std::vector<std::string>& fields) {
  return fmt::format("the file is marked \"encrypted\": false, but {} {} encrypted: set \"encrypted\": true again "
                     "and put back the key they were encrypted with (as they stand they are no password, and a save "
                     "would encrypt them a second time); a secret that only looks so can stay",
                     base::Join(fields, ", "), fields.size() == 1 ? "looks" : "look");
}

namespace {

// Whether a connection text carries a password: "user:password@..." (the
// MySQL form, and the userinfo of a URL) or a "password=" key of
// PostgreSQL's key=value form. Connection texts are never encrypted, so they
// are plain in an encrypted file too.
bool ConnectionTextHasPassword(std::string_view text) {
  if (text.empty()) return false;
  std::string_view rest = text;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    if (auto colon = user_info.find(':'); colon != std::string_view::npos && colon + 1 < user_info.size()) return true;
  }
  for (std::size_t at = text.find("password"); at != std::string_view::npos; at = text.find("password", at + 1)) {
    const bool starts_word = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t' || text[at - 1] == '?' ||
                             text[at - 1] == '&';
    std::size_t end = at + 8;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    if (starts_word && end < text.size() && text[end] == '=') return true;
  }
  return false;
}

bool HasPlainConnectionPasswords(const ConfigData& doc) {
  for (const auto& r : doc.Sources) {
    if (ConnectionTextHasPassword(r.ConnectionString)) return true;
  }
  for (const auto& r : doc.Destinations) {
    if (ConnectionTextHasPassword(r.ConnectionString)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> LoadWarnings(const ConfigData& doc) {
  std::vector<std::string> out;
  auto path = LocateConfigPath();
  if (!path) return out;
  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      out.push_back(fmt::format("no configuration file at {}: nothing is scheduled; write it ('orvane-sync config "
                                "init', or the window) and send a hang-up to load it",
                                *path));
    }
    return out;
  }
  if (!doc.Encrypted) {
    if (auto looking = EncryptedLookingFields(doc); !looking.empty()) {
      out.push_back(EncryptedValuesInPlainFile(looking));
    }
  }
  const bool plain_fields = !doc.Encrypted && HasCredentials(doc);
  const bool plain_passwords = plain_fields || HasPlainConnectionPasswords(doc);
  // As psql treats a password file that others may read.
  auto file = paths::LinkedRegularFile(*path);
  if (plain_passwords && file && ::stat(file->c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    out.push_back(fmt::format("{} holds passwords in plain text and can be read by {} (mode {:04o}): chmod 600 it{}",
                              *path, (st.st_mode & 007) != 0 ? "others" : "its group", st.st_mode & 07777,
                              plain_fields ? ", or let the window encrypt it"
                                           : " (a connection text stays plain when the file is encrypted)"));
  }
  return out;
}

base::Result<std::string> GetConfigDir() { return HomeFolder(".config/orvane-sync", 0700); }

base::Result<std::string> GetConfigPath() {
  auto dir = GetConfigDir();
  if (!dir) return base::Err(dir.error());
  return *dir + "/" + kConfigFileName;
}

base::Result<std::string> LocateConfigPath() {
  auto home = paths::HomeDir();
  if (!home) return base::Err(home.error());
  return *home + "/.config/orvane-sync/" + kConfigFileName;
}

base::Result<std::string> GetLogsDir() { return HomeFolder("Library/Logs/orvane-sync", 0755); }

std::string EncodeConfig(const ConfigData& doc) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("sources").BeginArray();
  for (const auto& s : doc.Sources) core::WriteJSON(w, s);
  w.EndArray();
  w.Key("destinations").BeginArray();
  for (const auto& d : doc.Destinations) core::WriteJSON(w, d);
  w.EndArray();
  w.Key("schedules").BeginArray();
  for (const auto& s : doc.Schedules) core::WriteJSON(w, s);
  w.EndArray();
  w.Key("version").Int(doc.Version);
  w.Key("encrypted").Bool(doc.Encrypted);
  w.EndObject();
  return base::json::Indent(w.str(), "", "  ");
}

namespace {

using Json = nlohmann::ordered_json;

template <class R>
base::Status ReadList(const Json& j, std::string_view key, std::vector<R>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return base::Err(base::Errorf("\"{}\": expected an array", key));
  for (std::size_t i = 0; i < j.size(); ++i) {
    R r;
    if (!j[i].is_null()) {
      if (!j[i].is_object()) return base::Err(base::Errorf("\"{}\"[{}]: expected an object", key, i));
      if (auto st = core::ReadJSON(j[i], r); !st) return base::Err(base::Wrapf(st.error(), "\"{}\"[{}]", key, i));
    }
    out.push_back(std::move(r));
  }
  return {};
}

}  // namespace

base::Result<ConfigData> ParseConfig(std::string_view text) {
  auto parsed = base::json::ParseOrdered(text);
  if (!parsed) return base::Err(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return base::Err("expected a JSON object");
  ConfigData doc;
  doc.Version = 0;  // kept as read; absent reads as 0
  // Keys in document order: of two that differ only in case, the later wins.
  for (const auto& [key, value] : j.items()) {
    base::Status st;
    if (base::EqualFold(key, "sources")) {
      st = ReadList(value, "sources", doc.Sources);
    } else if (base::EqualFold(key, "destinations")) {
      st = ReadList(value, "destinations", doc.Destinations);
    } else if (base::EqualFold(key, "schedules")) {
      st = ReadList(value, "schedules", doc.Schedules);
    } else if (base::EqualFold(key, "version")) {
      if (value.is_number_integer()) {
        doc.Version = value.get<std::int64_t>();
      } else if (!value.is_null()) {
        st = base::Err("\"version\": expected an integer");
      }
    } else if (base::EqualFold(key, "encrypted")) {
      if (value.is_boolean()) {
        doc.Encrypted = value.get<bool>();
      } else if (!value.is_null()) {
        st = base::Err("\"encrypted\": expected true or false");
      }
    }
    if (!st) return base::Err(st.error());
  }
  return doc;
}

base::Result<ConfigData> LoadConfig() {
  auto path = GetConfigPath();
  if (!path) return base::Err(path.error());

  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return ConfigData{};

  auto file = paths::LinkedRegularFile(*path);
  if (!file) return base::Err(base::Wrapf(file.error(), "failed to read config file"));
  auto text = paths::ReadFileNoFollow(*file);
  if (!text) return base::Err(base::Wrapf(text.error(), "failed to read config file"));
  auto doc = ParseConfig(*text);
  if (!doc) return base::Err(base::Wrapf(doc.error(), "failed to parse config file"));
  // Only values to decrypt need the key: a document without any (sources
  // reached through a profile, say) loads even when no key can be found.
  if (doc->Encrypted && HasCredentials(*doc)) {
    auto dir = GetConfigDir();
    if (!dir) return base::Err(base::Wrapf(dir.error(), "failed to get config directory"));
    std::string origin;
    auto key = NewKeyManager(*dir).GetKey(&origin);
    if (!key) return base::Err(base::Wrapf(key.error(), "failed to get encryption key"));
    if (auto dec = EncryptionManager(std::move(*key)).DecryptCredentials(*doc); !dec) {
      return base::Err(base::Wrapf(ExplainDecryptFailure(dec.error(), origin), "failed to decrypt credentials"));
    }
  }
  return doc;
}

base::Status SaveConfig(ConfigData& doc) {
  auto path = GetConfigPath();
  if (!path) return base::Err(path.error());
  auto dir = GetConfigDir();
  if (!dir) return base::Err(dir.error());

  doc.Version = 1;
  doc.Encrypted = true;
  auto key = NewKeyManager(*dir).GetOrCreateKey();
  if (!key) return base::Err(base::Wrapf(key.error(), "failed to get encryption key"));

  ConfigData copy = doc;
  if (auto st = EncryptionManager(std::move(*key)).EncryptCredentials(copy); !st) {
    return base::Err(base::Wrapf(st.error(), "failed to encrypt credentials"));
  }
  return WriteConfigFile(*dir, *path, EncodeConfig(copy));
}

namespace {

// Temporaries of WriteFileAtomic for `file`: "." + its name + ".tmp-" and a
// number, in its folder.
void RemoveStaleTemporaries(const std::string& file) {
  std::filesystem::path p(file);
  const std::string folder = p.parent_path().empty() ? "." : p.parent_path().string();
  const std::string prefix = "." + p.filename().string() + ".tmp-";
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    // Only what the writer makes: digits after the prefix.
    if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    (void)::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace

base::Status WriteConfigFile(const std::string& dir, const std::string& path, std::string_view data) {
  // The folder holds the key file and the credentials: private to its owner,
  // also when it was found with wider rights. Where its rights cannot be
  // changed (a file system without them) the save still goes on: losing the
  // user's change would be the worse outcome, and the file itself is 0600.
  (void)::chmod(dir.c_str(), 0700);
  // One write at a time in the folder, so that clearing leftovers never
  // removes the temporary file of a write still under way.
  platform::paths::FileLock lock(dir, O_RDONLY | O_DIRECTORY);
  // A temporary file beside it (beside a link's target, so the link stays),
  // synced and renamed over: a crash, a full disk or a daemon reading on a
  // hang-up never sees half a file.
  auto file = paths::LinkedRegularFile(path);
  if (!file) return base::Err(file.error());
  RemoveStaleTemporaries(*file);
  return paths::WriteFileAtomic(*file, data, {.mode = 0600, .keep_existing_mode = false});
}

}  // namespace orvane::config

/*
 * Reads and writes config.json for the desktop window: the three record lists and an optional
 * "auth" block of encrypted tokens. Every file access holds configFileMu, the window's list state
 * is guarded by configMu, and the count of running saves by savesMu_. saveConfig queues a
 * PendingSave with a generation and a base, and a background task runs saveConfigSync. That task
 * rereads the file, merges with MergeLists when the text is not what the window last knew, then
 * encrypts, writes and hands conflicts or held saves back to the UI thread. checkConfigFile takes
 * in edits made outside the window. GUITokenStorage writes tokens into the same file and keeps the
 * lists as it read them.
 */
#include "pkg/gui/common/config_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <QTabWidget>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/io.h"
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
  // The logs folder is made on every call, with mode 0755 for any folder it has to create.
  if (auto st = paths::MakeDirs(logs, 0755); !st) return base::Err(st.error());
  return logs;
}

std::mutex& configFileMu() {
  // A function-local static, so list saves, loads, checks and token storage in this process share
  // one lock, and each read-modify-write of the file runs alone.
  static std::mutex mu;
  return mu;
}

// ---- The desktop form of the document ----

namespace {

template <class R>
void WriteList(base::json::Writer& w, std::string_view key, const std::vector<R>& list) {
  w.Key(key);
  // An empty list is written as null, not as [].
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
  // Only ENOENT counts as missing. Any other failure, such as a denied permission, counts as
  // present, so the read that follows reports the real error and the file is not treated as new.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Encrypts or decrypts one token; an empty token stays empty.
template <class Fn>
base::Status ConvertToken(const std::string& in, std::string& out, const char* step, Fn convert) {
  // `out` is cleared first, so after a failure it holds nothing half converted.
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
// tokens, or secrets in lists marked encrypted.
bool HoldsEncryptedCredentials(const DesktopConfig& doc) {
  // Tokens count whatever the "encrypted" mark says, because SaveTokens always writes them
  // encrypted.
  if (doc.Auth && (!doc.Auth->AccessToken.empty() || !doc.Auth->RefreshToken.empty())) return true;
  return doc.data.Encrypted && config::HasCredentials(doc.data);
}

}  // namespace

std::string EncodeDesktopConfig(const DesktopConfig& doc) {
  // Keys come out in a fixed order: the lists, auth, version, encrypted. Empty auth fields and an
  // ExpiresAt of 0 are left out, and the result is indented by two spaces.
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
  // The text is parsed twice: config::ParseConfig gives the lists, and an ordered JSON parse gives
  // the auth block, which ParseConfig does not return.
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
  // A missing or null "auth" leaves Auth empty, which is not the same as an auth object with no
  // fields.
  if (!auth || auth->is_null()) return doc;
  if (!auth->is_object()) return base::Err("\"auth\": expected an object");
  AuthTokenData a;
  for (const auto& [key, value] : auth->items()) {
    // Null fields keep their defaults, and unknown keys are ignored.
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
      // A JSON float such as 1.5 is rejected here, as is a number written as a string.
      if (!value.is_number_integer()) return base::Err("\"auth.expires_at\": expected an integer");
      a.ExpiresAt = value.get<std::int64_t>();
    }
    if (!st) return base::Err(st.error());
  }
  doc.Auth = std::move(a);
  return doc;
}

// ---- The window's lists ----

namespace {

ConfigLists ListsOf(config::ConfigData&& doc) {
  // Moves out of `doc`, so the caller must not use its lists afterwards.
  return {std::move(doc.Sources), std::move(doc.Destinations), std::move(doc.Schedules)};
}

}  // namespace

base::Status GUI::decryptConfig(config::ConfigData& doc) {
  auto dir = getConfigDir();
  if (!dir) return base::Err(base::Wrapf(dir.error(), "failed to get config directory"));
  std::string origin;
  // GetKey never makes a key, and `origin` tells ExplainDecryptFailure where the key came from.
  auto key = config::NewKeyManager(*dir).GetKey(&origin);
  if (!key) return base::Err(base::Wrapf(key.error(), "failed to get encryption key"));
  if (auto st = config::EncryptionManager(std::move(*key)).DecryptCredentials(doc); !st) {
    return base::Err(base::Wrapf(config::ExplainDecryptFailure(st.error(), origin), "failed to decrypt credentials"));
  }
  return {};
}

base::Status GUI::encryptConfig(config::ConfigData& doc) {
  auto dir = getConfigDir();
  if (!dir) return base::Err(base::Wrapf(dir.error(), "failed to get config directory"));
  // Unlike decryptConfig, this may make a new key; saveConfigSync calls it only after the file has
  // been read and merged.
  auto key = config::NewKeyManager(*dir).GetOrCreateKey();
  if (!key) return base::Err(base::Wrapf(key.error(), "failed to get encryption key"));
  if (auto st = config::EncryptionManager(std::move(*key)).EncryptCredentials(doc); !st) {
    return base::Err(base::Wrapf(st.error(), "failed to encrypt credentials"));
  }
  return {};
}

base::Result<ConfigLists> GUI::readFileLists(const std::string& path, std::optional<std::string>& text,
                                             std::optional<config::ConfigData>* doc_out) {
  // `text` stays empty when the file is missing, which callers compare against knownText_ the same
  // way as a file's contents.
  text.reset();
  if (FileMissing(path)) return ConfigLists{};
  auto read = ReadConfigFile(path);
  if (!read) return base::Err(read.error());
  text = std::move(*read);
  auto doc = ParseDesktopConfig(*text);
  if (!doc) return base::Err(doc.error());
  // As the command line: a file marked encrypted that holds no secrets
  // needs no key.
  if (doc->data.Encrypted && config::HasCredentials(doc->data)) {
    if (auto st = decryptConfig(doc->data); !st) return base::Err(st.error());
  }
  // The decrypted data is copied out before ListsOf moves the lists away.
  if (doc_out != nullptr) *doc_out = doc->data;
  return ListsOf(std::move(doc->data));
}

base::Status GUI::loadConfig() {
  auto path = getConfigPath();
  if (!path) return base::Err(path.error());
  std::lock_guard fileLock(configFileMu());
  if (FileMissing(*path)) {
    logger.Debug("No config file found, starting fresh");
    // An empty knownText_ matches the empty text a later check reads for a missing file, so no
    // outside change is reported.
    knownText_.reset();
    return {};
  }
  // From here on a failure leaves a file that list saves must not replace.
  configLoadFailed_ = true;
  auto text = ReadConfigFile(*path);
  if (!text) return base::Err(text.error());
  auto parsed = ParseDesktopConfig(*text);
  if (!parsed) return base::Err(parsed.error());
  std::optional<config::ConfigData> doc = std::move(parsed->data);
  // As the command line: a file marked encrypted that holds no secrets
  // needs no key.
  if (doc->Encrypted && config::HasCredentials(*doc)) {
    if (auto st = decryptConfig(*doc); !st) {
      logger.Error("Failed to decrypt configuration: " + st.error().message());
      return base::Err(base::Wrapf(st.error(), "failed to decrypt configuration"));
    }
  }
  // The plain file is not rewritten here; the next save writes it encrypted, because
  // saveConfigSync always marks the document encrypted.
  if (!doc->Encrypted) {
    logger.Info("Migrating unencrypted configuration to encrypted format");
    if (auto looking = config::EncryptedLookingFields(*doc); !looking.empty()) {
      // Encrypting these as they stand would bury the secrets under a second
      // layer: the user says first whether they are the secrets.
      plainHold_ = true;
      logger.Warn("Configuration: " + config::EncryptedValuesInPlainFile(looking));
      // Generation 0 tells the answer that no window change is held back, so nothing is reverted
      // or saved.
      runOnUi([this, looking] { askEncryptAsTheyStand(looking, 0); });
    } else {
      logger.Info("Configuration marked for encryption on next save");
    }
  }
  ConfigLists lists = ListsOf(std::move(*doc));
  sources = lists.sources;
  destinations = lists.destinations;
  schedules = lists.schedules;
  {
    std::lock_guard l(configMu);
    // savedLists_ is what the file holds, and uiBase_ is the base of the window's next change;
    // after a load both are the file's lists.
    savedLists_ = lists;
    uiBase_ = std::move(lists);
  }
  knownText_ = std::move(*text);
  configLoadFailed_ = false;
  logger.Info("Loaded configuration from disk");
  return {};
}

base::Status GUI::saveConfig(OnConflict on_conflict) {
  // The generation is bumped on the calling thread, and dialogs and callbacks compare against it
  // to tell whether they are still the latest save.
  PendingSave copy{currentLists(), {}, ++saveGeneration_, on_conflict};
  {
    std::lock_guard l(configMu);
    // A change not taken yet is overtaken: its base stays the base.
    copy.base = pendingSave_ ? std::move(pendingSave_->base) : uiBase_;
    // A keep-mine or keep-theirs answer from the dialog carries over to a later plain save that
    // overtakes it.
    if (pendingSave_ && pendingSave_->on_conflict != OnConflict::kAsk && on_conflict == OnConflict::kAsk)
      copy.on_conflict = pendingSave_->on_conflict;
    // The next change is made on top of this one, so this change's lists are its base.
    uiBase_ = copy.lists;
    pendingSave_ = std::move(copy);
  }
  {
    std::lock_guard l(savesMu_);
    // Counted before the task starts, so waitForSaves and checkConfigFile's UI step already see a
    // save in flight.
    ++savesRunning_;
  }
  startTask([this] {
    std::uint64_t written = 0;
    Held held = Held::kNo;
    std::vector<std::string> what;
    auto st = saveConfigSync(written, held, what);
    if (!st) {
      logger.Error("Failed to save configuration: " + st.error().message());
      // `written` is the generation the task took; it is 0 when a later save had already taken the
      // lists.
      runOnUi([this, written, why = st.error()] { onSaveFailed(written, why); });
    } else if (held == Held::kConflict) {
      runOnUi([this, written, what] { askConflict(what, written); });
    } else if (held == Held::kLooksEncrypted) {
      runOnUi([this, written, what] { askEncryptAsTheyStand(what, written); });
    }
    std::lock_guard l(savesMu_);
    --savesRunning_;
    savesCv_.notify_all();
  });
  return {};
}

void GUI::adoptLists(const ConfigLists& lists) {
  const ConfigLists before = currentLists();
  {
    std::lock_guard l(configMu);
    sources = lists.sources;
    destinations = lists.destinations;
    schedules = lists.schedules;
    uiBase_ = lists;
  }
  if (!tabs) return;
  if (before.sources != lists.sources) emit mainScreen_->rebuildTab(ScreenSources);
  if (before.destinations != lists.destinations) emit mainScreen_->rebuildTab(ScreenDestinations);
  if (before.schedules != lists.schedules) emit mainScreen_->rebuildTab(ScreenSchedule);
}

void GUI::onSaveFailed(std::uint64_t generation, const base::Error& why) {
  // Only the latest save's failure reverts the window; an older failure is covered by the save
  // that came after it.
  if (generation != saveGeneration_) return;
  // What the user sees must be what the next start will show.
  ConfigLists saved;
  {
    std::lock_guard l(configMu);
    saved = savedLists_;
  }
  adoptLists(saved);
  dialogs().ShowError("Could not save the configuration: " + why.message());
}

void GUI::askConflict(const std::vector<std::string>& records, std::uint64_t generation) {
  // A later change is being saved: its own save asks if it must.
  if (generation != saveGeneration_) return;
  dialogs().ShowConfirm(
      "Configuration changed outside the window",
      fmt::format("config.json was changed outside the window while you changed it here, and both changed {}.\n\n"
                  "Keep the window's version? (No keeps the file's version of {}; the other changes of both "
                  "sides are kept either way.)",
                  base::Join(records, ", "), records.size() == 1 ? "it" : "them"),
      [this, generation](bool yes) {
        // Checked again when the user answers, since the window may have saved a newer change
        // while the dialog was open.
        if (generation != saveGeneration_) return;
        // Saves the current lists again with the answer, and the merge in saveConfigSync applies
        // it.
        saveConfig(yes ? OnConflict::kKeepMine : OnConflict::kKeepTheirs);
      });
}

void GUI::askEncryptAsTheyStand(const std::vector<std::string>& fields, std::uint64_t generation) {
  dialogs().ShowConfirm(
      "Values that look encrypted",
      fmt::format("config.json is marked \"encrypted\": false, but {} {} encrypted. As they stand they are no "
                  "password, and saving would encrypt them a second time: set \"encrypted\": true again and put back "
                  "the key they were encrypted with.\n\nAre they the secrets themselves, to be encrypted as they "
                  "stand? (No: the window saves nothing over the file until it is mended.)",
                  base::Join(fields, ", "), fields.size() == 1 ? "looks" : "look"),
      [this, generation](bool yes) {
        if (!yes) {
          logger.Warn("Configuration: saves are held until the values that look encrypted are mended");
          // The change held back is not saved: show what the file holds.
          if (generation != 0 && generation == saveGeneration_) {
            ConfigLists saved;
            {
              std::lock_guard l(configMu);
              saved = savedLists_;
            }
            adoptLists(saved);
          }
          return;
        }
        // saveConfigSync refuses every save while plainHold_ is set.
        plainHold_ = false;
        logger.Info("Configuration: the values that look encrypted are taken as the secrets");
        // A change held back by the question is saved now.
        if (generation != 0 && generation == saveGeneration_) saveConfig();
      });
}

void GUI::waitForSaves() {
  std::unique_lock l(savesMu_);
  // Returns once every task started by saveConfig has finished, whatever its outcome.
  savesCv_.wait(l, [this] { return savesRunning_ == 0; });
}

base::Status GUI::saveConfigSync() {
  std::uint64_t written = 0;
  return saveConfigSync(written);
}

base::Status GUI::saveConfigSync(std::uint64_t& written) {
  Held held = Held::kNo;
  std::vector<std::string> what;
  return saveConfigSync(written, held, what);
}

void GUI::configFileWritten(const std::optional<std::string>& read, const std::string& written) {
  // knownText_ moves on only if the token write started from the text the window knew; otherwise
  // an outside change stays unknown, and the next save or check merges it.
  if (read == knownText_) knownText_ = written;
}

base::Status GUI::saveConfigSync(std::uint64_t& written, Held& held, std::vector<std::string>& what) {
  written = 0;
  held = Held::kNo;
  what.clear();
  auto path = getConfigPath();
  if (!path) return base::Err(path.error());
  std::lock_guard fileLock(configFileMu());
  std::optional<PendingSave> pending;
  {
    std::lock_guard l(configMu);
    // Takes the pending save and leaves none behind; a task whose save was overtaken finds none
    // and writes nothing.
    pending.swap(pendingSave_);
  }
  // A later save has taken the newer lists already.
  if (!pending) return {};
  written = pending->generation;
  // What is not written now: a later change keeps this one's base, so that
  // its own save carries this change too.
  auto keepBase = [&] {
    std::lock_guard l(configMu);
    if (pendingSave_) {
      pendingSave_->base = pending->base;
    } else {
      uiBase_ = pending->base;
    }
  };
  base::ScopeExit notWritten(keepBase);
  if (configLoadFailed_) {
    return base::Err("the configuration file failed to load at start; it is left as it is");
  }

  // The file as it is now: another program (an editor, the command line)
  // may have changed it since the window read it.
  DesktopConfig doc;
  std::optional<std::string> text;
  if (!FileMissing(*path)) {
    auto read = ReadConfigFile(*path);
    if (!read) return base::Err(base::Wrapf(read.error(), "failed to read the configuration file"));
    text = std::move(*read);
    // Only the auth block is kept from the current file; the lists and their mark are rebuilt
    // below.
    if (auto old = ParseDesktopConfig(*text)) doc.Auth = old->Auth;
  }
  ConfigLists theirs;
  // The file is exactly what the window last read or wrote, so savedLists_ stands for it without
  // decrypting anything.
  if (text == knownText_) {
    std::lock_guard l(configMu);
    theirs = savedLists_;
  } else {
    std::optional<std::string> again;
    std::optional<config::ConfigData> data;
    auto lists = readFileLists(*path, again, &data);
    // Differing text means the file changed between the two reads, and merging against it would
    // lose that change.
    if (!lists || again != text) {
      std::string why = lists ? std::string("it changed while being read") : lists.error().message();
      return base::Err(base::Errorf("config.json was changed outside the window and cannot be read now: {}; the "
                                    "window's change is not saved",
                                    why));
    }
    logger.Info("The configuration file was changed outside the window; applying the window's change to it");
    theirs = *lists;
    knownText_ = text;
    {
      std::lock_guard l(configMu);
      savedLists_ = theirs;
    }
    // A plain file whose values look encrypted is held and asked about; returning success with
    // `held` set sends the question to the UI.
    if (data && !data->Encrypted) {
      auto looking = config::EncryptedLookingFields(*data);
      plainHold_ = !looking.empty();
      if (!looking.empty()) {
        logger.Warn("Configuration: " + config::EncryptedValuesInPlainFile(looking));
        held = Held::kLooksEncrypted;
        what = std::move(looking);
        return {};
      }
    } else {
      plainHold_ = false;
    }
  }
  if (plainHold_) {
    return base::Err(base::Errorf("config.json is marked \"encrypted\": false but holds values that look encrypted; "
                                  "the window saves nothing over it until they are mended"));
  }

  // Only keep-mine makes the window win; kAsk and keep-theirs both keep theirs, and kAsk stops
  // below before writing when anything conflicts.
  MergedLists merged =
      MergeLists(pending->base, pending->lists, theirs, pending->on_conflict == OnConflict::kKeepMine);
  if (!merged.conflicts.empty()) {
    if (pending->on_conflict == OnConflict::kAsk) {
      logger.Warn("Configuration: the file's change and the window's both touch " + base::Join(merged.conflicts, ", ") +
                  "; asking which to keep");
      held = Held::kConflict;
      what = std::move(merged.conflicts);
      return {};
    }
    logger.Info(fmt::format("Configuration: kept the {} version of {}",
                            pending->on_conflict == OnConflict::kKeepMine ? "window's" : "file's",
                            base::Join(merged.conflicts, ", ")));
  }
  // Copied before the moves below, for savedLists_ and the window.
  ConfigLists lists = merged.lists;
  doc.data.Sources = std::move(merged.lists.sources);
  doc.data.Destinations = std::move(merged.lists.destinations);
  doc.data.Schedules = std::move(merged.lists.schedules);
  // Every save writes version 1 and encrypted, which also migrates a plain file.
  doc.data.Version = 1;
  doc.data.Encrypted = true;
  if (auto st = encryptConfig(doc.data); !st) {
    logger.Error("Failed to encrypt configuration: " + st.error().message());
    return base::Err(base::Wrapf(st.error(), "failed to encrypt configuration"));
  }
  auto dir = getConfigDir();
  if (!dir) return base::Err(dir.error());
  std::string out = EncodeDesktopConfig(doc);
  if (auto st = config::WriteConfigFile(*dir, *path, out); !st) return st;
  notWritten.Dismiss();
  // From here the file is what the window knows, and the next save skips the merge.
  knownText_ = std::move(out);
  {
    std::lock_guard l(configMu);
    savedLists_ = lists;
  }
  logger.Info("Saved encrypted configuration to disk");
  // The window shows what was written, unless a later change is on its way
  // (its save merges this result in).
  if (!(lists == pending->lists)) {
    runOnUi([this, generation = pending->generation, lists = std::move(lists)] {
      if (generation == saveGeneration_) adoptLists(lists);
    });
  }
  return {};
}

void GUI::checkConfigFile() {
  if (configLoadFailed_) return;
  // Taken on the UI thread at the call, so the reply can tell whether a save began in the
  // meantime.
  const std::uint64_t generation = saveGeneration_;
  startTask([this, generation] {
    auto path = getConfigPath();
    if (!path) return;
    std::lock_guard fileLock(configFileMu());
    std::optional<std::string> text;
    if (!FileMissing(*path)) {
      auto read = ReadConfigFile(*path);
      if (!read) {
        logger.Error("Failed to read the configuration file: " + read.error().message());
        return;
      }
      text = std::move(*read);
    }
    // Text identical to knownText_ means nothing changed outside the window.
    if (text == knownText_) return;
    std::optional<config::ConfigData> data;
    std::optional<std::string> again;
    auto lists = readFileLists(*path, again, &data);
    if (!lists || again != text) {
      // unreadableText_ shows the error only once for the same broken text; knownText_ is not
      // moved, so later saves fail until the file can be read.
      if (!lists && unreadableText_ != text) {
        unreadableText_ = text;
        logger.Error("The configuration file was changed outside the window and cannot be read: " +
                     lists.error().message());
        runOnUi([this, why = lists.error().message()] {
          dialogs().ShowError("config.json was changed outside the window and cannot be read: " + why +
                              "\n\nThe window keeps what it shows, and saves nothing over the file until it can be "
                              "read.");
        });
      }
      return;
    }
    knownText_ = text;
    {
      std::lock_guard l(configMu);
      savedLists_ = *lists;
    }
    std::vector<std::string> looking;
    if (data && !data->Encrypted) looking = config::EncryptedLookingFields(*data);
    // Plain files are checked on every outside change, and the hold is lifted once no value looks
    // encrypted.
    plainHold_ = !looking.empty();
    if (!looking.empty()) logger.Warn("Configuration: " + config::EncryptedValuesInPlainFile(looking));
    runOnUi([this, generation, looking, lists = std::move(*lists)] {
      {
        std::lock_guard l(savesMu_);
        // A save of the window's is under way or came since: it merges.
        if (savesRunning_ > 0 || generation != saveGeneration_) return;
      }
      if (!(lists == currentLists())) {
        adoptLists(lists);
        logger.Info("Reloaded the configuration: the file was changed outside the window");
      } else {
        std::lock_guard l(configMu);
        // The file already shows what the window shows; only the base moves, so the next save
        // merges nothing back.
        uiBase_ = lists;
      }
      // Generation 0: nothing is held back.
      if (!looking.empty()) askEncryptAsTheyStand(looking, 0);
    });
  });
}

// ---- Token storage ----

std::shared_ptr<GUITokenStorage> NewGUITokenStorage(GUI& gui) { return std::make_shared<GUITokenStorage>(gui); }

base::Status GUITokenStorage::refuseSave(const auth::StoredTokens& tokens, const base::Error& why) {
  // Kept for this session: sign-in goes on, and the file keeps what it holds.
  {
    std::lock_guard l(memoryMu_);
    // LoadTokens returns memory_ before it reads the file, so this process stays signed in; the
    // error still reaches the caller.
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
  // A missing file is written new; any other file must be read and parsed first so its lists can
  // be written back.
  bool fresh = FileMissing(*path);
  std::optional<std::string> read;
  if (!fresh) {
    // A file that cannot be read or parsed is not replaced by one holding
    // only the tokens: its lists would be lost.
    auto text = ReadConfigFile(*path);
    if (!text) return base::Err(text.error());
    read = *text;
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
  // With encrypted content the current key must be found: a new one would be used from then on and
  // would not read the old data.
  auto key = encrypted ? keys.GetKey() : keys.GetOrCreateKey();
  if (!key) {
    auto e = base::Wrapf(key.error(), "failed to get encryption key");
    // Only the encrypted case keeps the tokens in memory; without encryption a key failure is a
    // plain error.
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
  std::string out = EncodeDesktopConfig(doc);
  if (auto st = config::WriteConfigFile(*dir, *path, out); !st) return st;
  // Tells the window about its own write, so that checkConfigFile does not take it for an outside
  // change.
  gui_.configFileWritten(read, out);
  {
    std::lock_guard l(memoryMu_);
    // The file holds the tokens now, so loads read them from there again.
    memory_.reset();
  }
  gui_.logger.Info("Saved auth tokens to disk");
  return {};
}

base::Result<std::optional<auth::StoredTokens>> GUITokenStorage::LoadTokens() {
  {
    std::lock_guard l(memoryMu_);
    // Memory comes first, without the file lock, and holds only tokens that a save failed to
    // write.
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
    // Memory is cleared even when the file cannot be rewritten below.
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
  // Only the auth block goes; the lists are written back as they were read, still encrypted if
  // they were.
  doc->Auth.reset();
  auto dir = getConfigDir();
  if (!dir) return base::Err(dir.error());
  std::string out = EncodeDesktopConfig(*doc);
  if (auto st = config::WriteConfigFile(*dir, *path, out); !st) return st;
  // The text read and the text written, as in SaveTokens, so knownText_ moves only if it matched.
  gui_.configFileWritten(*text, out);
  gui_.logger.Info("Cleared auth tokens from disk");
  return {};
}

}  // namespace orvane::gui

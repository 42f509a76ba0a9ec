// "config.json": where it lives, its JSON form, and the load and save of the
// command line and the scheduler daemon. The desktop store writes the same
// file with its own "auth" object; both encrypt the credential fields under
// the shared key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/config/config_data.h"

namespace orvane::config {

inline constexpr char kConfigFileName[] = "config.json";

// ~/.config/orvane-sync, made (0700) when missing.
base::Result<std::string> GetConfigDir();
// config.json in that folder (the folder is made, not the file).
base::Result<std::string> GetConfigPath();
// Where config.json is, making nothing: for reports that only name it.
base::Result<std::string> LocateConfigPath();
// ~/Library/Logs/orvane-sync, made (0755) when missing.
base::Result<std::string> GetLogsDir();

// A failed DecryptCredentials in words a user can act on: the walk's own
// message, the record and field it stopped at, and what to do. A value that
// has the encrypted form was encrypted under another key than the one from
// key_origin ("the key file PATH"): that key must come back, and marking the
// file plain is never advised for it.
base::Error ExplainDecryptFailure(const base::Error& e, const std::string& key_origin = "");

// The warning for a document marked plain whose credential fields (as
// EncryptedLookingFields names them) look encrypted.
std::string EncryptedValuesInPlainFile(const std::vector<std::string>& fields);

// What a reader of the configuration should be told beside the document
// LoadConfig gave: that no file exists (the path named), that a document
// marked plain holds values that look encrypted, that a file holding plain
// passwords can be read by its group or others.
std::vector<std::string> LoadWarnings(const ConfigData& doc);

// The document with plain credentials. No file is an empty configuration
// (nothing is written); a file marked encrypted needs its key, and loading
// never makes one.
base::Result<ConfigData> LoadConfig();
// Sets doc's Version to 1 and Encrypted to true, then writes an encrypted
// copy (doc keeps its plain values) with WriteConfigFile.
base::Status SaveConfig(ConfigData& doc);

// Writes one file of the configuration folder (config.json, the key file)
// as every writer must: atomically, the file mode 0600 and the folder 0700
// whatever they were before, a link at path replaced where its target lives.
// Temporary files that an interrupted write of the same file left behind are
// removed first; writers of one file serialise on the folder, so none of
// them can be another's write under way.
base::Status WriteConfigFile(const std::string& dir, const std::string& path, std::string_view data);

// The stored bytes: keys "sources", "destinations", "schedules", "version",
// "encrypted", two-space indentation, no line end after the closing brace.
std::string EncodeConfig(const ConfigData& doc);
// Reads a document as stored; keys match without regard to case, unknown
// ones (such as the desktop's "auth") are passed over, null lists are empty.
base::Result<ConfigData> ParseConfig(std::string_view text);

}  // namespace orvane::config

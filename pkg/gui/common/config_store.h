// The window's side of "config.json": the load at start, the save after
// every change of the lists (on a task of its own, from a copy), the "auth"
// object with the stored sign-in tokens, and the token storage of sign-in.
// Every read-modify-write of the file in this process holds configFileMu().
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/config/config_data.h"
#include "pkg/gui/auth/types.h"

namespace orvane::gui {

class GUI;

// The configuration folder and file, as the command line finds them.
base::Result<std::string> getConfigDir();
base::Result<std::string> getConfigPath();
// "logs" in the configuration folder (made 0755); it holds "migrations.log".
base::Result<std::string> getLogsDir();

// The "auth" object; tokens in their stored (encrypted) form.
struct AuthTokenData {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresAt = 0;
  std::string UserID;
  std::string Email;

  bool operator==(const AuthTokenData&) const = default;
};

// The desktop form of the document.
struct DesktopConfig {
  config::ConfigData data;
  std::optional<AuthTokenData> Auth;
};

// Keys "sources", "destinations", "schedules", "auth" (absent when none),
// "version", "encrypted"; empty lists as null; two-space indentation.
std::string EncodeDesktopConfig(const DesktopConfig& doc);
base::Result<DesktopConfig> ParseDesktopConfig(std::string_view text);

// Serialises every access to the file after start within this process.
std::mutex& configFileMu();

class GUITokenStorage final : public auth::TokenStorageInterface {
 public:
  explicit GUITokenStorage(GUI& gui) : gui_(gui) {}
  base::Status SaveTokens(const auth::StoredTokens& tokens) override;
  base::Result<std::optional<auth::StoredTokens>> LoadTokens() override;
  base::Status ClearTokens() override;

 private:
  // Logs the refusal and keeps the tokens in memory for the session.
  base::Status refuseSave(const auth::StoredTokens& tokens, const base::Error& why);

  GUI& gui_;
  std::mutex memoryMu_;
  std::optional<auth::StoredTokens> memory_;  // tokens the file could not take
};

std::shared_ptr<GUITokenStorage> NewGUITokenStorage(GUI& gui);

}  // namespace orvane::gui

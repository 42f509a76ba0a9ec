// Reading the few fields sign-in replies carry. A missing key or null gives
// the zero value and a value of another type fails, as the service's own
// encoders expect. Error texts name positions and types, never the text
// read: replies hold tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace orvane::gui::auth::internal {

// One JSON value from the front of text (what follows it is ignored), which
// must be an object.
base::Result<nlohmann::json> DecodeObject(std::string_view text);

base::Status ReadString(const nlohmann::json& obj, const char* key, std::string& out);
base::Status ReadInt(const nlohmann::json& obj, const char* key, std::int64_t& out);
base::Status ReadBool(const nlohmann::json& obj, const char* key, bool& out);
// The object under key, or nullptr when it is missing or null.
base::Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, const char* key);

}  // namespace orvane::gui::auth::internal

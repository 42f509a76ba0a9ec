// Base64 in the two forms single sign-on needs: the URL-safe alphabet with
// padding (the state) and without it (PKCE values, token payloads).
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace orvane::gui::auth::internal {

std::string Base64URLEncode(std::string_view data, bool padding);
// Strict: the URL-safe alphabet, no padding, no stray bits.
base::Result<std::string> Base64URLDecodeRaw(std::string_view text);

}  // namespace orvane::gui::auth::internal

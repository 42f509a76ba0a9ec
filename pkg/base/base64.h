// Standard Base64 (RFC 4648 alphabet, "=" padding), as keys and encrypted
// values are stored.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace orvane::base {

std::string Base64Encode(std::string_view data);
// Strict: only the alphabet, padding to a multiple of four, nothing after the
// padding and no stray bits in the last character. The error names the first
// offending byte ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/"), as tokens and OAuth
// values use it, with or without padding.
std::string Base64URLEncode(std::string_view data, bool padding);
// Strict, for the unpadded URL-safe form: only the alphabet, no padding, no
// stray bits in the last character.
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace orvane::base

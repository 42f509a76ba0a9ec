// How a secret (a password, a secret key, an API key, a token) is shown
// wherever it would reach a log line, an error text, the terminal or the
// screen: as kMaskedSecret, never as itself.
#pragma once

#include <string>
#include <string_view>

namespace orvane::base {

inline constexpr char kMaskedSecret[] = "********";

// kMaskedSecret for a value that is set, "" for one that is not (a field of a
// record shown with its secrets masked).
std::string MaskedValue(std::string_view value);

// Replaces by kMaskedSecret each occurrence of secret in text that stands
// whole (nothing when secret is empty); library and server messages that may
// quote a password pass through it. Where the secret begins (ends) with a
// letter, a digit, "_" or a byte of a non-ASCII character, the character
// before (after) it must not be one of those: an occurrence inside an
// ordinary word is left alone, as masking each "r" of "Error" for a
// one-letter password would spell the password out. A secret with none of
// those characters (":", "!!") is masked only between white space, quotes and
// the text's ends.
std::string MaskSecret(std::string text, std::string_view secret);

// A connection text with the password of a URL or DSN user part
// ("user:secret@host") and the value of every "password=" setting replaced
// by kMaskedSecret.
std::string MaskConnectionSecrets(std::string_view text);

}  // namespace orvane::base

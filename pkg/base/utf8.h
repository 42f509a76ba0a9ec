// UTF-8 helpers. Text from outside is not trusted to be valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[pos]; *size gets its length in bytes (1 for an
// invalid byte, which decodes as kRuneError).
char32_t DecodeRune(std::string_view s, std::size_t pos, std::size_t* size);
void AppendRune(std::string& out, char32_t r);
bool Valid(std::string_view s);
// Every invalid byte becomes U+FFFD (as JSON encoders do).
std::string ReplaceInvalid(std::string_view s);
std::size_t RuneCount(std::string_view s);
// At most n runes of s, never cutting a rune in half.
std::string_view TruncateRunes(std::string_view s, std::size_t n);

}  // namespace orvane::base::utf8

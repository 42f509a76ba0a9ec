// UTF-8 helpers. Text from outside is not trusted to be valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// White space in the Unicode sense (Latin-1 spaces, U+0085, U+00A0 and the
// separators of category Z); an invalid byte is not space.
bool IsSpace(char32_t r);
// The words of s between runs of white space, as views into s.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace orvane::base::utf8

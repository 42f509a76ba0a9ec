/*
 * Decodes and encodes UTF-8 one rune at a time, and builds validation, replacement, counting,
 * truncation and word splitting on DecodeRune. An invalid byte decodes as kRuneError with size 1,
 * while a correctly encoded U+FFFD is kRuneError with size 3, so callers test both the rune and
 * the size to tell bad input from the replacement character. Every loop advances by the reported
 * size, which is at least 1, so each loop ends.
 */
#include "pkg/base/utf8.h"

namespace orvane::base::utf8 {

// pos must be below s.size(). Lead bytes 0xC0, 0xC1 and 0xF5 and up fall through to the error,
// which rejects overlong two-byte forms and values past the four-byte limit. A sequence cut short
// or with a bad continuation byte also gives the error with size 1, so only the lead byte is
// consumed and the next byte is decoded afresh.
char32_t DecodeRune(std::string_view s, std::size_t pos, std::size_t* size) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t n = s.size() - pos;
  unsigned char c0 = byte(pos);
  *size = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && n >= 2 && cont(pos + 1)) {
    *size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && n >= 3 && cont(pos + 1) && cont(pos + 2)) {
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    // Rejects overlong three-byte forms below U+0800 and encoded UTF-16 surrogates; size stays 1.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    *size = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && n >= 4 && cont(pos + 1) && cont(pos + 2) && cont(pos + 3)) {
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(byte(pos + 1) & 0x3F) << 12) |
                 (char32_t(byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
    *size = 4;
    return r;
  }
  return kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they become U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    // Only an error of size 1 is invalid; an encoded U+FFFD counts as valid text.
    if (DecodeRune(s, i, &n) == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = DecodeRune(s, i, &n);
    // Valid runes are copied byte for byte, and each invalid byte becomes its own U+FFFD, so a
    // three-byte rune cut to two bytes yields two replacements.
    if (r == kRuneError && n == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t n;
    // Each invalid byte counts as one rune.
    DecodeRune(s, i, &n);
    i += n;
  }
  return count;
}

std::string_view TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stops after n runes or at the end of s; for n of 0 the result is empty.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t sz;
    DecodeRune(s, i, &sz);
    i += sz;
  }
  return s.substr(0, i);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = DecodeRune(s, i, &n);
    // An invalid byte counts as part of a word, never as space.
    bool space = !(r == kRuneError && n == 1) && IsSpace(r);
    if (space) {
      // A space closes the word in progress, so runs of spaces produce no empty words.
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that reaches the end of s is closed here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace orvane::base::utf8

/*
 * Encodes bytes in the URL-safe Base64 alphabet, with or without padding, and decodes the unpadded
 * form strictly, failing with the offset of the offending character. Encoding packs each three
 * input bytes into 24 bits and emits four 6-bit symbols, then handles a one- or two-byte
 * remainder. Decoding shifts six bits per character into an accumulator and emits a byte whenever
 * eight or more are held.
 */
#include "pkg/gui/auth/base64.h"

#include <cstdint>

namespace orvane::gui::auth::internal {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its 6-bit index in kAlphabet, or -1 for any other character, '=' included,
// so padded input is rejected.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string Base64URLEncode(std::string_view data, bool padding) {
  std::string out;
  // Four output characters for each started group of three bytes: 4 input bytes reserve (6 / 3) *
  // 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                      static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // A remainder of one byte yields two symbols plus "==", a remainder of two yields three symbols
  // plus "=".
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
    if (padding) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

base::Result<std::string> Base64URLDecodeRaw(std::string_view text) {
  // A length of 4k + 1 leaves one lone 6-bit symbol, too few for a byte, so it fails at the last
  // character.
  if (text.size() % 4 == 1) return base::Err(base::Errorf("illegal base64 data at input byte {}", text.size() - 1));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = Value(text[i]);
    if (v < 0) return base::Err(base::Errorf("illegal base64 data at input byte {}", i));
    // Only the low bits of acc matter: at most 7 bits are pending before a symbol adds 6, so 13 at
    // most.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Example "QQ": both values are 16; after the second, acc = 1040 and bits = 12, so bits
      // becomes 4 and (1040 >> 4) & 0xFF = 0x41 is emitted, leaving four zero bits that pass the
      // check below.
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, as a strict decoder insists.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return base::Err(base::Errorf("illegal base64 data at input byte {}", text.size() - 1));
  return out;
}

}  // namespace orvane::gui::auth::internal

/*
 * Implements standard and URL-safe Base64 encoding and strict decoding. Both encoders share one
 * routine, chosen by alphabet and padding. The decoders look characters up in 256-entry tables
 * built at compile time from the same alphabets, where -1 marks a byte that is not in the
 * alphabet. Standard decoding reads four-character groups and accepts padding only in the last
 * one, while the raw URL decoder feeds six bits at a time into an accumulator. Both refuse a final
 * character with bits set that no output byte holds, and both report the offset of the first byte
 * at fault.
 */
#include "pkg/base/base64.h"

#include <array>
#include <cstdint>

namespace orvane::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every entry starts at -1, then each of the 64 alphabet characters maps to its index; being
// constexpr, the tables exist at compile time.
constexpr std::array<int, 256> DecodeTable(const char* alphabet) {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr auto kDecode = DecodeTable(kAlphabet);
constexpr auto kURLDecode = DecodeTable(kURLAlphabet);

Error Illegal(std::size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

std::string Encode(std::string_view data, const char* alphabet, bool padding) {
  std::string out;
  // Each started 3-byte group becomes 4 characters: for example, 4 bytes need (6/3)*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The bytes are cast to unsigned char first so that values above 0x7f are not sign-extended
    // into the 24-bit group.
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                      static_cast<unsigned char>(data[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // With one byte left the output is two characters and "==", with two bytes it is three
  // characters and "="; for example, "f" (0x66) gives v=0x660000, indices 25 and 32, so "Zg==".
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (padding) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kAlphabet, true); }

std::string Base64URLEncode(std::string_view data, bool padding) { return Encode(data, kURLAlphabet, padding); }

Result<std::string> Base64RawURLDecode(std::string_view text) {
  // A length of 1 mod 4 leaves a lone character of 6 bits, too few for a byte; "Zm9vY" fails at
  // byte 4.
  if (text.size() % 4 == 1) return Err(Illegal(text.size() - 1));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = kURLDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return Err(Illegal(i));
    // A byte is emitted once 8 or more bits are pending; for example, "Zg" gives acc=25<<6|32=1632
    // with 12 bits, emits 1632>>4 = 0x66, and leaves 4 zero bits.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Bits that no byte holds must be zero, so each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Err(Illegal(text.size() - 1));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  while (i < text.size()) {
    int v[4];
    int n = 0;  // data characters in this quantum
    for (; n < 4; ++n) {
      std::size_t at = i + static_cast<std::size_t>(n);
      // The text ends inside a group: "Zg" fails at 2 and "Zm9vY" at 5, the text's length.
      if (at >= text.size()) return Err(Illegal(at == i ? i : text.size()));
      if (text[at] == '=') break;
      v[n] = kDecode[static_cast<unsigned char>(text[at])];
      if (v[n] < 0) return Err(Illegal(at));
    }
    if (n < 4) {
      // Padding: two or three data characters, the rest "=", and the end.
      if (n < 2) return Err(Illegal(i + static_cast<std::size_t>(n)));
      for (int k = n; k < 4; ++k) {
        std::size_t at = i + static_cast<std::size_t>(k);
        // Every position after the data must be "="; for "Zg=", the missing fourth one gives
        // offset min(3, 3) = 3.
        if (at >= text.size() || text[at] != '=') return Err(Illegal(std::min(at, text.size())));
      }
      // Padding is allowed only in the last group, so "Zg==Zg==" fails at 4.
      if (i + 4 != text.size()) return Err(Illegal(i + 4));
      std::uint32_t bits = static_cast<std::uint32_t>(v[0]) << 18 | static_cast<std::uint32_t>(v[1]) << 12;
      if (n == 3) bits |= static_cast<std::uint32_t>(v[2]) << 6;
      // Bits that no byte holds must be zero, so each text has one decoding.
      if ((n == 2 && (bits & 0xffff)) || (n == 3 && (bits & 0xff))) return Err(Illegal(i + static_cast<std::size_t>(n) - 1));
      out += static_cast<char>(bits >> 16);
      if (n == 3) out += static_cast<char>(bits >> 8 & 0xff);
      // Returns at once, since a padded group has just been checked to be the last one.
      return out;
    }
    // A full group gives 24 bits, which become three bytes, high byte first.
    std::uint32_t bits = static_cast<std::uint32_t>(v[0]) << 18 | static_cast<std::uint32_t>(v[1]) << 12 |
                         static_cast<std::uint32_t>(v[2]) << 6 | static_cast<std::uint32_t>(v[3]);
    out += static_cast<char>(bits >> 16);
    out += static_cast<char>(bits >> 8 & 0xff);
    out += static_cast<char>(bits & 0xff);
    i += 4;
  }
  return out;
}

}  // namespace orvane::base

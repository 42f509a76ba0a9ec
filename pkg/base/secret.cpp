#include "pkg/base/secret.h"

#include <algorithm>
#include <cctype>

#include "pkg/base/text.h"

namespace orvane::base {

namespace {

bool IsWordByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_';
}

bool IsDelimiter(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' || c == '"' || c == '`'; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where a password value that starts at `from` ends: a quoted value runs to its
// closing quote (backslash escapes inside), a plain one to a blank or a
// separator.
std::size_t SecretValueEnd(std::string_view text, std::size_t from) {
  if (from < text.size() && (text[from] == '\'' || text[from] == '"')) {
    const char quote = text[from];
    std::size_t i = from + 1;
    while (i < text.size() && text[i] != quote) i += (text[i] == '\\') ? 2 : 1;
    return std::min(text.size(), i + 1);
  }
  std::size_t i = from;
  while (i < text.size() && !IsBlank(text[i]) && text[i] != ';' && text[i] != '&') ++i;
  return i;
}

// Masks the value of every "password=" setting (keyword lists, URL queries).
std::string MaskPasswordSettings(std::string_view text) {
  static constexpr std::string_view kKey = "password";
  const std::string lower = ToLower(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = lower.find(kKey); pos != std::string::npos; pos = lower.find(kKey, pos + 1)) {
    // A whole word only: "nopassword=" is a different setting.
    if (pos > 0 && (std::isalnum(static_cast<unsigned char>(lower[pos - 1])) || lower[pos - 1] == '_')) continue;
    std::size_t i = pos + kKey.size();
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && IsBlank(text[i])) ++i;
    const std::size_t end = SecretValueEnd(text, i);
    if (end == i || i < copied) continue;
    out.append(text.substr(copied, i - copied));
    out.append(kMaskedSecret);
    copied = end;
    pos = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

// Masks the password of a "user:password@" part (URLs and MySQL DSNs). The
// last "@" before the query counts, as a DSN password may hold "@" itself.
std::string MaskUserPassword(std::string_view text) {
  std::size_t start = 0;
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  const std::size_t query = text.find_first_of("?#", start);
  const std::string_view head = text.substr(0, query);
  const std::size_t at = head.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const std::string_view user_part = text.substr(start, at - start);
  const std::size_t colon = user_part.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  // Keyword lists ("host=h user=u ...") have no user part.
  const std::string_view user = user_part.substr(0, colon);
  if (user.find_first_of(" \t=/") != std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out.append(kMaskedSecret);
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string MaskedValue(std::string_view value) { return value.empty() ? std::string() : std::string(kMaskedSecret); }

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  const bool has_word = std::any_of(secret.begin(), secret.end(), IsWordByte);
  // Whether the character next to an occurrence ends it there.
  auto ends = [&](std::string_view s, std::size_t at, char edge) {
    if (at >= s.size()) return true;
    if (!has_word) return IsDelimiter(s[at]);
    return !IsWordByte(edge) || !IsWordByte(s[at]);
  };
  std::string out;
  std::size_t from = 0, pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    std::size_t end = pos + secret.size();
    bool whole = (pos == 0 || ends(text, pos - 1, secret.front())) && ends(text, end, secret.back());
    if (!whole) {
      ++pos;
      continue;
    }
    out.append(text, from, pos - from);
    out.append(kMaskedSecret);
    from = pos = end;
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

std::string MaskConnectionSecrets(std::string_view text) { return MaskPasswordSettings(MaskUserPassword(text)); }

}  // namespace orvane::base

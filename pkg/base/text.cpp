/*
 * ASCII case and white-space helpers, plus split, join and replace, and the escaping that outside
 * text goes through before it reaches a log line, a terminal or a JSON string. Printable,
 * PrintableLines and PrintableError pass through Escape, which returns plain ASCII as it is.
 * Otherwise AppendEscaped walks the text: it handles ASCII bytes directly, decodes the rest as
 * UTF-8 runes, and writes each escaped one in the chosen EscapeForm. XmlEscape and ShellQuote
 * quote byte by byte on their own.
 */
#include "pkg/base/text.h"

#include <cctype>

#include <fmt/format.h>

#include "pkg/base/utf8.h"

namespace orvane::base {

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Passing a negative char to std::tolower is undefined, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The comparison is byte for byte, so texts of different lengths never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  // Only these six ASCII bytes count as space; non-ASCII spaces are kept.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator yields the whole input as one element.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    // Split("a,,b", ",") gives "a", "", "b", and a trailing separator adds a final empty element.
    start = at + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at every position, so s is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start)).append(to);
    // Scanning resumes after the match in s, so ReplaceAll("aaa", "aa", "b") gives "ba".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByte(std::string& out, unsigned char b) {
  out += "\\x";
  // High nibble, then low: 0x1b gives \x1b.
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void AppendCodePoint(std::string& out, char32_t r) {
  out += "\\u";
  // Four hex digits hold code points up to U+FFFF; the callers here pass at most U+2029.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// Most texts are plain ASCII: nothing to look at rune by rune.
bool PlainASCII(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

std::string Escape(std::string_view s, EscapeForm form) {
  // Escape is used only with the line forms, which keep quotes and backslashes, so the shortcut
  // gives what AppendEscaped would.
  if (PlainASCII(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, form);
  return out;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, EscapeForm form) {
  const bool json = form == EscapeForm::kJSONString;
  const bool keep_lines = form == EscapeForm::kLines;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f) {
        if (json && (c == '"' || c == '\\')) out += '\\';
        out += static_cast<char>(c);
      } else if (keep_lines && (c == '\n' || c == '\t' || (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))) {
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (json) {
        AppendCodePoint(out, c);
      } else {
        AppendByte(out, c);
      }
      ++i;
      continue;
    }
    std::size_t n = 1;
    const char32_t r = utf8::DecodeRune(s, i, &n);
    // A rune error that takes one byte stands for a byte that is not UTF-8.
    if (r == utf8::kRuneError && n == 1) {
      if (json) {
        out += "\\ufffd";
      } else {
        AppendByte(out, c);
      }
    } else if (r <= 0x9f || r == 0x2028 || r == 0x2029) {
      // C1 controls (U+0085, a line break, among them) and the line and
      // paragraph separators, which some readers take as line ends.
      if (json) {
        AppendCodePoint(out, r);
      } else {
        // Outside JSON, each byte of the character is escaped on its own: U+0085 becomes \xc2\x85.
        for (std::size_t k = 0; k < n; ++k) AppendByte(out, static_cast<unsigned char>(s[i + k]));
      }
    } else {
      out.append(s.substr(i, n));
    }
    // Moves past the whole decoded sequence.
    i += n;
  }
}

std::string Printable(std::string_view s) { return Escape(s, EscapeForm::kLine); }

std::string PrintableLines(std::string_view s) { return Escape(s, EscapeForm::kLines); }

std::string PrintableError(const Error& e) {
  // An error carrying SeveralLines keeps its line breaks; any other error becomes one line.
  return Escape(e.message(), e.As<SeveralLines>() != nullptr ? EscapeForm::kLines : EscapeForm::kLine);
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Every other byte, non-ASCII included, passes through unchanged.
      default: out += c;
    }
  }
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote and reopens, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace orvane::base

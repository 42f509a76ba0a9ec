/*
 * Writes JSON text by hand. AppendString and AppendFloat encode single values, and Indent
 * re-spaces compact output. Writer appends tokens to one string, with a stack of per-container
 * flags deciding where commas go. The caller must keep the order: a Key before each member value,
 * and each End matching its Begin; the calls do not check it.
 */
#include "pkg/base/json_writer.h"

#include <charconv>
#include <cmath>

#include "pkg/base/utf8.h"

namespace orvane::base::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned c) {
  out.append("\\u00");
  out.push_back(kHex[(c >> 4) & 0xF]);
  out.push_back(kHex[c & 0xF]);
}
}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            AppendU(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n;
    char32_t r = utf8::DecodeRune(s, i, &n);
    if (r == utf8::kRuneError && n == 1) {
      out.append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  AppendString(out, s, escape_html);
  return out;
}

bool AppendFloat(std::string& out, double f, int bits) {
  if (std::isnan(f) || std::isinf(f)) return false;
  double a = std::fabs(f);
  bool exp = false;
  // Exponent form is used below 1e-6 or from 1e21 up, and zero stays fixed. For 32-bit values the
  // magnitude is compared after rounding to float.
  if (a != 0) {
    if (bits == 32) {
      float fa = static_cast<float>(a);
      exp = fa < 1e-6f || fa >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  char buf[64];
  std::to_chars_result r;
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), fmt);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, fmt);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 -> e-7, as the shared format writes it
    std::size_t n = s.size();
    // Example: 1e-7 comes out as "1e-07" and becomes "1e-7". A three-digit exponent, or a positive
    // one such as "1e+21", fails this test and stays as it is.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out.append(s);
  return true;
}

// Drops whitespace outside strings; each comma, and the first token inside a non-empty container,
// starts a new line with the prefix and one indent per depth. With an empty prefix and an indent
// of two spaces, {"a":[]} becomes {, then a line of two spaces and "a": [], then }.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool need_indent = false;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (std::size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      out.push_back(c);
      // An escaped character is copied together with its backslash, so \" does not end the string.
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(src[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The newline after an opening bracket waits for the next token, so an empty container closes
    // without one.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty container stays "{}" / "[]"
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// first_ holds one flag per open container, true until that container's first element is written.
// A value right after a Key takes no comma, because the comma already went before the key.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  BeforeValue();
  AppendString(out_, k, escape_html_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(out_, v, escape_html_);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Float(double v, int bits) {
  BeforeValue();
  if (!AppendFloat(out_, v, bits)) out_.append("null");
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  BeforeValue();
  out_.append(encoded);
  return *this;
}

Writer& Writer::StringList(const std::vector<std::string>& v, bool null_when_empty) {
  // An empty list becomes null when null_when_empty is set, and [] otherwise.
  if (v.empty() && null_when_empty) return Null();
  BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

}  // namespace orvane::base::json

/*
 * Reads S3 XML answers by scanning the text directly, without building a tree. XmlElementText
 * finds the first start tag whose name matches exactly and the next matching close tag after it.
 * It then decodes the text between them through Unescape, which writes numeric character
 * references as UTF-8 with AppendUtf8. XmlDocumentRoot makes a single pass over the text with a
 * stack of open element names, using TagEnd so that a '>' inside a quoted attribute value does not
 * end a tag. XmlEscape forwards to the base text helper.
 */
#include "pkg/platform/s3/xml.h"

#include <cstdlib>
#include <vector>

#include "pkg/base/text.h"

namespace orvane::platform::s3 {

namespace {

// Picks one to four bytes by the code point's range. For example, 0xE9 is below 0x800, so it
// becomes 0xC3 (0xC0|0xE9>>6) and then 0xA9 (0x80|0xE9&0x3F). A value of 0x110000 or more appends
// nothing.
void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the five named entities and decimal or hex references. Any other '&...;' is copied as
// written. An '&' with no ';' after it copies the rest of the input unchanged.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // The entity runs from just after the '&' to the next ';', wherever that is. For example,
    // "&amp b;" gives the entity "amp b", which is unknown, so it is copied unchanged.
    auto semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") {
      out += '&';
    } else if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent == "apos") {
      out += '\'';
    } else if (ent.size() > 1 && ent[0] == '#') {
      std::string num(ent.substr(1));
      // An x or X after '#' selects hex, so "&#x41;" and "&#65;" both give 65. strtoul stops at
      // the first non-digit, so "&#65z;" also gives 65.
      unsigned long cp = num[0] == 'x' || num[0] == 'X' ? std::strtoul(num.c_str() + 1, nullptr, 16)
                                                        : std::strtoul(num.c_str(), nullptr, 10);
      AppendUtf8(out, cp);
    } else {
      out += s.substr(i, semi - i + 1);
    }
    // Resumes at the ';'; the loop's ++i then steps past it.
    i = semi;
  }
  return out;
}

}  // namespace

// Markup inside the element stays as raw text: for the tag "a", "<a><b>x</b></a>" gives
// "<b>x</b>".
std::optional<std::string> XmlElementText(std::string_view doc, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  std::size_t pos = 0;
  while ((pos = doc.find(open, pos)) != std::string_view::npos) {
    std::size_t after = pos + open.size();
    // A name that ends exactly at the end of doc belongs to a cut-off tag, and no later match can
    // exist.
    if (after >= doc.size()) return std::nullopt;
    char c = doc[after];
    // Only a delimiter after the name makes this the element. For the tag "Code", "<CodeX>" is
    // passed over, while "<Code>" and "<Code a='1'>" match.
    if (c != '>' && c != ' ' && c != '/' && c != '\t' && c != '\n' && c != '\r') {
      pos = after;  // a longer name that starts the same
      continue;
    }
    std::size_t gt = doc.find('>', after);
    if (gt == std::string_view::npos) return std::nullopt;
    // A '/' just before the '>' marks a self-closing tag such as <tag/> or <tag a='1'/>, which has
    // empty text. gt is at least `after`, so gt - 1 stays in range.
    if (doc[gt - 1] == '/') return std::string();
    const std::string close = "</" + std::string(tag) + ">";
    std::size_t end = doc.find(close, gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return Unescape(doc.substr(gt + 1, end - gt - 1));
  }
  return std::nullopt;
}

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The '>' that ends the tag opened at `from`, outside quoted attribute values.
std::size_t TagEnd(std::string_view doc, std::size_t from) {
  // Holds the quote character that opened the current attribute value, or 0 outside quotes.
  char quote = 0;
  for (std::size_t i = from; i < doc.size(); ++i) {
    char c = doc[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      return std::string_view::npos;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// A close tag must name the element on top of the stack. The first start tag seen with an empty
// stack becomes the root, and a second such tag fails. Empty or white-space-only input never sets
// root, so the result is nothing.
std::optional<std::string> XmlDocumentRoot(std::string_view doc) {
  std::vector<std::string_view> open;
  std::optional<std::string> root;
  std::size_t i = 0;
  // Moves i past the next `end` string, or returns false when the text stops before reaching it.
  auto skip_to = [&](std::string_view end) {
    std::size_t at = doc.find(end, i);
    if (at == std::string_view::npos) return false;
    i = at + end.size();
    return true;
  };
  while (i < doc.size()) {
    if (doc[i] != '<') {
      // Text belongs inside the root; around it only white space.
      if (open.empty() && !IsXmlSpace(doc[i])) return std::nullopt;
      ++i;
      continue;
    }
    std::string_view rest = doc.substr(i);
    if (rest.starts_with("<?")) {
      if (!skip_to("?>")) return std::nullopt;
    } else if (rest.starts_with("<!--")) {
      if (!skip_to("-->")) return std::nullopt;
    } else if (rest.starts_with("<![CDATA[")) {
      // CDATA is allowed only inside an element. Its content is skipped whole, so a "</R>" inside
      // it is not read as a close tag.
      if (open.empty() || !skip_to("]]>")) return std::nullopt;
    } else if (rest.starts_with("<!")) {
      // A document type before the root (without an internal subset).
      if (root || !open.empty()) return std::nullopt;
      // The scan starts after "<!" through TagEnd, so quoted parts of the declaration may contain
      // '>'. A '[' anywhere in the declaration means an internal subset, which is refused.
      std::size_t end = TagEnd(doc, i + 2);
      if (end == std::string_view::npos || doc.substr(i, end - i).find('[') != std::string_view::npos)
        return std::nullopt;
      i = end + 1;
    } else if (rest.starts_with("</")) {
      std::size_t end = doc.find('>', i);
      if (end == std::string_view::npos || open.empty()) return std::nullopt;
      // Trailing white space is trimmed, so "</y >" still closes "y".
      std::string_view name = doc.substr(i + 2, end - i - 2);
      while (!name.empty() && IsXmlSpace(name.back())) name.remove_suffix(1);
      if (name != open.back()) return std::nullopt;
      open.pop_back();
      i = end + 1;
    } else {
      std::size_t end = TagEnd(doc, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view tag = doc.substr(i + 1, end - i - 1);
      // A start tag ending in '/' both opens and closes its element, so nothing is pushed, but it
      // can still be the root, as in "<R/>".
      const bool empty_element = !tag.empty() && tag.back() == '/';
      std::size_t name_len = 0;
      while (name_len < tag.size() && !IsXmlSpace(tag[name_len]) && tag[name_len] != '/') ++name_len;
      if (name_len == 0) return std::nullopt;
      if (open.empty()) {
        if (root) return std::nullopt;  // a second root
        root = std::string(tag.substr(0, name_len));
      }
      if (!empty_element) open.push_back(tag.substr(0, name_len));
      i = end + 1;
    }
  }
  // An element still open at the end means the answer was cut off.
  if (!open.empty()) return std::nullopt;
  return root;
}

std::string XmlEscape(std::string_view s) { return base::XmlEscape(s); }

}  // namespace orvane::platform::s3

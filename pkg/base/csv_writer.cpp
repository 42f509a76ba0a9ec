#include "pkg/base/csv_writer.h"

#include <charconv>

#include "pkg/base/utf8.h"

namespace orvane::base::csv {

namespace {

// White space as Unicode defines it (the Latin-1 blanks and the White_Space
// property beyond them).
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // The leading blank first: a padded field is decided without a scan.
  std::size_t n = 0;
  if (IsSpace(utf8::DecodeRune(field, 0, &n))) return true;
  if (field == "\\.") return true;
  // A plain loop: find_first_of searches the set once per character.
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

void Writer::Field(std::string_view field) {
  if (!first_) out_.push_back(',');
  first_ = false;
  if (!FieldNeedsQuotes(field)) {
    out_.append(field);
    return;
  }
  out_.push_back('"');
  std::size_t start = 0;
  for (std::size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', start)) {
    out_.append(field.substr(start, q + 1 - start));
    out_.push_back('"');
    start = q + 1;
  }
  out_.append(field.substr(start));
  out_.push_back('"');
}

namespace {

// Written in place at the end of the text: the commonest fields take no
// copy of their own.
template <class N>
void AppendDigits(std::string& out, bool& first, N n) {
  const std::size_t at = out.size();
  const bool comma = !first;
  first = false;
  out.resize_and_overwrite(at + 21, [&](char* p, std::size_t) {
    char* q = p + at;
    if (comma) *q++ = ',';
    return static_cast<std::size_t>(std::to_chars(q, p + at + 21, n).ptr - p);
  });
}

}  // namespace

void Writer::Int(std::int64_t n) { AppendDigits(out_, first_, n); }
void Writer::Uint(std::uint64_t n) { AppendDigits(out_, first_, n); }

void Writer::EndRecord() {
  out_.push_back('\n');
  first_ = true;
}

void Writer::Record(std::span<const std::string> fields) {
  for (const auto& f : fields) Field(f);
  EndRecord();
}

}  // namespace orvane::base::csv

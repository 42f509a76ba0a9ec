// JSON output whose bytes match what the files and peers we share data with
// expect (the common Go encoder's rules): HTML characters and U+2028/U+2029
// escaped, invalid UTF-8 replaced, shortest floats with an exponent only far
// from 1, and an indenter that keeps empty arrays and objects on one line.
// Reading JSON is nlohmann's job; writing it where bytes matter is ours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::base::json {

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
std::string Quote(std::string_view s, bool escape_html = true);
// Appends f as a JSON number (bits 32 or 64); false (nothing appended) for
// NaN and the infinities, which JSON cannot hold.
bool AppendFloat(std::string& out, double f, int bits = 64);
// Re-indents compact JSON: each element on its own line, prefix then
// `indent` repeated per level, "[]" and "{}" kept together, ": " after keys.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

// Builds compact JSON; separators are placed automatically.
class Writer {
 public:
  explicit Writer(bool escape_html = true) : escape_html_(escape_html) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view v);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  // NaN and infinities are written as null here; callers that must refuse
  // them check first.
  Writer& Float(double v, int bits = 64);
  Writer& Bool(bool v);
  Writer& Null();
  // Already encoded JSON, inserted as one value.
  Writer& Raw(std::string_view encoded);
  // A list of strings; written as null when `null_when_empty` and empty.
  Writer& StringList(const std::vector<std::string>& v, bool null_when_empty);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  bool escape_html_;
};

}  // namespace orvane::base::json

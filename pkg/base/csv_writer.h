// Comma-separated records in the common form: fields separated by ",", each
// record ended by a single line feed. A field is quoted when it holds a
// comma, a double quote, a carriage return or a line feed, when it begins
// with white space, or when it is exactly a backslash and a full stop; inside
// the quotes a double quote is doubled and line breaks are kept as they are.
// An empty field is never quoted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::base::csv {

bool FieldNeedsQuotes(std::string_view field);

// Appends records to a string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // A field of the current record.
  void Field(std::string_view field);
  // A field of an integer's digits, which never need quotes.
  void Int(std::int64_t n);
  void Uint(std::uint64_t n);
  // Ends the current record (a record with no fields is an empty line).
  void EndRecord();
  void Record(std::span<const std::string> fields);

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace orvane::base::csv

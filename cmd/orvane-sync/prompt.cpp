/*
 * Prints the question and flushes it so it shows before input is read, then returns only the first
 * blank-delimited word of one input line.
 */
#include "cmd/orvane-sync/prompt.h"

#include <fmt/format.h>

namespace orvane::cli {

std::string Ask(const std::string& question, std::FILE* in) {
  fmt::print("{}", question);
  std::fflush(stdout);
  std::string line;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) line.push_back(static_cast<char>(c));
  size_t b = line.find_first_not_of(" \t\r\v\f");
  if (b == std::string::npos) return "";
  size_t e = line.find_first_of(" \t\r\v\f", b);
  // For "  yes please", b is 2 and e is 5, so "yes" is returned; e is npos when the word runs to
  // the line's end.
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace orvane::cli

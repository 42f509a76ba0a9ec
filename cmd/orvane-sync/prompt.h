// Yes-or-no prompts: the question is printed without a line break and the
// first word of the next input line is the answer.
#pragma once

#include <cstdio>
#include <string>

namespace orvane::cli {

// Prints question on stdout, then reads one line from in and returns its
// first word ("" for an empty line or the end of input).
std::string Ask(const std::string& question, std::FILE* in = stdin);

}  // namespace orvane::cli

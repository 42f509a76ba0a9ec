// The flag words that CLI11 reads otherwise than users of such command lines
// expect, rewritten before it parses them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orvane-sync/command.h"
#include "cmd/orvane-sync/command_node.h"
#include "pkg/base/error.h"

namespace orvane::cli {

// Stands for the empty value of "--name=" while CLI11 parses (CLI11 would take
// the next word instead); turned back into "" before a handler sees it.
inline constexpr std::string_view kEmptyValue = "\x01orvane-empty-value\x01";

// "-n, --lines" as error texts name a flag.
std::string FlagDisplay(const Flag& f);

// A flag word that has no meaning, and the command whose flags it was read
// against (its usage follows the report).
struct ArgumentFault {
  const Node* node = nullptr;
  base::Error error;
};

// "--name=" and "-n=" give the empty value (CLI11 would take the next word),
// "-s=a" gives "a" (CLI11: "=a"); each becomes "--name=value". The command
// whose flags apply is followed through the subcommand words from root,
// skipping the words that are flags' values. Every other word is kept.
std::expected<std::vector<std::string>, ArgumentFault> RewriteFlagWords(const Node& root,
                                                                        const std::vector<std::string>& args);

}  // namespace orvane::cli

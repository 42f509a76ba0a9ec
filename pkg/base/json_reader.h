// Reading JSON that comes from outside (the configuration file, servers'
// answers, stored records). nlohmann builds the values; before it does, one
// pass over the text refuses a document nested deeper than any real one, so
// that no document can exhaust the stack of the parse or of the copies,
// comparisons and destructions that follow it.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace orvane::base::json {

// Arrays and objects inside one another. Our own files and every answer we
// read stay below ten; a hundred and twenty-eight is what other strict
// readers allow, and far from what a thread's stack can take.
inline constexpr std::size_t kMaxDepth = 128;

// The detail of a parse error: the byte offset at which reading stopped, as
// nlohmann counts it (past the end for a document cut short), and whether it
// was the nesting limit.
struct ParseFailure {
  std::size_t byte = 0;
  bool too_deep = false;
};

struct ParseOptions {
  std::size_t max_depth = kMaxDepth;
  // Off: only the first value is read and whatever follows it is left, as a
  // stream reader does.
  bool whole_text = true;
};

// The errors read as nlohmann's ("[json.exception.parse_error.101] parse
// error at line 1, column 2: ..."), or "JSON nested deeper than 128 levels
// (at byte N)"; each carries a ParseFailure.
Result<nlohmann::json> Parse(std::string_view text, ParseOptions options = {});
// The same, keeping the keys of objects in document order.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, ParseOptions options = {});
// For readers that only need to know that a reply is unusable: the value, or
// a discarded one (is_discarded()) as nlohmann gives without exceptions.
nlohmann::json ParseOrDiscarded(std::string_view text);

}  // namespace orvane::base::json

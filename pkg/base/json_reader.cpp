#include "pkg/base/json_reader.h"

#include <sstream>
#include <string>

namespace orvane::base::json {

namespace {

constexpr std::size_t kNowhere = std::string_view::npos;

// The offset of the first bracket that opens more than max_depth containers,
// or kNowhere. Brackets inside strings do not count. With first_only, the
// scan ends with the first complete value, as a stream reader's does.
std::size_t TooDeepAt(std::string_view s, std::size_t max_depth, bool first_only) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (first_only && depth == 0) return kNowhere;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0 && --depth == 0 && first_only) return kNowhere;
        break;
      default:
        break;
    }
  }
  return kNowhere;
}

template <class J>
Result<J> ParseAs(std::string_view text, const ParseOptions& options) {
  if (std::size_t at = TooDeepAt(text, options.max_depth, !options.whole_text); at != kNowhere) {
    return Err(Errorf("JSON nested deeper than {} levels (at byte {})", options.max_depth, at + 1)
                   .WithDetail(ParseFailure{at + 1, true}));
  }
  try {
    if (options.whole_text) return J::parse(text);
    // Stream extraction reads one value and leaves the rest.
    std::istringstream in{std::string(text)};
    J v;
    in >> v;
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return Err(Error(e.what()).WithDetail(ParseFailure{e.byte, false}));
  } catch (const nlohmann::json::exception& e) {
    return Err(Error(e.what()).WithDetail(ParseFailure{}));
  }
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text, ParseOptions options) {
  return ParseAs<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, ParseOptions options) {
  return ParseAs<nlohmann::ordered_json>(text, options);
}

nlohmann::json ParseOrDiscarded(std::string_view text) {
  auto j = Parse(text);
  return j ? std::move(*j) : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace orvane::base::json

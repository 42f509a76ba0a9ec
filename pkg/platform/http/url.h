// URL parsing and escaping, as the peers we talk to expect them. The parts
// are taken as written, not through libcurl's URL API, which by default
// drops "." and ".." segments from a path (an object key may hold them),
// refuses spaces and control bytes and gives "/" for no path.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace orvane::platform::http {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, still escaped
  std::string host;      // without brackets for IPv6
  std::string port;      // "" when not given
  std::string path;      // as written, still escaped ("" or starting with "/")
  std::string raw_query; // after "?", without it
  std::string fragment;

  // host, or host:port when a port is given (IPv6 hosts in brackets)
  std::string HostPort() const;
  // The port, or the scheme's default (80, 443).
  int EffectivePort() const;
  // scheme://host[:port]path[?query] without userinfo and fragment.
  std::string String() const;
};

base::Result<Url> ParseUrl(std::string_view text);

// Percent-encodes everything except the unreserved characters A-Z a-z 0-9 - _ . ~
std::string PercentEncode(std::string_view s);
// As PercentEncode, also keeping "/" (an object key or a path).
std::string PathEncode(std::string_view s);
// One path segment: "/" is encoded too.
inline std::string PathSegmentEscape(std::string_view s) { return PercentEncode(s); }
// Form/query value: space becomes "+".
std::string QueryEscape(std::string_view s);
// Decodes %XX (and "+" as space when `plus_is_space`); fails on a bad escape.
base::Result<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);
// As PercentDecode, except that a "%" without two hex digits after it stays
// as written: for connection texts, which are read that leniently.
std::string PercentDecodeLenient(std::string_view s, bool plus_is_space = false);
// key=value pairs joined with "&", in the given order, each side QueryEscape'd.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);
// Parses "a=1&b=2"; later duplicates are kept in order.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view q);

// 127.0.0.0/8, ::1 or "localhost".
bool IsLoopbackHost(std::string_view host);

// The URL text with any userinfo removed, for error messages.
std::string RedactUrl(std::string_view text);

}  // namespace orvane::platform::http

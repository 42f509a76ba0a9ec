/*
 * Text handling for URLs. Three percent-encoders share Encode and differ only in whether '/' is
 * kept and a space becomes '+'. Strict and lenient decoders share Decode, and the query helpers
 * are built on these. ParseUrl splits a URL into scheme, userinfo, host, port, path, query and
 * fragment, and the Url methods rebuild parts of it. Error text from ParseUrl passes through
 * RedactUrl, so userinfo never appears in it.
 */
#include "pkg/platform/http/url.h"

#include <arpa/inet.h>

#include <cctype>
#include <optional>

#include "pkg/base/text.h"

namespace orvane::platform::http {

namespace {
// Upper-case digits, indexed by a nibble: byte 0x2F becomes "%2F".
constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Space gives "%20" from PercentEncode but "+" from QueryEscape; "a/b" keeps its slash only
// through PathEncode.
std::string Encode(std::string_view s, bool keep_slash, bool plus_for_space) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else if (plus_for_space && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentEncode(std::string_view s) { return Encode(s, false, false); }
std::string PathEncode(std::string_view s) { return Encode(s, true, false); }
std::string QueryEscape(std::string_view s) { return Encode(s, false, true); }

namespace {

// The one decoder: a bad escape is kept as written when keep_bad, else it
// ends the decoding and its position is returned.
std::optional<std::size_t> Decode(std::string_view s, bool plus_is_space, bool keep_bad, std::string& out) {
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits are bounds-checked, so a '%' in the last two positions counts as a bad escape,
      // not a read past the end.
      int hi = i + 1 < s.size() ? HexVal(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexVal(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // For "a%zz" the strict path stops here and returns 1; the lenient path keeps the '%' and
        // copies "zz" as plain text.
        if (!keep_bad) return i;
        out.push_back(c);
        continue;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skipping the two digits means a decoded '%' (from "%25") is never decoded a second time.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  if (auto bad = Decode(s, plus_is_space, false, out)) {
    // substr clips at the end, so a trailing "%4" is shown as "%4".
    return base::Err(base::Errorf("invalid URL escape \"{}\"", s.substr(*bad, 3)));
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view s, bool plus_is_space) {
  std::string out;
  (void)Decode(s, plus_is_space, true, out);
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    // Pairs are written in the given order with no sorting; an empty vector gives "".
    out.append(QueryEscape(k)).push_back('=');
    out.append(QueryEscape(v));
  }
  return out;
}

base::Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  if (q.empty()) return out;
  for (const auto& part : base::Split(q, "&")) {
    // "a=1&&b=2" skips the empty part between the ampersands.
    if (part.empty()) continue;
    auto eq = part.find('=');
    // With no '=' the whole part is the key (substr to npos) and the value is "", so "flag" gives
    // {"flag", ""}.
    auto k = PercentDecode(std::string_view(part).substr(0, eq), true);
    if (!k) return base::Err(k.error());
    auto v = PercentDecode(eq == std::string::npos ? "" : std::string_view(part).substr(eq + 1), true);
    if (!v) return base::Err(v.error());
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

base::Result<Url> ParseUrl(std::string_view text) {
  Url u;
  auto bad = [&](std::string_view why) {
    return base::Err(base::Errorf("parse \"{}\": {}", RedactUrl(text), why));
  };
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return bad("missing scheme");
  u.scheme = base::ToLower(text.substr(0, colon));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return bad("invalid scheme");
  }
  std::string_view rest = text.substr(colon + 3);
  // The fragment is cut first, so a '?' after '#' stays in the fragment and does not start the
  // query.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // The last '@' ends the userinfo, so "a@b@host" gives userinfo "a@b" and host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    // Brackets are dropped from the stored host; HostPort puts them back when the host contains
    // ':'.
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port");
      u.port = std::string(after.substr(1));
    }
  } else {
    // Without brackets the last ':' separates the port, so "h:8080" gives host "h" and port
    // "8080".
    auto c = authority.rfind(':');
    if (c != std::string_view::npos) {
      u.host = std::string(authority.substr(0, c));
      u.port = std::string(authority.substr(c + 1));
    } else {
      u.host = std::string(authority);
    }
  }
  for (char c : u.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return bad(fmt::format("invalid port \":{}\" after host", u.port));
  }
  // The length check runs first, so std::stoi only sees at most five digits and cannot overflow an
  // int.
  if (!u.port.empty() && (u.port.size() > 5 || std::stoi(u.port) > 65535)) return bad("invalid port");
  if (u.host.empty()) return bad("missing host");
  return u;
}

std::string Url::HostPort() const {
  // A host containing ':' can only be an IPv6 literal here, so it is wrapped as "[::1]" before any
  // port is added.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

int Url::EffectivePort() const {
  if (!port.empty()) return std::stoi(port);
  // Used only when the URL gave no port: 443 for https, 80 for every other scheme.
  return scheme == "https" ? 443 : 80;
}

std::string Url::String() const {
  // Userinfo and fragment are left out of the rebuilt string.
  std::string out = scheme + "://" + HostPort() + path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  std::string h(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::string RedactUrl(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  auto auth_start = scheme_end + 3;
  // The authority ends at the first '/', '?' or '#', so an '@' in the path or query is never
  // mistaken for userinfo.
  auto auth_end = text.find_first_of("/?#", auth_start);
  std::string_view authority = text.substr(auth_start, auth_end == std::string_view::npos ? std::string_view::npos : auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, auth_start));
  out.append(authority.substr(at + 1));
  if (auth_end != std::string_view::npos) out.append(text.substr(auth_end));
  return out;
}

}  // namespace orvane::platform::http

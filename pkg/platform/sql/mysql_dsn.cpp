/*
 * Turns a MySQL connection text into a MySQLConfig. ParseMySQLDSN starts from a default-built
 * config and hands it to ParseDSNInto, which works in three stages: the credentials and network
 * address before the last slash, then the database name, then the query parameters one at a time.
 * After the parameters it settles charset against collation and builds the authentication plugin
 * list. Any error message goes through MaskSecret along with whatever password was read by then.
 */
#include "pkg/platform/sql/mysql_dsn.h"

#include <algorithm>

#include "pkg/base/text.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/sql/driver.h"
#include "pkg/platform/sql/number.h"

namespace orvane::platform::sql {

namespace {

using internal::ParseNum;

// Values are query-escaped ("+" a space); a "%" without two hex digits after
// it stays as written.
std::string QueryUnescape(std::string_view s) { return http::PercentDecodeLenient(s, true); }

// Reads leading decimal digits followed by a unit, so "1500ms" becomes 2s through the ceiling. A
// bare "90" fails on the empty unit, and "1.5s" fails because its unit reads as ".5s".
base::Result<std::chrono::seconds> ParseTimeout(std::string_view v) {
  std::size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  long long n = 0;
  if (digits == 0 || !ParseNum(v.substr(0, digits), n)) return base::Err(base::Errorf("invalid timeout: {}", v));
  std::string_view unit = v.substr(digits);
  if (unit == "ms") return std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(n));
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::seconds(n * 60);
  if (unit == "h") return std::chrono::seconds(n * 3600);
  return base::Err(base::Errorf("invalid timeout: {}", v));
}

// The boolean spellings connection texts of this form accept.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Allows only lowercase ASCII letters, digits and underscore, so "UTF8MB4" or an empty name is
// rejected.
bool IsName(std::string_view v) {
  return !v.empty() && v.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
}

// Plugins that never see the password itself, beside the two that the
// connection text can allow or forbid.
constexpr const char* kOtherAuthPlugins = "client_ed25519,caching_sha2_password,sha256_password,auth_gssapi_client";

// Fills cfg in place, so the fields read before an error, the password included, are already set
// when it returns one.
base::Status ParseDSNInto(std::string_view dsn, MySQLConfig& cfg) {
  // Splitting at the last slash keeps a '/' in the password or socket path on the left side. That
  // is also why a parameter value containing '/' has to be escaped as %2F.
  std::size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return base::Err("invalid DSN: missing the slash separating the database name");
  }
  std::string_view left = dsn.substr(0, slash);
  // The last '@' is the split point, so "u:p@ss@tcp(h)/db" yields user "u" and password "p@ss".
  // Because the first colon is taken, a password may contain ':' but a user may not.
  std::size_t at = left.rfind('@');
  std::string_view netaddr = left;
  if (at != std::string_view::npos) {
    std::string_view userinfo = left.substr(0, at);
    std::size_t colon = userinfo.find(':');
    cfg.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(userinfo.substr(colon + 1));
    netaddr = left.substr(at + 1);
  }
  std::string_view net = netaddr;
  std::string_view addr;
  // The address runs from the first '(' to the closing ')' at the end, so "tcp(db:3307)" yields
  // net "tcp" and addr "db:3307".
  if (std::size_t paren = netaddr.find('('); paren != std::string_view::npos) {
    if (!netaddr.ends_with(")")) return base::Err("invalid DSN: network address not terminated (missing closing brace)");
    net = netaddr.substr(0, paren);
    addr = netaddr.substr(paren + 1, netaddr.size() - paren - 2);
  }
  if (net.empty() || net == "tcp") {
    if (!addr.empty()) {
      std::string_view host = addr;
      std::string_view port;
      // A bracketed host like "[::1]:3307" yields host "::1" and port 3307. "[::1]" alone keeps
      // port 3306.
      if (addr.front() == '[') {
        std::size_t close = addr.find(']');
        if (close == std::string_view::npos) return base::Err("invalid DSN: bad IPv6 address");
        host = addr.substr(1, close - 1);
        if (close + 1 < addr.size()) {
          if (addr[close + 1] != ':') return base::Err("invalid DSN: bad address");
          port = addr.substr(close + 2);
        }
      } else if (std::size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
      }
      if (!host.empty()) cfg.host = std::string(host);
      // The port must be numeric and within 1..65535. "0" and "70000" are both refused.
      if (!port.empty()) {
        int p = 0;
        if (!ParseNum(port, p) || p <= 0 || p > 65535) return base::Err(base::Errorf("invalid DSN: bad port {}", port));
        cfg.port = p;
      }
    }
  } else if (net == "unix") {
    if (addr.empty()) return base::Err("invalid DSN: unix needs a socket path");
    cfg.unix_socket = std::string(addr);
  } else {
    return base::Err(base::Errorf("invalid DSN: unsupported network {}", net));
  }
  std::string_view rest = dsn.substr(slash + 1);
  std::size_t q = rest.find('?');
  // The name runs up to the first '?' and is unescaped. If there is no '?', the function returns
  // here and every parameter keeps its default.
  cfg.database = QueryUnescape(rest.substr(0, q));
  if (q == std::string_view::npos) return {};
  bool charset_given = false;
  // These stay nullopt unless named, so the step after the loop can tell an omitted flag from one
  // set to false.
  std::optional<bool> native_passwords, cleartext_passwords;
  // Empty pieces from "&&" are skipped. Keys are not unescaped. A key without '=' gets an empty
  // value, which every boolean parse rejects. A repeated key generally lets the later value win.
  for (const std::string& param : base::Split(rest.substr(q + 1), "&")) {
    if (param.empty()) continue;
    std::size_t eq = param.find('=');
    std::string key = param.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : QueryUnescape(std::string_view(param).substr(eq + 1));
    auto boolean = [&]() -> base::Result<bool> {
      auto b = ParseBool(value);
      if (!b) return base::Err(base::Errorf("invalid value for {}: {}", key, value));
      return *b;
    };
    if (key == "parseTime") {
      auto b = boolean();
      if (!b) return base::Err(b.error());
      cfg.parse_time = *b;
    } else if (key == "readTimeout" || key == "writeTimeout") {
      auto t = ParseTimeout(value);
      if (!t) return base::Err(base::Errorf("invalid value for {}: {}", key, value));
      (key == "readTimeout" ? cfg.read_timeout : cfg.write_timeout) = *t;
    } else if (key == "collation") {
      // The collation must contain an underscore, because the charset is taken later from the part
      // before the first one.
      if (!IsName(value) || value.find('_') == std::string::npos) {
        return base::Err(base::Errorf("invalid value for collation: {}", value));
      }
      cfg.collation = value;
    } else if (key == "maxAllowedPacket") {
      unsigned long n = 0;
      if (value.empty() || !ParseNum(value, n)) return base::Err(base::Errorf("invalid value for maxAllowedPacket: {}", value));
      cfg.max_allowed_packet = n;  // 0: the default
    } else if (key == "allowNativePasswords" || key == "allowCleartextPasswords") {
      auto b = boolean();
      if (!b) return base::Err(b.error());
      (key == "allowNativePasswords" ? native_passwords : cleartext_passwords) = *b;
    } else if (key == "columnsWithAlias") {
      auto b = boolean();
      if (!b) return base::Err(b.error());
      cfg.columns_with_alias = *b;
    } else if (key == "interpolateParams" || key == "multiStatements" || key == "rejectReadOnly" ||
               key == "clientFoundRows") {
      // An export sends single statements with their values apart, reads
      // without writing and never fails over, so these change nothing.
      auto b = boolean();
      if (!b) return base::Err(b.error());
    } else if (key == "loc") {
      // The zone is cleared first so that the last loc wins. An empty value or "UTC" leaves
      // neither a zone nor local time set.
      cfg.zone.reset();
      cfg.local_time = value == "Local";
      if (value != "Local" && value != "UTC" && !value.empty()) {
        auto zone = TimeZone::Load(value);
        if (!zone) return base::Err(base::Errorf("invalid value for loc: {}", zone.error().message()));
        cfg.zone = *zone;
      }
    } else if (key == "timeout") {
      auto t = ParseTimeout(value);
      if (!t) return base::Err(t.error());
      cfg.connect_timeout = *t;
    } else if (key == "tls") {
      std::string lower = base::ToLower(value);
      // Boolean spellings are checked on the raw value, while the names are compared in lowercase,
      // so "Skip-Verify" is stored as "skip-verify".
      if (auto b = ParseBool(value)) {
        cfg.tls = *b ? "true" : "false";
      } else if (lower == "skip-verify" || lower == "preferred") {
        cfg.tls = lower;
      } else {
        // Any other value names a TLS configuration that a program of this
        // form registers in code; this one registers none.
        return base::Err(base::Errorf(
            "invalid value for tls: no TLS configuration named {} exists (use true, false, skip-verify or preferred)",
            value));
      }
    } else if (key == "charset") {
      auto names = base::Split(value, ",");
      if (!std::all_of(names.begin(), names.end(), [](const std::string& n) { return IsName(n); })) {
        return base::Err(base::Errorf("invalid value for charset: {}", value));
      }
      cfg.charset = value;
      charset_given = true;
    } else {
      return base::Err(base::Errorf("unsupported connection parameter {}", key));
    }
  }
  // This runs after the loop, so charset overrides collation whatever their order. For example,
  // "collation=latin1_swedish_ci" on its own sets charset "latin1".
  if (charset_given) {
    // charset wins over collation: the server's default collation of it.
    cfg.collation.clear();
  } else if (!cfg.collation.empty()) {
    cfg.charset = cfg.collation.substr(0, cfg.collation.find('_'));
  }
  // An unnamed flag defaults to native allowed and cleartext refused.
  // "allowCleartextPasswords=true" adds both plugins, and "allowNativePasswords=false" leaves only
  // the four others.
  if (native_passwords || cleartext_passwords) {
    std::string plugins = kOtherAuthPlugins;
    if (native_passwords.value_or(true)) plugins += ",mysql_native_password";
    if (cleartext_passwords.value_or(false)) plugins += ",mysql_clear_password";
    cfg.auth_plugins = plugins;
  }
  return {};
}

}  // namespace

// Each call parses into a fresh config, so defaults come from MySQLConfig's member initialisers.
base::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  // A value may echo part of the password when the text is malformed.
  if (auto st = ParseDSNInto(dsn, cfg); !st) return base::Err(MaskSecret(st.error().message(), cfg.password));
  return cfg;
}

}  // namespace orvane::platform::sql

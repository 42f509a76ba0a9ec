/*
 * Builds the SQL text, connection strings and paths that the Parquet export passes to the engine
 * and its source databases. A postgres URL is split once by ParsePostgres and then either
 * rewritten as libpq key/value text or mined for its password. KeyValue and Literal decide how
 * values are quoted, and MaskSecret masks a secret in exactly those quoted forms so that it is
 * hidden wherever it was spliced. Other helpers build S3 secrets, S3 object URLs, COPY statements,
 * local file names and a private spill directory, and map declared MySQL or SQLite column types to
 * engine column types.
 */
#include "pkg/sources/parquet/parquet_sql.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/base/secret.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/sql/driver.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/platform/sql/table_export.h"

namespace orvane::sources::parquet {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7f from reaching toupper as negative values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Treats every byte below 0x20, and DEL, as a control character; bytes above 0x7f pass.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A key/value connection value, quoted when libpq would otherwise split or
// unescape it.
std::string KeyValue(std::string_view v) {
  // For example, "a b" becomes 'a b', "it's" becomes 'it\'s', and the empty value becomes ''.
  bool quote = v.empty() || v.find_first_of(" '\\") != std::string_view::npos;
  if (!quote) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Each sslmode entry keeps its whole "sslmode=..." item, and ConvertPostgresConnString cuts the
// prefix off later.
struct PostgresParts {
  std::string user, password, host, port, dbname;
  std::vector<std::string> sslmode;
};

base::Result<PostgresParts> ParsePostgres(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("postgres://")) {
    rest = url.substr(11);
  } else if (url.starts_with("postgresql://")) {
    rest = url.substr(13);
  } else {
    return base::Err("invalid postgres connection string");
  }
  std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return base::Err("invalid connection string format: no @ found");
  std::string_view userinfo = rest.substr(0, at);
  std::string_view after = rest.substr(at + 1);
  PostgresParts p;
  std::string_view user = userinfo, password;
  // Only the first colon splits the user from the password, so the password may itself contain
  // ':'.
  if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
    user = userinfo.substr(0, colon);
    password = userinfo.substr(colon + 1);
  }
  std::size_t slash = after.find('/');
  if (slash == std::string_view::npos) return base::Err("invalid connection string format");
  std::string_view hostport = after.substr(0, slash);
  std::string_view dbpart = after.substr(slash + 1);
  // Only the text after the last colon becomes the port, so "h:6543" gives host "h" and port
  // "6543"; with no colon the port is "5432".
  if (std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    p.host = hostport.substr(0, colon);
    p.port = hostport.substr(colon + 1);
  } else {
    p.host = hostport;
    p.port = "5432";
  }
  std::string_view dbname = dbpart, query;
  if (std::size_t q = dbpart.find('?'); q != std::string_view::npos) {
    dbname = dbpart.substr(0, q);
    query = dbpart.substr(q + 1);
  }
  // Every other query parameter is dropped, and each sslmode item is kept in order, duplicates
  // included.
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (item.starts_with("sslmode=")) p.sslmode.emplace_back(item);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Only the user, password and database name are percent-decoded; the host and port stay as
  // written. A failed decode returns its own error.
  auto u = platform::http::PercentDecode(user);
  if (!u) return base::Err(u.error());
  auto pw = platform::http::PercentDecode(password);
  if (!pw) return base::Err(pw.error());
  auto db = platform::http::PercentDecode(dbname);
  if (!db) return base::Err(db.error());
  p.user = std::move(*u);
  p.password = std::move(*pw);
  p.dbname = std::move(*db);
  return p;
}

}  // namespace

base::Result<std::string> QuoteIdent(std::string_view driver, std::string_view name) {
  return platform::sql::QuoteIdentifier(driver, name);
}

base::Result<std::string> QuoteTable(std::string_view driver, std::string_view table) {
  return platform::sql::QuoteTableName(driver, table);
}

// Quotes the name the way the engine expects it and places it under the source_db prefix.
base::Result<std::string> AttachedTable(std::string_view table) {
  auto q = QuoteTable("duckdb", table);
  if (!q) return q;
  return "source_db." + *q;
}

std::string Literal(std::string_view text) { return platform::sql::QuoteLiteral(text); }

std::string PostgresSessionOptions() { return "options='" + platform::sql::PostgresExportOptions() + "'"; }

base::Result<std::string> ConvertPostgresConnString(std::string_view url) {
  auto p = ParsePostgres(url);
  if (!p) return base::Err(p.error());
  // Settings are written in a fixed order, and an empty password adds no password setting at all.
  std::string out = "dbname=" + KeyValue(p->dbname) + " user=" + KeyValue(p->user) + " host=" + KeyValue(p->host) +
                    " port=" + KeyValue(p->port);
  if (!p->password.empty()) out += " password=" + KeyValue(p->password);
  // The mode's value is quoted like the others, so that no text after
  // "sslmode=" can add settings of its own.
  for (const auto& item : p->sslmode) out += " sslmode=" + KeyValue(std::string_view(item).substr(8));
  return out;
}

// Yields an empty string when the URL does not parse.
std::string PostgresPassword(std::string_view url) {
  auto p = ParsePostgres(url);
  return p ? p->password : std::string();
}

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // These are the secret as a key/value setting, as a SQL literal, raw, and percent-encoded as in
  // a URL.
  std::vector<std::string> forms = {KeyValue(secret), Literal(secret), std::string(secret),
                                    platform::http::PercentEncode(secret)};
  // Where each form stands whole, as the database clients mask theirs.
  for (const auto& f : forms) text = base::MaskSecret(std::move(text), f);
  return text;
}

std::string CreateSecretSQL(const SecretSpec& spec, bool masked) {
  // When masked, both keys appear as the literal of base::kMaskedSecret, while the region and
  // profile are always written as they are.
  auto value = [&](const std::string& v) { return masked ? Literal(base::kMaskedSecret) : Literal(v); };
  // Both keys are needed for a key secret; with only one of them, the profile branch or the
  // default credential chain is used instead.
  if (!spec.access_key.empty() && !spec.secret_key.empty()) {
    return "CREATE OR REPLACE SECRET s3_secret (TYPE S3, KEY_ID " + value(spec.access_key) + ", SECRET " +
           value(spec.secret_key) + ", REGION " + Literal(spec.region) + ")";
  }
  if (!spec.profile.empty()) {
    return "CREATE OR REPLACE SECRET \"secret\" (TYPE S3, PROVIDER CREDENTIAL_CHAIN, CHAIN 'sso', PROFILE " +
           Literal(spec.profile) + ", REGION " + Literal(spec.region) + ", REFRESH 'auto')";
  }
  return "CREATE OR REPLACE SECRET s3_secret (TYPE S3, PROVIDER CREDENTIAL_CHAIN, REGION " + Literal(spec.region) +
         ")";
}

base::Result<std::string> ObjectURL(std::string_view bucket, std::string_view prefix, std::string_view item) {
  std::string p(prefix);
  if (!p.empty() && !p.ends_with('/')) p += '/';
  std::string key = p + std::string(item);
  constexpr std::string_view kKeyRefused = "?#*[]{}";
  if (bucket.empty()) return base::Err("no bucket configured");
  // The bucket also refuses '/', because a slash inside it would move the start of the key.
  if (HasControl(bucket) || bucket.find_first_of("/?#*[]{}") != std::string_view::npos) {
    return base::Err(base::Errorf("bucket name \"{}\" cannot be used in an S3 URL", bucket));
  }
  if (HasControl(key)) return base::Err(base::Errorf("object name {:?} contains a control character", key));
  if (std::size_t bad = key.find_first_of(kKeyRefused); bad != std::string::npos) {
    return base::Err(base::Errorf("object name \"{}\" contains \"{}\", which the engine would not take as part of the name",
                                  key, key[bad]));
  }
  return "s3://" + std::string(bucket) + "/" + key;
}

base::Result<std::string> CopySQL(std::string_view source, std::string_view target, std::string_view codec) {
  if (codec.empty()) return base::Err("no compression codec given");
  // The codec is spliced into the SQL unquoted, so only letters, digits and '_' pass, and it is
  // upper-cased, so "zstd" becomes ZSTD.
  for (char c : codec) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      return base::Err(base::Errorf("unsupported compression codec \"{}\"", codec));
    }
  }
  // The source is spliced as it is, so the caller passes a quoted name or a query; the target goes
  // in as a literal.
  return "COPY (SELECT * FROM " + std::string(source) + ") TO " + Literal(target) +
         " (FORMAT PARQUET, COMPRESSION " + Upper(codec) + ")";
}

std::string LocalFileName(std::string_view item) {
  // Any name that is empty, is a dot entry, or could reach outside the directory falls back to
  // export.parquet.
  if (item.empty() || item == "." || item == ".." || item.find('/') != std::string_view::npos ||
      item.find('\0') != std::string_view::npos) {
    return "export.parquet";
  }
  return std::string(item);
}

base::Result<std::string> MakeSpillDir(const std::string& preferred_root, const std::string& fallback_root) {
  auto ours = [](const std::string& path) {
    struct stat st {};
    // lstat does not follow a link, and the folder must be owned by the effective user with mode
    // exactly 0700.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
  };
  auto make = [](const std::string& pattern) -> base::Result<std::string> {
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      return base::Err(base::Errorf("failed to create DuckDB temp directory: {}", std::strerror(errno)));
    }
    return std::string(buf.data());
  };
  if (!preferred_root.empty()) {
    // mkdir never follows a link planted at the name; a folder that exists
    // already is checked as it is.
    if (::mkdir(preferred_root.c_str(), 0700) == 0) (void)::chmod(preferred_root.c_str(), 0700);
    if (ours(preferred_root)) return make(preferred_root + "/orvane-XXXXXX");
  }
  // Reached when there is no preferred root or it fails the ownership and mode check.
  return make(fallback_root + "/orvane-duckdb-XXXXXX");
}

std::string EngineColumnType(std::string_view driver, std::string_view declared) {
  std::string t = Upper(declared);
  // Trim and cut the type at its size: "DECIMAL(10,2) UNSIGNED" -> "DECIMAL", args "10,2", rest " UNSIGNED".
  std::size_t b = t.find_first_not_of(' ');
  // A blank or all-space declaration gives VARCHAR.
  if (b == std::string::npos) return "VARCHAR";
  t = t.substr(b);
  std::size_t end = t.find_first_of(" (");
  std::string base = t.substr(0, end);
  std::string args;
  // Arguments are read only when '(' directly follows the base word, and a parenthesis that is
  // never closed leaves them empty.
  if (end != std::string::npos && t[end] == '(') {
    std::size_t close = t.find(')', end);
    if (close != std::string::npos) args = t.substr(end + 1, close - end - 1);
  }
  // UNSIGNED is searched for in the whole text, not just after the arguments.
  bool is_unsigned = t.find("UNSIGNED") != std::string::npos;

  if (driver == "sqlite3") {
    // SQLite keeps any value in any column; only the affinities whose values
    // the engine can always take get a type of their own.
    if (t.find("INT") != std::string::npos) return "BIGINT";
    if (t.find("BLOB") != std::string::npos) return "BLOB";
    if (t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos ||
        t.find("DOUB") != std::string::npos) {
      return "DOUBLE";
    }
    return "VARCHAR";
  }

  if (base == "TINYINT" || base == "SMALLINT" || base == "MEDIUMINT" || base == "INT" || base == "INTEGER" ||
      base == "BIGINT" || base == "YEAR") {
    // For example, "int(10) unsigned" gives UBIGINT, and "tinyint(1)" gives BIGINT.
    return is_unsigned ? "UBIGINT" : "BIGINT";
  }
  if (base == "BOOL" || base == "BOOLEAN") return "BOOLEAN";
  if (base == "FLOAT") return "FLOAT";
  if (base == "DOUBLE" || base == "REAL") return "DOUBLE";
  if (base == "DECIMAL" || base == "NUMERIC" || base == "DEC" || base == "FIXED") {
    int precision = 10, scale = 0;
    // sscanf returns how many numbers it read: "10" sets only the precision and leaves the scale
    // 0, while "abc" reads none and gives VARCHAR.
    if (!args.empty() && std::sscanf(args.c_str(), "%d,%d", &precision, &scale) < 1) return "VARCHAR";
    // For example, "DECIMAL(65,30)" gives VARCHAR because 65 exceeds 38, while "DECIMAL(10,2)
    // UNSIGNED" gives DECIMAL(10,2).
    if (precision < 1 || precision > 38 || scale < 0 || scale > precision) return "VARCHAR";
    return fmt::format("DECIMAL({},{})", precision, scale);
  }
  if (base == "DATE") return "DATE";
  // A DATETIME is a wall time; a TIMESTAMP an instant, written UTC-adjusted.
  if (base == "DATETIME") return "TIMESTAMP";
  if (base == "TIMESTAMP") return "TIMESTAMPTZ";
  // Spatial values are the server's bytes (SRID and WKB), as CSV writes them.
  if (base == "BLOB" || base == "TINYBLOB" || base == "MEDIUMBLOB" || base == "LONGBLOB" || base == "BINARY" ||
      base == "VARBINARY" || base == "BIT" || base == "GEOMETRY" || base == "POINT" || base == "LINESTRING" ||
      base == "POLYGON" || base == "MULTIPOINT" || base == "MULTILINESTRING" || base == "MULTIPOLYGON" ||
      base == "GEOMETRYCOLLECTION" || base == "GEOMCOLLECTION") {
    return "BLOB";
  }
  // Character, text, enum and time types, along with any type not matched above, become VARCHAR.
  return "VARCHAR";
}

}  // namespace orvane::sources::parquet

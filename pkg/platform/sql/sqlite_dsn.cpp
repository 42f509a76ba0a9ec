/*
 * Turns the sqlite3 driver's connection text into an SQLiteConfig. A plain path passes through
 * unchanged. In a "file:" URI, the parameters starting with "_" are read into typed fields and
 * every other parameter stays in the filename for SQLite. ReadOnly rewrites a URI's query so that
 * its mode is "ro". SQLiteFileURI builds a URI from a path so that neither ParseSQLiteDSN nor
 * SQLite splits the path into a query or a fragment.
 */
#include "pkg/platform/sql/sqlite_dsn.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "pkg/base/text.h"
#include "pkg/platform/http/url.h"

namespace orvane::platform::sql {

namespace {

constexpr std::string_view kJournalModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};

// Each of the four spellings is accepted either way, case-insensitively, so "YES" gives true. Any
// other text is an error naming the key, including the empty value of a bare "_fk".
base::Result<bool> ParseFlag(std::string_view key, std::string_view v) {
  std::string l = base::ToLower(v);
  if (l == "1" || l == "true" || l == "on" || l == "yes") return true;
  if (l == "0" || l == "false" || l == "off" || l == "no") return false;
  return base::Err(base::Errorf("invalid value for {}: {}", key, v));
}

// Percent-decoding of our own parameter values; a "%" without two hex
// digits after it stays as written.
std::string Unescape(std::string_view s) { return http::PercentDecodeLenient(s); }

}  // namespace

base::Result<SQLiteConfig> ParseSQLiteDSN(std::string_view dsn) {
  SQLiteConfig cfg;
  // Without the "file:" prefix the text is taken as written, so "/plain/path?x=1" keeps its "?x=1"
  // and no parameter is read.
  if (!dsn.starts_with("file:")) {
    if (dsn.empty()) return base::Err("sqlite3: empty database path");
    cfg.filename = std::string(dsn);
    return cfg;
  }
  cfg.uri = true;
  // SQLite ignores a fragment; so do we.
  dsn = dsn.substr(0, dsn.find('#'));
  // With no "?", q is npos, so base is the whole URI and the query is empty.
  std::size_t q = dsn.find('?');
  std::string_view base = dsn.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : dsn.substr(q + 1);
  std::vector<std::string> kept;
  for (const std::string& param : base::Split(query, "&")) {
    if (param.empty()) continue;
    std::size_t eq = param.find('=');
    std::string key = param.substr(0, eq);
    // Only our own values are decoded. A kept parameter is pushed back as its raw text, so its
    // escapes reach SQLite unchanged.
    std::string value = eq == std::string::npos ? "" : Unescape(std::string_view(param).substr(eq + 1));
    // SQLite's parameters are kept in their order. A "_" key that is none of ours is rejected
    // further down rather than passed on.
    if (!key.starts_with("_")) {
      kept.push_back(param);
      continue;
    }
    if (key == "_journal_mode" || key == "_journal") {
      std::string mode = base::ToUpper(value);
      // Matching uses the upper-cased value, so "wal" is stored as "WAL". Text such as "WAL;DROP"
      // is no listed mode and fails.
      if (std::find(std::begin(kJournalModes), std::end(kJournalModes), mode) == std::end(kJournalModes)) {
        return base::Err(base::Errorf("sqlite3: invalid journal mode: {}", value));
      }
      cfg.journal_mode = mode;
    } else if (key == "_foreign_keys" || key == "_fk") {
      auto f = ParseFlag(key, value);
      if (!f) return base::Err(f.error());
      cfg.foreign_keys = *f;
    } else if (key == "_busy_timeout" || key == "_timeout") {
      long ms = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // The whole value must be a non-negative decimal. "250" gives 250 ms, while "", "2.5", "-1"
      // and a number too large for long all fail.
      if (ec != std::errc() || p != value.data() + value.size() || ms < 0) {
        return base::Err(base::Errorf("sqlite3: invalid value for {}: {}", key, value));
      }
      cfg.busy_timeout = std::chrono::milliseconds(ms);
    } else {
      return base::Err(base::Errorf("sqlite3: unsupported connection parameter {}", key));
    }
  }
  // The filename keeps the undecoded base plus SQLite's parameters only; when none are kept, no
  // "?" is added.
  cfg.filename = std::string(base);
  if (!kept.empty()) cfg.filename += "?" + base::Join(kept, "&");
  return cfg;
}

SQLiteConfig ReadOnly(SQLiteConfig cfg) {
  cfg.read_only = true;
  // A plain path has no query to carry a mode, so only the read_only flag marks it.
  if (cfg.uri) {
    std::size_t q = cfg.filename.find('?');
    if (q != std::string::npos) {
      std::vector<std::string> kept;
      for (const std::string& p : base::Split(std::string_view(cfg.filename).substr(q + 1), "&")) {
        // Both "mode=..." and a bare "mode" are dropped, and "mode=ro" is appended last. For
        // example, "file:x?mode=rwc&cache=shared" becomes "file:x?cache=shared&mode=ro".
        if (!p.empty() && !p.starts_with("mode=") && p != "mode") kept.push_back(p);
      }
      cfg.filename.resize(q);
      kept.push_back("mode=ro");
      cfg.filename += "?" + base::Join(kept, "&");
    } else {
      cfg.filename += "?mode=ro";
    }
  }
  return cfg;
}

std::string SQLiteFileURI(std::string_view path) {
  std::string out = "file:";
  for (char c : path) {
    // Each character is handled on its own, so "%" is encoded once and never twice. "/a?b" gives
    // "file:/a%3Fb".
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvane::platform::sql

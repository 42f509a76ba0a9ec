#include "pkg/platform/sql/postgres_dsn.h"

#include <libpq-fe.h>

#include "pkg/platform/sql/driver.h"
#include "pkg/platform/sql/number.h"

namespace orvane::platform::sql {

namespace internal::postgres {

std::string TrimMessage(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Mask(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) text = MaskSecret(std::move(text), s);
  return text;
}

}  // namespace internal::postgres

namespace {

using internal::ParseNum;
using internal::postgres::Mask;
using internal::postgres::TrimMessage;

// The password of a connection text that libpq could not read, as far as it
// can be told, so that libpq's message (which may quote the text) is masked.
std::vector<std::string> GuessPasswords(std::string_view dsn) {
  std::vector<std::string> out;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!dsn.starts_with(scheme)) continue;
    std::string_view rest = dsn.substr(scheme.size());
    std::size_t end = rest.find_first_of("@/");
    if (end != std::string_view::npos && rest[end] == '@') {
      std::string_view userinfo = rest.substr(0, end);
      std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) out.emplace_back(userinfo.substr(colon + 1));
    }
    // Without percent-encoding the password may run up to the last "@".
    std::size_t last_at = rest.rfind('@');
    std::size_t colon = rest.find(':');
    if (last_at != std::string_view::npos && colon != std::string_view::npos && colon < last_at) {
      out.emplace_back(rest.substr(colon + 1, last_at - colon - 1));
    }
  }
  std::size_t pos = dsn.find("password");
  while (pos != std::string_view::npos) {
    std::size_t p = pos + 8;
    while (p < dsn.size() && dsn[p] == ' ') ++p;
    if (p < dsn.size() && dsn[p] == '=') {
      ++p;
      while (p < dsn.size() && dsn[p] == ' ') ++p;
      std::size_t start = p;
      if (p < dsn.size() && dsn[p] == '\'') {
        ++start;
        ++p;
        while (p < dsn.size() && dsn[p] != '\'') p += dsn[p] == '\\' ? 2 : 1;
      } else {
        while (p < dsn.size() && dsn[p] != ' ' && dsn[p] != '&') ++p;
      }
      if (p > dsn.size()) p = dsn.size();
      if (p > start) out.emplace_back(dsn.substr(start, p - start));
    }
    pos = dsn.find("password", pos + 8);
  }
  return out;
}

}  // namespace

base::Result<PostgresConfig> ParsePostgresDSN(std::string_view dsn) {
  PostgresConfig cfg;
  cfg.dsn = std::string(dsn);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cfg.dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? TrimMessage(err) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return base::Err(base::Errorf("invalid connection string: {}", Mask(msg, GuessPasswords(cfg.dsn))));
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view k = o->keyword;
    if (k == "host") cfg.host = o->val;
    if (k == "hostaddr") cfg.hostaddr = o->val;
    if (k == "port") cfg.port = o->val;
    if (k == "service" && *o->val != '\0') cfg.service = true;
    if (k == "password" && *o->val != '\0') cfg.secrets.emplace_back(o->val);
    if (k == "client_encoding" && *o->val != '\0') cfg.encoding_given = true;
    if (k == "connect_timeout") {
      int t = 0;
      if (ParseNum(std::string_view(o->val), t)) cfg.connect_timeout = t;
    }
  }
  PQconninfoFree(opts);
  // The password as it may appear percent-encoded in the text, too.
  for (const auto& g : GuessPasswords(cfg.dsn)) cfg.secrets.push_back(g);
  return cfg;
}

}  // namespace orvane::platform::sql

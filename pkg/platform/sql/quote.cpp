#include "pkg/platform/sql/quote.h"

namespace orvane::platform::sql {

base::Result<std::string> QuoteIdentifier(std::string_view driver, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return base::Err("invalid name: it contains a NUL character");
  char q = driver == "mysql" ? '`' : '"';
  std::string out(1, q);
  for (char c : name) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

base::Result<std::string> QuoteTableName(std::string_view driver, std::string_view name) {
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return QuoteIdentifier(driver, name);
  auto schema = QuoteIdentifier(driver, name.substr(0, dot));
  if (!schema) return schema;
  auto table = QuoteIdentifier(driver, name.substr(dot + 1));
  if (!table) return table;
  return *schema + "." + *table;
}

}  // namespace orvane::platform::sql

#include "pkg/platform/sql/quote.h"

#include <optional>
#include <utility>

namespace orvane::platform::sql {

namespace {

// A double-quoted part at the start of text: its content, and how much of
// text it took; nothing when the quote is not closed.
std::optional<std::pair<std::string, std::size_t>> QuotedPart(std::string_view text) {
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '"') {
      out.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else {
      return std::pair{std::move(out), i + 1};
    }
  }
  return std::nullopt;
}

std::string Quoted(std::string_view part) {
  std::string out = "\"";
  for (char c : part) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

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

base::Result<std::string> QuoteTableName(std::string_view driver, const TableName& name) {
  auto table = QuoteIdentifier(driver, name.table);
  if (!table || name.schema.empty()) return table;
  auto schema = QuoteIdentifier(driver, name.schema);
  if (!schema) return schema;
  return *schema + "." + *table;
}

base::Result<std::string> QuoteTableName(std::string_view driver, std::string_view name) {
  auto parsed = ParseTableName(name);
  if (!parsed) return base::Err(parsed.error());
  return QuoteTableName(driver, *parsed);
}

std::string QuoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

base::Result<TableName> ParseTableName(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return base::Err(base::Errorf("invalid table name {}: {}", text, why));
  };
  // The table part: quoted to the end of the text, or the rest as it stands.
  auto table_part = [&](std::string_view rest) -> base::Result<std::string> {
    if (!rest.starts_with('"')) {
      if (rest.empty()) return invalid("the table is empty");
      return std::string(rest);
    }
    auto q = QuotedPart(rest);
    if (!q) return invalid("a double quote is not closed");
    if (q->second != rest.size()) return invalid("a quoted part is followed by more than the end of the name");
    if (q->first.empty()) return invalid("the table is empty");
    return std::move(q->first);
  };
  TableName out;
  std::string_view rest;
  if (text.starts_with('"')) {
    auto q = QuotedPart(text);
    if (!q) return invalid("a double quote is not closed");
    rest = text.substr(q->second);
    if (rest.empty()) {
      if (q->first.empty()) return invalid("the table is empty");
      out.table = std::move(q->first);
      return out;
    }
    if (!rest.starts_with('.')) return invalid("a quoted part is followed by neither \".\" nor the end of the name");
    if (q->first.empty()) return invalid("the schema is empty");
    out.schema = std::move(q->first);
    rest.remove_prefix(1);
  } else {
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
      if (text.empty()) return invalid("the table is empty");
      out.table = std::string(text);
      return out;
    }
    out.schema = std::string(text.substr(0, dot));
    rest = text.substr(dot + 1);
  }
  auto table = table_part(rest);
  if (!table) return base::Err(table.error());
  out.table = std::move(*table);
  return out;
}

std::string FormatTableName(const TableName& name) {
  if (name.schema.empty()) {
    bool quote = name.table.starts_with('"') || name.table.find('.') != std::string::npos;
    return quote ? Quoted(name.table) : name.table;
  }
  // The table part after "." is read to the end, dots and all.
  bool quote_schema = name.schema.starts_with('"') || name.schema.find('.') != std::string::npos;
  std::string out = quote_schema ? Quoted(name.schema) : name.schema;
  out.push_back('.');
  out += name.table.starts_with('"') ? Quoted(name.table) : name.table;
  return out;
}

}  // namespace orvane::platform::sql

// Names written into SQL text as quoted identifiers in the dialect of the
// driver that runs the statement, table names as users write them, and texts
// as string literals.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace orvane::platform::sql {

// A table as the catalog names it. The schema is a PostgreSQL schema, a
// MySQL database or an SQLite database name; empty, the connection's own.
// The two parts are kept apart from the catalog to the statement, so that
// neither may hold any character ("my.schema" and "a.b" included).
struct TableName {
  std::string schema;
  std::string table;
  bool operator==(const TableName&) const = default;
};

// `a``b` for "mysql", "a""b" for every other driver. A NUL character cannot
// be quoted and fails.
base::Result<std::string> QuoteIdentifier(std::string_view driver, std::string_view name);
// schema.table as two quoted identifiers, or the table alone.
base::Result<std::string> QuoteTableName(std::string_view driver, const TableName& name);
// A table as a user writes it (ParseTableName), quoted: "public.users" ->
// "public"."users".
base::Result<std::string> QuoteTableName(std::string_view driver, std::string_view name);

// A text as a string literal as PostgreSQL, SQLite and DuckDB read it:
// 'it''s', a single quote inside doubled, every other byte as it is. Not for
// MySQL, whose literals give a backslash a meaning of its own.
std::string QuoteLiteral(std::string_view text);

// Reads a table as a user writes it:
//   users               the table users
//   sales.orders.2024   schema sales, table orders.2024: split at the first "."
//   "my.schema".t       a part that begins with a double quote runs to the
//   public."a.b"        next lone double quote ("" inside is one)
// A part that does not begin with a double quote is taken as it stands; an
// empty one before the "." is the connection's own schema (".t" is t).
// Empty tables, empty quoted parts and unclosed quotes fail.
base::Result<TableName> ParseTableName(std::string_view text);
// The text that ParseTableName reads back as the same name: the schema, "."
// and the table, or the table alone; a schema that holds "." and a part that
// begins with a double quote are quoted (as is a lone table holding ".").
// Names without those characters read as they are: users, sales.orders.
std::string FormatTableName(const TableName& name);

}  // namespace orvane::platform::sql

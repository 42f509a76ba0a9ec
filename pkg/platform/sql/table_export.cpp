/*
 * Builds what a table export needs from its session. The PostgreSQL settings come out either as
 * SET statements or as one libpq options string, both from kPostgresExportSettings. A MySQL config
 * is forced to read times. A MySQL table's column list is returned only after a query has shown
 * that every column may be read.
 */
#include "pkg/platform/sql/table_export.h"

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace orvane::platform::sql {

std::vector<std::string> PostgresExportStatements() {
  std::vector<std::string> out;
  // Each setting becomes its own statement, such as "SET TimeZone = 'UTC'", in table order.
  for (const auto& s : kPostgresExportSettings) out.push_back(fmt::format("SET {} = '{}'", s.name, s.value));
  return out;
}

std::string PostgresExportOptions() {
  std::string out;
  for (const auto& s : kPostgresExportSettings) {
    // The options are separated by single spaces, with none leading or trailing.
    if (!out.empty()) out += ' ';
    out += fmt::format("-c {}={}", s.name, s.value);
  }
  return out;
}

base::Result<MySQLConfig> MySQLExportConnection(std::string_view dsn) {
  auto cfg = ParseMySQLDSN(dsn);
  if (!cfg) return base::Err(cfg.error());
  // parse_time is set after parsing, so it overrides whatever the connection text said.
  cfg->parse_time = true;
  return cfg;
}

// The prefix test ignores case, so "FLOAT" and "float unsigned" match while "double" does not.
bool MySQLColumn::IsFloat() const { return base::ToLower(type).starts_with("float"); }

base::Result<std::vector<MySQLColumn>> MySQLTableColumns(const base::Context& ctx, const DB& db,
                                                         std::string_view quoted_table) {
  const std::string table(quoted_table);
  {
    // LIMIT 0 returns no rows, so this query only checks access. A failure to close it is returned
    // before SHOW COLUMNS runs.
    auto all = db.Query(ctx, "SELECT * FROM " + table + " LIMIT 0");
    if (!all) return base::Err(all.error());
    if (auto st = all->Close(); !st) return base::Err(st.error());
  }
  auto rows = db.Query(ctx, "SHOW COLUMNS FROM " + table);
  if (!rows) return base::Err(rows.error());
  std::vector<MySQLColumn> out;
  while (rows->Next()) {
    const auto& v = rows->Values();
    // The field name and the type are the first two values of each SHOW COLUMNS row.
    if (v.size() < 2) return base::Err("failed to get columns: SHOW COLUMNS gave no field and type");
    MySQLColumn c;
    if (auto st = Convert(v[0], c.name); !st) return base::Err(base::Wrapf(st.error(), "failed to get columns"));
    if (auto st = Convert(v[1], c.type); !st) return base::Err(base::Wrapf(st.error(), "failed to get columns"));
    out.push_back(std::move(c));
  }
  // An error during iteration shows only after Next returns false, so it is checked once the loop
  // ends.
  if (rows->Err()) return base::Err(*rows->Err());
  return out;
}

}  // namespace orvane::platform::sql

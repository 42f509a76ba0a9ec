// The source over a MySQL, PostgreSQL or SQLite database: each table is one
// item, named after the table and the export format ("users.csv"), whose
// content is the table exported as CSV or JSON text. The text is made from
// the rows as the item's stream is read, so no table is held whole in
// memory; the query's rows, and a pooled connection, are held until the
// stream has been read to its end or is closed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/core/transfer.h"
#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/platform/sql/snapshot.h"

namespace orvane::sources {

class DatabaseSource final : public core::Source {
 public:
  // dbType is the driver name ("mysql", "postgres", "sqlite3"); connectionStr
  // the driver's connection text (for "sqlite3" the file, opened read-only);
  // exportFormat "json" selects JSON, any other text CSV (empty: "csv");
  // tables the tables to export in order, none meaning every table.
  DatabaseSource(std::string dbType, std::string connectionStr, std::string exportFormat,
                 std::vector<std::string> tables);
  // Connects through a connector built from separate values (for example
  // platform::sql::NewMySQLConnector), so that no password travels in a text.
  DatabaseSource(std::string dbType, std::shared_ptr<platform::sql::Connector> connector, std::string exportFormat,
                 std::vector<std::string> tables);
  ~DatabaseSource() override;

  base::Status Close() override;
  base::Status Connect(const base::Context& ctx) override;
  std::string GetType() const override { return "Database(" + dbType_ + ")"; }
  // Items are named as IncludeTables names tables (sql::FormatTableName):
  // tables of PostgreSQL schemas other than "public" as "schema.table", and
  // so are tables whose own name holds a "."; a schema holding "." is
  // quoted ("my.schema".t). Configured tables keep the text they were given.
  // Of PostgreSQL's catalog, each row is listed once: a partitioned table
  // (whose rows are its partitions') is left out, and every listed table is
  // read without the rows of tables that inherit from it, also of those
  // that become its children after the listing. A configured table is read
  // whole, descendants included. The listing and every read of a
  // PostgreSQL source see the database at one moment: the first listing's
  // or read's, until Close.
  std::unique_ptr<core::Listing> ListFiles(const base::Context& ctx) override;
  base::Result<std::unique_ptr<base::ReadCloser>> ReadFile(const base::Context& ctx, const std::string& path) override;

  const std::string& ExportFormat() const { return exportFormat_; }
  const std::vector<std::string>& Tables() const { return tables_; }

 private:
  // A table to export, as the catalog or the configuration names it.
  struct Table {
    platform::sql::TableName name;
    std::string item;  // the item's name without the format's suffix
    // Read without the rows of the tables that inherit from it, which are
    // listed and exported as themselves (PostgreSQL).
    bool only = false;
  };
  // Where the statements of a listing or an export run: the pool, or a
  // reader of the job's snapshot.
  struct Statements {
    const platform::sql::DB* db = nullptr;
    const platform::sql::SnapshotReader* snapshot = nullptr;
    base::Result<platform::sql::Rows> Query(const base::Context& ctx, std::string_view query) const;
    platform::sql::Row QueryRow(const base::Context& ctx, std::string_view query) const;
  };

  platform::sql::DB Handle() const;
  // A reader of the database as the job sees it (PostgreSQL): the snapshot
  // is taken by the first call after Connect.
  base::Result<platform::sql::SnapshotReader> BeginRead(const base::Context& ctx, const platform::sql::DB& db);
  // Ends a read of the table in the job's snapshot, which gave `rows`; fails
  // when PostgreSQL showed the table empty only because TRUNCATE or ALTER
  // TABLE replaced its storage after the snapshot was taken.
  base::Status EndRead(const base::Context& ctx, platform::sql::SnapshotReader& reader, const Table& table,
                       std::uint64_t rows) const;
  base::Result<std::vector<Table>> ListTables(const base::Context& ctx, const Statements& on) const;
  // The configured tables, each read from the text it was given.
  base::Result<std::vector<Table>> ConfiguredTables() const;
  // The table as a statement's FROM names it, quoted.
  base::Result<std::string> FromName(const Table& table) const;
  // The table behind an item: the one listed under that name (once the
  // format's suffix is off), else the name read as a configured table is.
  base::Result<Table> TableOf(const std::string& path) const;

  std::string dbType_;
  std::string connectionStr_;
  std::shared_ptr<platform::sql::Connector> connector_;
  std::string exportFormat_;
  std::vector<std::string> tables_;
  mutable std::mutex mu_;  // guards db_
  platform::sql::DB db_;
  std::mutex snapshot_mu_;  // guards snapshot_
  std::shared_ptr<platform::sql::SharedSnapshot> snapshot_;
  mutable std::mutex listed_mu_;  // guards listed_
  std::map<std::string, Table> listed_;  // by item name without the suffix, as listed
  bool opened_ = false;
  std::atomic<bool> connected_{false};
};

std::unique_ptr<DatabaseSource> NewDatabaseSource(std::string dbType, std::string connectionStr,
                                                  std::string exportFormat, std::vector<std::string> tables);
std::unique_ptr<DatabaseSource> NewDatabaseSource(std::string dbType,
                                                  std::shared_ptr<platform::sql::Connector> connector,
                                                  std::string exportFormat, std::vector<std::string> tables);

}  // namespace orvane::sources

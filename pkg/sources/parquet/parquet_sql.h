// The texts the Parquet export source hands to its engine and to the source
// database: quoted names, connection strings, secrets, object URLs, and the
// checks that keep outside names from changing what they mean.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace orvane::sources::parquet {

// A table name as a quoted identifier in a dialect, as the SQL access layer
// quotes it: back-quoted for "mysql", double-quoted otherwise (the engine
// too), quote characters inside doubled; the name is read as a user writes
// it (platform::sql::ParseTableName: split at the first ".", or quoted
// parts, "my.schema".t). A NUL in a name fails.
base::Result<std::string> QuoteTable(std::string_view driver, std::string_view table);
// One identifier in a dialect, without the schema split.
base::Result<std::string> QuoteIdent(std::string_view driver, std::string_view name);
// A table of the attached database: source_db."t" or source_db."s"."t".
base::Result<std::string> AttachedTable(std::string_view table);

// A text as a string literal: 'it''s'.
std::string Literal(std::string_view text);

// Turns "postgres://user:pass@host:port/db?sslmode=..." into the key/value
// form "dbname=db user=user host=host port=5432 password=pass sslmode=...".
base::Result<std::string> ConvertPostgresConnString(std::string_view url);
// The key/value item that every session of the attached database is opened
// with, for the end of that form (later items win over the address's own):
// the settings of every session that exports tables (sql::PostgresExportOptions),
// row security off and TimeZone UTC, as libpq's "options":
// "options='-c row_security=off -c TimeZone=UTC'".
std::string PostgresSessionOptions();

// The password of such an address, percent-decoded ("" when there is none or
// the text is no such address).
std::string PostgresPassword(std::string_view url);

// Every way a secret can appear inside an engine message (as given, as a
// key/value value, percent-encoded) replaced by "********" where it stands
// whole (base::MaskSecret).
std::string MaskSecret(std::string text, std::string_view secret);

// The bucket settings' statements.
struct SecretSpec {
  std::string access_key;
  std::string secret_key;
  std::string profile;
  std::string region;
};
// CREATE OR REPLACE SECRET ...; with masked set, the KEY_ID and SECRET values
// read "********" (the form that is logged).
std::string CreateSecretSQL(const SecretSpec& spec, bool masked);

// "s3://bucket/prefix/item". Refuses, rather than alters, a bucket or key
// that the engine would read differently: "?", "#", glob characters and
// control characters in the key; those and "/" in the bucket.
base::Result<std::string> ObjectURL(std::string_view bucket, std::string_view prefix, std::string_view item);

// COPY (SELECT * FROM source) TO 'target' (FORMAT PARQUET, COMPRESSION X).
// The codec must be a plain word.
base::Result<std::string> CopySQL(std::string_view source, std::string_view target, std::string_view codec);

// The name a local export file gets inside its private folder: the item's
// path when it is one plain name, else a fixed name, so that no item name
// leads outside the folder.
std::string LocalFileName(std::string_view item);

// A spill folder of the engine's own, made afresh for one source: inside
// `preferred_root` when that is (or can be made) a real folder of this user
// with mode 0700, else inside `fallback_root`. Engines must not share one:
// two that spill into the same folder at once crash. The caller removes it.
base::Result<std::string> MakeSpillDir(const std::string& preferred_root, const std::string& fallback_root);

// The engine column type for a source column's declared type; VARCHAR when
// it is unknown.
std::string EngineColumnType(std::string_view driver, std::string_view declared);

}  // namespace orvane::sources::parquet

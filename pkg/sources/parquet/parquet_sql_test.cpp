#include "pkg/sources/parquet/parquet_sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/support/service_env.h"

namespace orvane::sources::parquet {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParquetSQL, NamesAreQuotedInTheDialectThatRunsThem) {
  EXPECT_EQ(*QuoteTable("mysql", "shop.orders.2024"), "`shop`.`orders.2024`");
  EXPECT_EQ(*QuoteIdent("duckdb", "a.b"), "\"a.b\"");
  EXPECT_EQ(*AttachedTable("users"), "source_db.\"users\"");
  EXPECT_EQ(*AttachedTable("sales.q\"1"), "source_db.\"sales\".\"q\"\"1\"");
  EXPECT_FALSE(AttachedTable(std::string("a\0b", 3)).has_value());
  // Quoted parts name schemas and tables that hold ".".
  EXPECT_EQ(*QuoteTable("mysql", "\"my.db\".a.b"), "`my.db`.`a.b`");
  EXPECT_EQ(*AttachedTable("\"a.b\""), "source_db.\"a.b\"");
  EXPECT_EQ(*AttachedTable("public.a.b"), "source_db.\"public\".\"a.b\"");
  EXPECT_EQ(Literal("/tmp/it's.parquet"), "'/tmp/it''s.parquet'");
}

TEST(ParquetSQL, PostgresAddressesBecomeKeyValueStrings) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"postgresql://u@h:6543/db?sslmode=require&x=1", "dbname=db user=u host=h port=6543 sslmode=require"},
      {"postgres://u:pw@h:6543/db?sslmode=require", "dbname=db user=u host=h port=6543 password=pw sslmode=require"},
      {"postgres://u:pw@h/db", "dbname=db user=u host=h port=5432 password=pw"},
      // The last "@" ends the user part; later colons belong to the password.
      {"postgres://u:p@ss:w:rd@h:1/db", "dbname=db user=u host=h port=1 password=p@ss:w:rd"},
      {"postgres://us%20er:p%2Fw%3A@h:1/my%20db", "dbname='my db' user='us er' host=h port=1 password=p/w:"},
      {"postgres://u:it's\\x@h:1/db", "dbname=db user=u host=h port=1 password='it\\'s\\\\x'"},
      {"postgres://u@h:1/?sslmode=disable&sslmode=verify-full",
       "dbname='' user=u host=h port=1 sslmode=disable sslmode=verify-full"},
      // Nothing after "sslmode=" can add a setting of its own.
      {"postgres://u@h:1/db?sslmode=require host=evil", "dbname=db user=u host=h port=1 sslmode='require host=evil'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto got = ConvertPostgresConnString(tc.url);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
  EXPECT_EQ(PostgresPassword("postgres://u:p%40ss@h/db"), "p@ss");
  EXPECT_EQ(PostgresPassword("postgres://u@h/db"), "");
}

TEST(ParquetSQL, MalformedPostgresAddressesAreRefused) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"mysql://u@h/db", "invalid postgres connection string"},
      {"postgres://h:5432/db", "invalid connection string format: no @ found"},
      {"postgres://u:pw@h:5432", "invalid connection string format"},
      {"postgres://u:p%zz@h/db", "invalid URL escape \"%zz\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto got = ConvertPostgresConnString(tc.url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), tc.want);
  }
}

TEST(ParquetSQL, SecretsAreMaskedInEveryFormTheEngineMayRepeat) {
  std::string msg =
      "IO Error: Unable to connect to Postgres at \"dbname=db user=u host=h port=1 password='p w'\": "
      "password authentication failed; raw p w; encoded p%20w";
  EXPECT_EQ(MaskSecret(msg, "p w"),
            "IO Error: Unable to connect to Postgres at \"dbname=db user=u host=h port=1 password=********\": "
            "password authentication failed; raw ********; encoded ********");
  EXPECT_EQ(MaskSecret("nothing here", ""), "nothing here");
  // A one-letter password is masked where it is the value, not in the words.
  EXPECT_EQ(MaskSecret("IO Error: Unable to connect to Postgres at \"dbname=db user=u password=r\": error", "r"),
            "IO Error: Unable to connect to Postgres at \"dbname=db user=u password=********\": error");
}

TEST(ParquetSQL, SecretStatementsTakeTheFirstFormThatApplies) {
  SecretSpec keys{"AKIA1", "s3cr'et", "ignored-profile", "eu-west-1"};
  EXPECT_EQ(CreateSecretSQL(keys, false),
            "CREATE OR REPLACE SECRET s3_secret (TYPE S3, KEY_ID 'AKIA1', SECRET 's3cr''et', REGION 'eu-west-1')");
  EXPECT_EQ(CreateSecretSQL(keys, true),
            "CREATE OR REPLACE SECRET s3_secret (TYPE S3, KEY_ID '********', SECRET '********', REGION 'eu-west-1')");

  SecretSpec profile{"AKIA1", "", "dev", ""};  // one key alone is not a key pair
  EXPECT_EQ(CreateSecretSQL(profile, true),
            "CREATE OR REPLACE SECRET \"secret\" (TYPE S3, PROVIDER CREDENTIAL_CHAIN, CHAIN 'sso', PROFILE 'dev', "
            "REGION '', REFRESH 'auto')");

  SecretSpec chain{"", "", "", "us-east-1"};
  EXPECT_EQ(CreateSecretSQL(chain, false),
            "CREATE OR REPLACE SECRET s3_secret (TYPE S3, PROVIDER CREDENTIAL_CHAIN, REGION 'us-east-1')");
}

TEST(ParquetSQL, ObjectURLsJoinBucketPrefixAndItem) {
  EXPECT_EQ(*ObjectURL("bkt", "exports", "users.parquet"), "s3://bkt/exports/users.parquet");
  EXPECT_EQ(*ObjectURL("bkt", "exports/", "users.parquet"), "s3://bkt/exports/users.parquet");
  EXPECT_EQ(*ObjectURL("bkt", "", "users.parquet"), "s3://bkt/users.parquet");
  EXPECT_EQ(*ObjectURL("bkt", "a b", "o'k %.parquet"), "s3://bkt/a b/o'k %.parquet");
}

TEST(ParquetSQL, ObjectURLsRefuseWhatTheEngineWouldReadDifferently) {
  for (std::string item : std::vector<std::string>{"a?b.parquet", "a#b.parquet", "*.parquet", "a[1].parquet", "{a,b}.parquet",
                           std::string("a\nb.parquet")}) {
    SCOPED_TRACE(item);
    auto got = ObjectURL("bkt", "p", item);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), StartsWith("object name"));
  }
  EXPECT_FALSE(ObjectURL("bkt", "x?", "t.parquet").has_value());
  EXPECT_EQ(ObjectURL("bkt/evil", "", "t.parquet").error().message(),
            "bucket name \"bkt/evil\" cannot be used in an S3 URL");
  EXPECT_EQ(ObjectURL("", "", "t.parquet").error().message(), "no bucket configured");
}

TEST(ParquetSQL, CopyStatementsNameTheirCodecInUpperCase) {
  EXPECT_EQ(*CopySQL("source_db.\"t\"", "s3://b/t.parquet", "snappy"),
            "COPY (SELECT * FROM source_db.\"t\") TO 's3://b/t.parquet' (FORMAT PARQUET, COMPRESSION SNAPPY)");
  EXPECT_EQ(CopySQL("x", "y", "zstd) TO 'z").error().message(), "unsupported compression codec \"zstd) TO 'z\"");
}

TEST(ParquetSQL, LocalFileNamesStayInsideTheirFolder) {
  EXPECT_EQ(LocalFileName("users.parquet"), "users.parquet");
  EXPECT_EQ(LocalFileName("public.users.parquet"), "public.users.parquet");
  for (std::string bad : std::vector<std::string>{"../../etc/x.parquet", "a/b.parquet", "..", ".", ""}) {
    EXPECT_EQ(LocalFileName(bad), "export.parquet") << bad;
  }
}

TEST(ParquetSQL, SpillFoldersArePrivateAndNeverShared) {
  orvane::testing::TempDir tmp;
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  std::string root = (tmp / "duckdb").string();
  std::string fallback = (tmp / "fallback").string();
  std::filesystem::create_directories(fallback);

  // Missing: made for this user with 0700, and each source gets its own folder inside.
  auto a = MakeSpillDir(root, fallback);
  auto b = MakeSpillDir(root, fallback);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_THAT(*a, StartsWith(root + "/orvane-"));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(*a), 0700u);

  // A root that others may write into, a link, or someone else's folder is passed over.
  std::string open_root = (tmp / "open").string();
  std::filesystem::create_directories(open_root);
  ::chmod(open_root.c_str(), 0777);
  std::string link_root = (tmp / "link").string();
  std::filesystem::create_directory_symlink(root, link_root);
  std::string foreign = (tmp / "foreign").string();
  std::filesystem::create_directories(foreign);
  ::chmod(foreign.c_str(), 0700);
  bool can_chown = ::chown(foreign.c_str(), 65534, 65534) == 0;
  std::vector<std::string> refused = {open_root, link_root};
  if (can_chown) refused.push_back(foreign);
  for (const auto& r : refused) {
    SCOPED_TRACE(r);
    auto got = MakeSpillDir(r, fallback);
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(*got, StartsWith(fallback + "/orvane-duckdb-"));
    EXPECT_EQ(mode_of(*got), 0700u);
  }
  EXPECT_EQ(mode_of(open_root), 0777u);  // left as it was

  auto none = MakeSpillDir(open_root, (tmp / "missing").string());
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().message(), StartsWith("failed to create DuckDB temp directory: "));
}

TEST(ParquetSQL, TempTableColumnsTakeTheSourceTypes) {
  struct Case {
    std::string driver, declared, want;
  } cases[] = {
      {"mysql", "INT", "BIGINT"},
      {"mysql", "bigint unsigned", "UBIGINT"},
      {"mysql", "TINYINT(1)", "BIGINT"},
      {"mysql", "DECIMAL(12,3)", "DECIMAL(12,3)"},
      {"mysql", "DECIMAL(65,30)", "VARCHAR"},
      {"mysql", "DOUBLE", "DOUBLE"},
      {"mysql", "FLOAT", "FLOAT"},
      {"mysql", "DATETIME", "TIMESTAMP"},
      {"mysql", "TIMESTAMP", "TIMESTAMPTZ"},
      {"mysql", "timestamp(6)", "TIMESTAMPTZ"},
      {"mysql", "DATE", "DATE"},
      {"mysql", "TIME", "VARCHAR"},
      {"mysql", "VARBINARY", "BLOB"},
      {"mysql", "bit(1)", "BLOB"},
      {"mysql", "JSON", "VARCHAR"},
      {"mysql", "POINT", "BLOB"},
      {"mysql", "geometry", "BLOB"},
      {"mysql", "multipolygon", "BLOB"},
      {"mysql", "", "VARCHAR"},
      {"sqlite3", "INTEGER", "BIGINT"},
      {"sqlite3", "unsigned big int", "BIGINT"},
      {"sqlite3", "REAL", "DOUBLE"},
      {"sqlite3", "DOUBLE PRECISION", "DOUBLE"},
      {"sqlite3", "DATETIME", "VARCHAR"},
      {"sqlite3", "NUMERIC", "VARCHAR"},
      {"sqlite3", "BLOB", "BLOB"},
      {"sqlite3", "", "VARCHAR"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(EngineColumnType(tc.driver, tc.declared), tc.want) << tc.driver << " " << tc.declared;
  }
}

}  // namespace
}  // namespace orvane::sources::parquet

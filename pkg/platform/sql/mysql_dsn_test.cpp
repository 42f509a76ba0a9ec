// The "mysql" driver's connection texts, read without a server.
#include "pkg/platform/sql/mysql_dsn.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::platform::sql {
namespace {

using namespace std::chrono_literals;

// The password "p@ss:w/rd" is expected whole. So the split must fall at the first ':' and at the
// '@' before "tcp(", while '@' and '/' inside the password are kept.
TEST(MySQLDSNTest, Parsing) {
  auto c = ParseMySQLDSN("user:p@ss:w/rd@tcp(db.local:3307)/shop?parseTime=true&loc=Local&timeout=1500ms&tls=skip-verify");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->user, "user");
  EXPECT_EQ(c->password, "p@ss:w/rd");
  EXPECT_EQ(c->host, "db.local");
  EXPECT_EQ(c->port, 3307);
  EXPECT_EQ(c->database, "shop");
  EXPECT_TRUE(c->parse_time);
  EXPECT_TRUE(c->local_time);
  // timeout=1500ms is expected as 2s, not 1s. So a fractional timeout is not cut down to whole
  // seconds.
  EXPECT_EQ(c->connect_timeout, 2s);
  EXPECT_EQ(c->tls, "skip-verify");

  // A bare "/" parses: no credentials, no address, and an empty database. The host and port are
  // then expected at their defaults.
  auto d = ParseMySQLDSN("/");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "127.0.0.1");
  EXPECT_EQ(d->port, 3306);
  // The brackets of an IPv6 address are stripped from the host.
  EXPECT_EQ(ParseMySQLDSN("u@tcp([::1]:4000)/x")->host, "::1");
  EXPECT_EQ(ParseMySQLDSN("u@unix(/run/my.sock)/x")->unix_socket, "/run/my.sock");

  // Each message is compared whole, so any change in wording breaks these cases. None of the
  // expected messages contains the password "secret".
  struct Bad {
    const char* dsn;
    const char* error;
  } bad[] = {
      {"user:secret@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
      {"user:secret@tcp(h:1/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"user:secret@tcp(h:99999)/db", "invalid DSN: bad port 99999"},
      {"user:secret@/db?sql_mode=x", "unsupported connection parameter sql_mode"},
      {"user:secret@/db?loc=Mars%2FOlympus_Mons", "invalid value for loc: unknown time zone Mars/Olympus_Mons"},
      {"user:secret@/db?charset=utf8;drop", "invalid value for charset: utf8;drop"},
  };
  for (const auto& b : bad) {
    auto r = ParseMySQLDSN(b.dsn);
    ASSERT_FALSE(r) << b.dsn;
    EXPECT_EQ(r.error().message(), b.error);
  }
}

// The parameters people copy from their other tools' connection texts: each
// is applied, or accepted where it changes nothing for a read-only export.
TEST(MySQLDSNTest, CommonParameters) {
  // The trailing "?" lets each case append only its parameters. The password is reused below to
  // check that it is masked.
  const std::string base = "user:Pw-s3cret@tcp(db:3306)/shop?";
  // Boolean flags here appear as true, false, 0, T and F, and all are expected to be accepted.
  auto c = ParseMySQLDSN(base +
                         "parseTime=true&loc=Local&collation=utf8mb4_unicode_ci&readTimeout=30s&writeTimeout=1m&"
                         "timeout=5s&tls=false&allowNativePasswords=true&allowCleartextPasswords=0&"
                         "maxAllowedPacket=4194304&interpolateParams=true&multiStatements=false&rejectReadOnly=T&"
                         "clientFoundRows=F&columnsWithAlias=true");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->collation, "utf8mb4_unicode_ci");
  // The charset is expected to be the collation's text before its first underscore, as with
  // latin1_swedish_ci giving latin1 below.
  EXPECT_EQ(c->charset, "utf8mb4");
  EXPECT_EQ(c->read_timeout, 30s);
  // writeTimeout=1m is expected as 60s, so minute units are read.
  EXPECT_EQ(c->write_timeout, 60s);
  EXPECT_EQ(c->connect_timeout, 5s);
  EXPECT_EQ(c->max_allowed_packet, 4194304u);
  EXPECT_TRUE(c->columns_with_alias);
  // A plugin list is expected here because the allow flags were given. Native passwords are
  // allowed and cleartext is not.
  ASSERT_TRUE(c->auth_plugins);
  EXPECT_NE(c->auth_plugins->find("mysql_native_password"), std::string::npos);
  EXPECT_EQ(c->auth_plugins->find("mysql_clear_password"), std::string::npos);

  // plugins_hold and plugins_lack are substrings that the plugin list must contain or must not
  // contain. When left empty, that check is skipped.
  struct Case {
    std::string params;
    std::string charset, collation;
    std::optional<std::string> plugins_hold, plugins_lack;
  } cases[] = {
      {"collation=latin1_swedish_ci", "latin1", "latin1_swedish_ci", {}, {}},
      // charset wins over collation, as the form documents.
      {"collation=utf8mb4_unicode_ci&charset=utf8", "utf8", "", {}, {}},
      {"allowNativePasswords=false", "utf8mb4", "", "client_ed25519", "mysql_native_password"},
      {"allowCleartextPasswords=true", "utf8mb4", "", "mysql_clear_password", {}},
      {"maxAllowedPacket=0", "utf8mb4", "", {}, {}},
  };
  for (const auto& k : cases) {
    auto r = ParseMySQLDSN(base + k.params);
    ASSERT_TRUE(r) << k.params << ": " << r.error().message();
    EXPECT_EQ(r->charset, k.charset) << k.params;
    EXPECT_EQ(r->collation, k.collation) << k.params;
    if (k.plugins_hold) {
      // value_or("") makes a hold check fail when no list was produced at all.
      EXPECT_NE(r->auth_plugins.value_or("").find(*k.plugins_hold), std::string::npos) << k.params;
    }
    if (k.plugins_lack) {
      EXPECT_EQ(r->auth_plugins.value_or("").find(*k.plugins_lack), std::string::npos) << k.params;
    }
  }
  // When neither allow flag appears, no plugin list is expected.
  EXPECT_FALSE(ParseMySQLDSN(base + "parseTime=true")->auth_plugins);

  // Zones, charset lists and TLS modes.
  struct Setting {
    std::string params;
    bool local;
    std::string zone, charset, tls;
  } settings[] = {
      {"loc=Europe%2FBerlin", false, "Europe/Berlin", "utf8mb4", "false"},
      {"loc=America%2FArgentina%2FBuenos_Aires", false, "America/Argentina/Buenos_Aires", "utf8mb4", "false"},
      {"loc=Etc%2FGMT%2B5", false, "Etc/GMT+5", "utf8mb4", "false"},
      {"loc=Local", true, "", "utf8mb4", "false"},
      {"loc=Europe%2FBerlin&loc=UTC", false, "", "utf8mb4", "false"},
      {"loc=", false, "", "utf8mb4", "false"},
      {"charset=utf8mb4,utf8", false, "", "utf8mb4,utf8", "false"},
      {"charset=latin1", false, "", "latin1", "false"},
      {"tls=preferred", false, "", "utf8mb4", "preferred"},
      {"tls=PREFERRED", false, "", "utf8mb4", "preferred"},
      {"tls=Skip-Verify", false, "", "utf8mb4", "skip-verify"},
      {"tls=1", false, "", "utf8mb4", "true"},
      {"tls=F", false, "", "utf8mb4", "false"},
  };
  for (const auto& k : settings) {
    auto r = ParseMySQLDSN(base + k.params);
    ASSERT_TRUE(r) << k.params << ": " << r.error().message();
    EXPECT_EQ(r->local_time, k.local) << k.params;
    // A missing zone is compared as "".
    EXPECT_EQ(r->zone ? r->zone->Name() : "", k.zone) << k.params;
    EXPECT_EQ(r->charset, k.charset) << k.params;
    EXPECT_EQ(r->tls, k.tls) << k.params;
  }

  // Rejected here are zones that look like paths, a bare "Europe", and lowercase "local", although
  // "Local" is accepted above. Wherever the password appears, in a value, in one charset item or
  // in a parameter name, the message shows "********" in its place.
  struct Bad {
    std::string params, error;
  } bad[] = {
      {"readTimeout=soon", "invalid value for readTimeout: soon"},
      {"writeTimeout=", "invalid value for writeTimeout: "},
      {"collation=utf8mb4_bin;drop", "invalid value for collation: utf8mb4_bin;drop"},
      {"maxAllowedPacket=-1", "invalid value for maxAllowedPacket: -1"},
      {"allowNativePasswords=yes", "invalid value for allowNativePasswords: yes"},
      {"multiStatements=maybe", "invalid value for multiStatements: maybe"},
      {"columnsWithAlias=2", "invalid value for columnsWithAlias: 2"},
      {"parseTime=on", "invalid value for parseTime: on"},
      {"serverPubKey=x", "unsupported connection parameter serverPubKey"},
      {"loc=Mars%2FOlympus_Mons", "invalid value for loc: unknown time zone Mars/Olympus_Mons"},
      {"loc=..%2F..%2F..%2Fetc%2Fpasswd", "invalid value for loc: unknown time zone ../../../etc/passwd"},
      {"loc=%2Fetc%2Flocaltime", "invalid value for loc: unknown time zone /etc/localtime"},
      {"loc=Europe", "invalid value for loc: unknown time zone Europe"},
      {"loc=local", "invalid value for loc: unknown time zone local"},
      {"charset=utf8mb4,", "invalid value for charset: utf8mb4,"},
      {"charset=,utf8", "invalid value for charset: ,utf8"},
      {"charset=utf8;drop,latin1", "invalid value for charset: utf8;drop,latin1"},
      {"tls=custom", "invalid value for tls: no TLS configuration named custom exists (use true, false, skip-verify "
                     "or preferred)"},
      // A value that repeats the password never shows it.
      {"tls=Pw-s3cret", "invalid value for tls: no TLS configuration named ******** exists (use true, false, "
                        "skip-verify or preferred)"},
      {"loc=Pw-s3cret", "invalid value for loc: unknown time zone ********"},
      {"charset=utf8,Pw-s3cret", "invalid value for charset: utf8,********"},
      {"Pw-s3cret=1", "unsupported connection parameter ********"},
  };
  for (const auto& b : bad) {
    auto r = ParseMySQLDSN(base + b.params);
    ASSERT_FALSE(r) << b.params;
    EXPECT_EQ(r.error().message(), b.error);
  }
}

}  // namespace
}  // namespace orvane::platform::sql

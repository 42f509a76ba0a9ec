/*
 * Table checks for the two masking entry points, each case giving an input, a secret where needed,
 * and the exact expected text. MaskSecret must mask only occurrences that stand whole.
 * MaskConnectionSecrets must hide passwords in URL and DSN user parts, keyword lists, query
 * parameters and ";" lists, and leave texts without a password unchanged.
 */
#include "pkg/base/secret.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

// Traces: in "hunter2hunter2", each copy touches a word byte ("2" before "h"), so neither is
// whole. "_" and the bytes of "é" are word bytes but "-" is not, so only "pw" and "pw-1" are
// masked. A secret whose edges are quotes or "@" is masked even with "x" right after it. For ":"
// (no word byte), the one after ")" stays and only the one inside quotes goes.
TEST(MaskSecretTest, WholeOccurrencesOnlySoThatNoMaskSpellsThePassword) {
  struct Case {
    std::string text, secret, want;
  } cases[] = {
      // A one-letter password: the words that hold the letter stay, the
      // value that is the password goes.
      {"Error 1142 (42000): SELECT command denied to user 'r'@'127.0.0.1' for table `cg`.`orders`", "r",
       "Error 1142 (42000): SELECT command denied to user '********'@'127.0.0.1' for table `cg`.`orders`"},
      {"password authentication failed for user \"pass\"", "pass",
       "password authentication failed for user \"********\""},
      // The forms in which connection texts carry it.
      {"missing \"=\" after \"u:Secret9@h\" in connection info string", "Secret9",
       "missing \"=\" after \"u:********@h\" in connection info string"},
      {"at \"dbname=db password=hunter2 host=h\": refused", "hunter2", "at \"dbname=db password=******** host=h\": refused"},
      {"hunter2", "hunter2", "********"},
      {"hunter2hunter2 hunter2", "hunter2", "hunter2hunter2 ********"},
      // Edges that are no word characters need no boundary.
      {"password='p w'x", "'p w'", "password=********x"},
      {"user x:@pw@ at ", "@pw@", "user x:******** at "},
      {"pw_1 pw pw-1 épw pwé", "pw", "pw_1 ******** ********-1 épw pwé"},
      // Punctuation alone: only where it stands apart.
      {"Error 1045 (28000): denied; password ':' given", ":", "Error 1045 (28000): denied; password '********' given"},
      {"nothing here", "", "nothing here"},
      {"", "x", ""},
  };
  for (const auto& c : cases) {
    // Puts both the text and the secret on any failure in this pass, as several cases share a
    // text.
    SCOPED_TRACE(c.text + " / " + c.secret);
    EXPECT_EQ(MaskSecret(c.text, c.secret), c.want);
  }
}

// Traces: "app@db" has no ":" so it stays. The key match ignores case and allows blanks around
// "=". A quoted value runs past its \' escape and is masked with its quotes. In "p@ss@tcp" the
// last "@" before "?" ends the password. ";" ends a value. "nopassword" is not the whole word, and
// "user=a@b" has no ":" before its "@". An empty "password=" value is left as it is.
TEST(MaskConnectionSecretsTest, ConnectionStringsNeverShowPasswords) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"postgres://app:s3cret@db:5432/shop?sslmode=disable", "postgres://app:********@db:5432/shop?sslmode=disable"},
      {"postgresql://app@db/shop", "postgresql://app@db/shop"},
      {"postgres://db/shop?user=app&password=s3cret&sslmode=require",
       "postgres://db/shop?user=app&password=********&sslmode=require"},
      {"host=db user=app password=s3cret dbname=shop", "host=db user=app password=******** dbname=shop"},
      {"host=db PASSWORD = 'se cr\\'et' dbname=shop", "host=db PASSWORD = ******** dbname=shop"},
      {"app:p@ss@tcp(db:3306)/shop?parseTime=true", "app:********@tcp(db:3306)/shop?parseTime=true"},
      {"Server=db;Password=s3cret;Database=shop", "Server=db;Password=********;Database=shop"},
      {"host=db nopassword=x user=a@b", "host=db nopassword=x user=a@b"},
      {"/var/data/file.db", "/var/data/file.db"},
      {"password=", "password="},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConnectionSecrets(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvane::base

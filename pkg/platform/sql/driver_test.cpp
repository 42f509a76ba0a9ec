#include "pkg/platform/sql/driver.h"

#include <gtest/gtest.h>

namespace orvane::platform::sql {
namespace {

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
    SCOPED_TRACE(c.text + " / " + c.secret);
    EXPECT_EQ(MaskSecret(c.text, c.secret), c.want);
  }
}

}  // namespace
}  // namespace orvane::platform::sql

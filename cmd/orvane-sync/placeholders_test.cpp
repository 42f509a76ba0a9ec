// The announced commands repeat what they were asked, say the operation is
// pending and fail, so that no script takes them for a run that moved data.
#include <gtest/gtest.h>

#include "testing/support/cli_test_support.h"

namespace orvane::cli::testing {
namespace {

// Adds nothing to CliTest; the tests use its Run and Home.
class PlaceholderTest : public CliTest {};

// Each case names the arguments and the exact standard output. Every case must also exit 1 and
// print a single error line with no usage text.
TEST_F(PlaceholderTest, ExactOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The cases cover the optional lines. -n and -c add lines before the pending one, and -m
  // replaces the Mode that otherwise reads incremental. --job-id and -f change the logs line.
  std::vector<Case> cases = {
      {{"migrate", "-s", "db1", "-d", "s3"}, "Starting migration from 'db1' to 's3'\nMigration implementation pending (Phase 3)\n"},
      {{"migrate", "--source", "a b", "--destination", "c", "-n", "nightly", "-c", "/tmp/x.json"},
       "Starting migration from 'a b' to 'c'\nMigration name: nightly\nUsing config: /tmp/x.json\n"
       "Migration implementation pending (Phase 3)\n"},
      {{"sync", "-s", "a", "-d", "b"}, "Starting incremental sync from 'a' to 'b'\nSync implementation pending (Phase 5)\n"},
      {{"sync", "-s", "a", "-d", "b", "-c", "cfg"},
       "Starting incremental sync from 'a' to 'b'\nUsing config: cfg\nSync implementation pending (Phase 5)\n"},
      {{"validate", "-s", "a", "-d", "b"}, "Validating connectivity: 'a' -> 'b'\nValidation implementation pending (Phase 3)\n"},
      {{"validate", "-s", "a", "-d", "b", "--config", "c"},
       "Validating connectivity: 'a' -> 'b'\nUsing config: c\nValidation implementation pending (Phase 3)\n"},
      {{"status"}, "Migration status (format: human)\nStatus implementation pending (Phase 3)\n"},
      {{"status", "--output", "json"}, "Migration status (format: json)\nStatus implementation pending (Phase 3)\n"},
      {{"schedule", "list"}, "Listing schedules...\nSchedule implementation pending (Phase 5)\n"},
      {{"schedule", "create", "-n", "nightly", "-s", "src", "-d", "dst", "-c", "0 0 2 * * *"},
       "Creating schedule 'nightly': src -> dst (0 0 2 * * *)\nMode: incremental\nSchedule implementation pending (Phase 5)\n"},
      {{"schedule", "create", "-n", "n", "-s", "s", "-d", "d", "-c", "@daily", "-m", "initial"},
       "Creating schedule 'n': s -> d (@daily)\nMode: initial\nSchedule implementation pending (Phase 5)\n"},
      {{"schedule", "delete", "sch-1"}, "Deleting schedule: sch-1\nSchedule implementation pending (Phase 5)\n"},
      {{"schedule", "enable", "sch-2"}, "Enabling schedule: sch-2\nSchedule implementation pending (Phase 5)\n"},
      {{"schedule", "disable", "sch-3"}, "Disabling schedule: sch-3\nSchedule implementation pending (Phase 5)\n"},
      {{"migrations", "list"}, "Listing all migrations\nMigration list pending (Phase 3)\n"},
      {{"migrations", "list", "-s", "Paused"}, "Listing migrations with state: Paused\nMigration list pending (Phase 3)\n"},
      {{"migrations", "resume", "job-1"}, "Resuming migration: job-1\nResume implementation pending (Phase 4)\n"},
      {{"migrations", "pause", "job-2"}, "Pausing migration: job-2\nPause implementation pending (Phase 3)\n"},
      {{"migrations", "cancel", "job-3"}, "Cancelling migration: job-3\nCancel implementation pending (Phase 3)\n"},
      {{"logs"}, "Viewing application logs (follow: false)\nLogs implementation pending (Phase 3)\n"},
      {{"logs", "-f"}, "Viewing application logs (follow: true)\nLogs implementation pending (Phase 3)\n"},
      {{"logs", "--job-id", "j1"}, "Viewing logs for job: j1 (follow: false)\nLogs implementation pending (Phase 3)\n"},
      {{"logs", "--job-id", "j1", "-f"}, "Viewing logs for job: j1 (follow: true)\nLogs implementation pending (Phase 3)\n"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    // The printed argument list labels any failed expectation with its case.
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 1) << what << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    // One line naming the command, no usage text: nothing was mistyped.
    std::string cmd = c.args[0];
    // For the two groups, the error names both words, as NotAvailableYet drops only the path's
    // first word. For example, {"schedule", "delete", "sch-1"} expects "schedule delete is not
    // available...".
    if (cmd == "schedule" || cmd == "migrations") cmd += " " + c.args[1];
    EXPECT_EQ(r.err, "Error: " + cmd + " is not available from the command line yet; schedules run with "
                     "'orvane-sync serve'\n")
        << what;
  }
  // They touch nothing, not even the configuration folder.
  EXPECT_FALSE(std::filesystem::exists(Home() / ".config"));
}

// --help on each placeholder, groups and subcommands alike, must succeed and show the sentence
// that Announced puts into the long help.
TEST_F(PlaceholderTest, HelpSaysTheOperationIsNotAvailableYet) {
  // This must match the placeholder's constant word for word, because the find below looks for it
  // exactly.
  const std::string sentence =
      "This operation is not available from the command line yet; schedules in the configuration file run with "
      "'orvane-sync serve'.";
  // Subcommands are listed besides their groups because Announced rewrites the subcommands on its
  // own recursion.
  for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{
           {"migrate"}, {"sync"}, {"validate"}, {"status"}, {"logs"}, {"schedule"}, {"schedule", "create"},
           {"schedule", "delete"}, {"migrations"}, {"migrations", "resume"}}) {
    auto args = path;
    args.push_back("--help");
    auto r = Run(args);
    // Help exits 0 even though running the same command fails with 1.
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(path);
    // The short text, two newlines and the sentence make up the long text, and RenderHelp adds a
    // blank line before Usage. That gives the sentence between blank lines with Usage right after.
    EXPECT_NE(r.out.find("\n\n" + sentence + "\n\nUsage:\n"), std::string::npos)
        << ::testing::PrintToString(path) << r.out;
  }
  // A command that works says nothing of the kind.
  EXPECT_EQ(Run({"config", "--help"}).out.find(sentence), std::string::npos);
}

}  // namespace
}  // namespace orvane::cli::testing

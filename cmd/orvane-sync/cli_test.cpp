// The entry and the command tree, through the real binary.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "pkg/base/utf8.h"
#include "testing/support/cli_test_support.h"

namespace orvane::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class EntryTest : public CliTest {};

TEST_F(EntryTest, NoArgumentsPrintsTheRootHelp) {
  auto r = Run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith("A cross-platform tool for migrating on-premises data to orvane's cloud platform.\n"
                                "Supports MySQL, PostgreSQL, SQLite databases and file systems.\n\nUsage:\n"));
  // The fourteen commands in their order, then the parser's help command.
  std::vector<std::string> order = {"gui",      "serve",      "migrate", "sync",    "validate", "status",  "config",
                                    "schedule", "migrations", "logs",    "upgrade", "service",  "info",    "ingest",
                                    "help"};
  size_t pos = r.out.find("Available Commands:\n");
  ASSERT_NE(pos, std::string::npos);
  for (const auto& name : order) {
    size_t at = r.out.find("\n  " + name + " ", pos);
    ASSERT_NE(at, std::string::npos) << name;
    pos = at + 1;
  }
  EXPECT_THAT(r.out, HasSubstr("  info        Display build information, platform details, and configuration paths\n"));
}

TEST_F(EntryTest, VersionFlag) {
  for (const char* flag : {"-v", "--version"}) {
    auto r = Run({flag});
    EXPECT_EQ(r.code, 0) << flag;
    EXPECT_EQ(r.out, "orvane-sync version 1.0.15\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  // The version flag belongs to the root only.
  auto r = Run({"config", "-v"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: unknown shorthand flag: 'v' in -v\n"));
}

TEST_F(EntryTest, GroupsWithoutSubcommandPrintTheirHelp) {
  struct Case {
    std::string group;
    std::vector<std::string> subs;
  };
  for (const Case& c : std::vector<Case>{{"config", {"init", "show", "validate", "path", "edit", "reset"}},
                                         {"schedule", {"list", "create", "delete", "enable", "disable"}},
                                         {"migrations", {"list", "resume", "pause", "cancel"}},
                                         {"service", {"install", "uninstall", "status", "start", "stop", "restart", "logs"}}}) {
    auto r = Run({c.group});
    EXPECT_EQ(r.code, 0) << c.group;
    EXPECT_EQ(r.err, "") << c.group;
    EXPECT_THAT(r.out, HasSubstr("Usage:\n  orvane-sync " + c.group + " [command]\n")) << c.group;
    size_t pos = r.out.find("Available Commands:\n");
    for (const auto& s : c.subs) {
      size_t at = r.out.find("\n  " + s + " ", pos);
      EXPECT_NE(at, std::string::npos) << c.group << " " << s;
      pos = at == std::string::npos ? pos : at + 1;
    }
  }
}

TEST_F(EntryTest, HelpFlagAndHelpCommandAgree) {
  auto flag = Run({"service", "logs", "--help"});
  auto cmd = Run({"help", "service", "logs"});
  EXPECT_EQ(flag.code, 0);
  EXPECT_EQ(cmd.code, 0);
  EXPECT_EQ(flag.out, cmd.out);
  EXPECT_THAT(flag.out, HasSubstr("Usage:\n  orvane-sync service logs [flags]\n"));
  EXPECT_THAT(flag.out, HasSubstr("  -n, --lines int   Number of lines to show (default 50)\n"));
  EXPECT_THAT(flag.out, HasSubstr("  -f, --follow      Follow log output (like tail -f)\n"));

  // Help wins over missing required flags.
  auto m = Run({"migrate", "-h"});
  EXPECT_EQ(m.code, 0);
  EXPECT_THAT(m.out, HasSubstr("  -s, --source string        Source configuration name (required)\n"));

  auto gui = Run({"help", "gui"});
  EXPECT_THAT(gui.out, StartsWith("Launch the native graphical user interface for orvane Sync\n\nUsage:\n  orvane-sync gui [flags]\n"));
  auto info = Run({"info", "--help"});
  EXPECT_THAT(info.out, StartsWith("Display diagnostic information about orvane-sync including:\n"
                                   "  - Version and build information\n  - Platform and architecture\n"
                                   "  - Configuration file locations\n  - Data directory paths\n  - Service status\n\n"));
  auto un = Run({"service", "uninstall", "-h"});
  EXPECT_THAT(un.out, StartsWith("Remove the orvane-sync service from the system.\n\nThis will:\n"
                                 "  - Stop the service if running\n  - Remove the service configuration\n"
                                 "  - Disable automatic startup\n\n"));
}

TEST_F(EntryTest, FailingCommandIsReportedTwiceWithUsage) {
  auto r = Run({"schedule", "delete"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: accepts 1 arg(s), received 0\n"
            "Usage:\n"
            "  orvane-sync schedule delete [id] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for delete\n"
            "\n"
            "Error: accepts 1 arg(s), received 0\n");
}

TEST_F(EntryTest, UnknownCommandGivesTheHelpHint) {
  auto r = Run({"nosuch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: unknown command \"nosuch\" for \"orvane-sync\"\n"
            "Run 'orvane-sync --help' for usage.\n"
            "Error: unknown command \"nosuch\" for \"orvane-sync\"\n");
  auto g = Run({"config", "nosuch"});
  EXPECT_EQ(g.code, 1);
  EXPECT_THAT(g.err, StartsWith("Error: unknown command \"nosuch\" for \"orvane-sync config\"\n"
                                "Run 'orvane-sync config --help' for usage.\n"));
}

TEST_F(EntryTest, ParserErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string usage;  // the usage line that follows
  };
  std::vector<Case> cases = {
      {{"schedule", "enable", "a", "b"}, "accepts 1 arg(s), received 2", "orvane-sync schedule enable [id] [flags]"},
      {{"migrations", "resume", "a", "b"}, "accepts 1 arg(s), received 2", "orvane-sync migrations resume [id] [flags]"},
      {{"migrations", "cancel"}, "accepts 1 arg(s), received 0", "orvane-sync migrations cancel [id] [flags]"},
      {{"migrate", "-d", "dst"}, "--source is required", "orvane-sync migrate [flags]"},
      {{"schedule", "create", "-n", "x", "-s", "a", "-d", "b"}, "--cron is required", "orvane-sync schedule create [flags]"},
      {{"logs", "--bogus"}, "unknown flag: --bogus", "orvane-sync logs [flags]"},
      {{"status", "-o"}, "flag needs an argument: --output", "orvane-sync status [flags]"},
      {{"service", "logs", "-n", "0x10"}, "invalid argument \"0x10\" for \"-n, --lines\" flag: not a decimal whole number",
       "orvane-sync service logs [flags]"},
      {{"service", "logs", "--lines=ten"}, "invalid argument \"ten\" for \"-n, --lines\" flag: not a decimal whole number",
       "orvane-sync service logs [flags]"},
      {{"ingest", "--overlap", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--overlap\" flag: value out of range", "orvane-sync ingest [flags]"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\nUsage:\n  " + c.usage + "\n")) << what;
    EXPECT_THAT(r.err, ::testing::EndsWith("\n\nError: " + c.error + "\n")) << what;
  }
}

TEST_F(EntryTest, ExtraWordsAreIgnoredAndTheLastFlagWins) {
  auto r = Run({"status", "extra", "words", "-o", "json", "--output", "yaml"});
  EXPECT_EQ(r.code, 1);  // a placeholder: it fails after its lines
  EXPECT_EQ(r.out, "Migration status (format: yaml)\nStatus implementation pending (Phase 3)\n");
  auto b = Run({"logs", "-f", "--follow=false"});
  EXPECT_EQ(b.out, "Viewing application logs (follow: false)\nLogs implementation pending (Phase 3)\n");
}

// The ways of writing a flag's value, through the placeholders that repeat
// their values. "--flag=" is the empty value and never takes the next word.
TEST_F(EntryTest, FlagValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string pending = "Migration implementation pending (Phase 3)\n";
  std::vector<Case> cases = {
      {{"migrate", "-s", "a", "-d", "b", "--name=", "-c", "cfg"},
       "Starting migration from 'a' to 'b'\nUsing config: cfg\n" + pending},
      {{"migrate", "-s", "a", "-d", "b", "-n=", "-c", "cfg"}, "Starting migration from 'a' to 'b'\nUsing config: cfg\n" + pending},
      {{"migrate", "-s=a", "-d=b"}, "Starting migration from 'a' to 'b'\n" + pending},
      {{"migrate", "-sa", "-db"}, "Starting migration from 'a' to 'b'\n" + pending},
      {{"migrate", "--source=a", "--destination", "b", "--name=x=y"},
       "Starting migration from 'a' to 'b'\nMigration name: x=y\n" + pending},
      {{"migrate", "--source", "a", "-d", "b", "--name", "nightly"},
       "Starting migration from 'a' to 'b'\nMigration name: nightly\n" + pending},
      // An empty value still sets a required flag.
      {{"migrate", "--source=", "-d", "b"}, "Starting migration from '' to 'b'\n" + pending},
      // A value that looks like a subcommand or a flag is a value.
      {{"schedule", "create", "-n", "list", "-s", "s", "-d", "d", "-c=@daily"},
       "Creating schedule 'list': s -> d (@daily)\nMode: incremental\nSchedule implementation pending (Phase 5)\n"},
      {{"status", "-o=json"}, "Migration status (format: json)\nStatus implementation pending (Phase 3)\n"},
      {{"status", "--output="}, "Migration status (format: )\nStatus implementation pending (Phase 3)\n"},
      {{"logs", "-f=false"}, "Viewing application logs (follow: false)\nLogs implementation pending (Phase 3)\n"},
      {{"logs", "--job-id=", "-f"}, "Viewing application logs (follow: true)\nLogs implementation pending (Phase 3)\n"},
      // After "--" every word is an argument.
      {{"status", "--", "--output=json"}, "Migration status (format: human)\nStatus implementation pending (Phase 3)\n"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << what << r.err;
    EXPECT_THAT(r.err, StartsWith("Error: ")) << what;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Usage:"))) << what;
  }

  // Values that do not fit the flag's type are refused, the empty one too.
  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Bad& b : std::vector<Bad>{
           {{"logs", "--follow="}, "invalid argument \"\" for \"-f, --follow\" flag: not true or false"},
           {{"logs", "-f="}, "invalid argument \"\" for \"-f, --follow\" flag: not true or false"},
           {{"service", "logs", "--lines="}, "invalid argument \"\" for \"-n, --lines\" flag: not a decimal whole number"},
           {{"service", "logs", "-n=5x"}, "invalid argument \"5x\" for \"-n, --lines\" flag: not a decimal whole number"}}) {
    auto r = Run(b.args);
    std::string what = ::testing::PrintToString(b.args);
    EXPECT_EQ(r.code, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_THAT(r.err, StartsWith("Error: " + b.error + "\nUsage:\n")) << what;
  }
}

// The window does not end by itself: the run is cut off once it is up, which
// its desktop log file shows. The banner and that file show that the desktop
// application started.
std::function<bool()> WindowIsUp(const std::filesystem::path& home) {
  return [log = home / ".config/orvane-sync/logs/migrations.log"] { return std::filesystem::exists(log); };
}

// Mistakes that used to pass unnoticed: each is refused with status 1, says
// what would have been accepted, and does nothing else.
TEST_F(EntryTest, RefusesWhatWouldMislead) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"help", "nosuch"}, "unknown command \"nosuch\" for \"orvane-sync\"\nRun 'orvane-sync --help' for usage.\n"},
           {{"help", "config", "nosuch"},
            "unknown command \"nosuch\" for \"orvane-sync config\"\nRun 'orvane-sync config --help' for usage.\n"},
           {{"upgrade", "--channel", "nightly"}, "unknown release channel \"nightly\" (accepted: stable, beta)\n"},
           {{"upgrade", "--channel="}, "unknown release channel \"\" (accepted: stable, beta)\n"},
           {{"service", "logs", "-n", "-3"}, "invalid line count -3 (0 or more)\n"},
       }) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error)) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(Home() / "Library")) << "service logs made its folder";
  // Known topics and channels still work.
  EXPECT_EQ(Run({"help", "config", "show"}).code, 0);
}

// A missing folder is the first thing said, before any server is asked.
TEST_F(EntryTest, IngestChecksTheFolderFirst) {
  auto r = Run({"ingest", "-d", Temp("no-such-folder").string(), "--chroma-url", "http://127.0.0.1:1",
                "--nvembed-url", "http://127.0.0.1:1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: failed to read directory: " + Temp("no-such-folder").string() + ": "));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("127.0.0.1")));
  orvane::testing::WriteFile(Temp("a-file"), "x");
  auto f = Run({"ingest", "-d", Temp("a-file").string(), "--chroma-url", "http://127.0.0.1:1"});
  EXPECT_THAT(f.err, StartsWith("Error: failed to read directory: " + Temp("a-file").string() + ": not a folder\n"));
}

// Without a display the toolkit would abort the process; the command says
// what is missing instead.
TEST_F(EntryTest, GuiWithoutADisplaySaysSo) {
  SetEnv("WAYLAND_DISPLAY", "");
  SetEnv("QT_QPA_PLATFORM", "");
  auto r = Run({"gui"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: cannot open the window: no display (set DISPLAY, or QT_QPA_PLATFORM=offscreen to run without one)\n");
}

void ExpectWindowStarted(const CliResult& r, const std::filesystem::path& home) {
  EXPECT_EQ(r.code, -1) << r.err;
  EXPECT_THAT(r.out, StartsWith("🚀 Starting orvane Sync GUI...\n"));
  EXPECT_TRUE(std::filesystem::exists(home / ".config/orvane-sync/logs/migrations.log")) << r.err;
}

TEST_F(EntryTest, GuiOpensTheWindowAndIgnoresExtraWords) {
  SetEnv("QT_QPA_PLATFORM", "offscreen");
  EndWhen(WindowIsUp(Home()));
  auto r = Run({"gui", "ignored"});
  ExpectWindowStarted(r, Home());
}

// Names and paths from outside (the home folder, a file name, a word the
// parser refused) reach the terminal escaped, in the command's own output and
// in its "Error: " line: no control byte and nothing but UTF-8.
TEST_F(EntryTest, TextsFromOutsideReachTheTerminalEscaped) {
  // A line feed and a tab too: a name must not add an "Error: " line.
  const std::string hostile = "h\x1b]0;TITLE\x07\x1b[2J\rcr\xff\nError: forged\tx";
  const std::string shown = "h\\x1b]0;TITLE\\x07\\x1b[2J\\rcr\\xff\\nError: forged\\tx";
  const auto home = Temp(hostile);
  std::filesystem::create_directories(home);
  const std::string file = (home / "note.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string out_has, err_has;
  } cases[] = {
      {{"config", "init"}, "✓ Configuration initialized at " + Temp(shown).string() + "/.config/orvane-sync/config.json\n", ""},
      {{"config", "path"}, Temp(shown).string() + "/.config/orvane-sync/config.json\n", ""},
      {{"info"}, "  Logs:       " + Temp(shown).string() + "/Library/Logs/orvane-sync\n", ""},
      {{hostile}, "", "Error: unknown command \"" + shown + "\" for \"orvane-sync\"\n"},
      {{"ingest", "--chroma-url", "http://127.0.0.1:9", "--nvembed-url", "http://127.0.0.1:9", "-f", file},
       "Ingesting file: " + Temp(shown).string() + "/note.txt\n", "Error: ingestion failed: open " + Temp(shown).string() + "/note.txt: "},
  };
  SetEnv("HOME", home.string());
  for (const auto& c : cases) {
    auto r = Run(c.args);
    const std::string what = c.args.front();
    EXPECT_THAT(r.out, HasSubstr(c.out_has)) << what;
    EXPECT_THAT(r.err, HasSubstr(c.err_has)) << what;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("\nError: forged"))) << what;
    for (const std::string* text : {&r.out, &r.err}) {
      EXPECT_TRUE(base::utf8::Valid(*text)) << what << ": " << *text;
      for (unsigned char ch : *text) EXPECT_FALSE((ch < 0x20 && ch != '\n') || ch == 0x7f) << what << ": " << *text;
    }
  }
}

// A reader of standard error that leaves before the last "Error: " line
// (`... 2>&1 | head -n 2`) leaves status 1, never an abort. Made certain
// here: the pipe holds less than both reports, so the last one waits until
// the reader has taken the first and gone.
TEST_F(EntryTest, AReaderThatLeavesBeforeTheLastErrorLineLeavesStatusOne) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
  const std::string name(2500, 'x');
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::string bin = ORVANE_SYNC_BINARY, arg = name;
  char* argv[] = {bin.data(), arg.data(), nullptr};
  std::string home = "HOME=" + Home().string();
  char* envp[] = {home.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  const std::string first = "Error: unknown command \"" + name + "\" for \"orvane-sync\"\nRun 'orvane-sync --help' for usage.\n";
  std::string got;
  char buf[512];
  while (got.size() < first.size()) {
    ssize_t n = ::read(p[0], buf, std::min(sizeof buf, first.size() - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, first);
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
}

// A reader of standard output that leaves (`config show | head -1`) ends the
// command quietly with status 0. Made certain here: the reader has gone
// before the command starts, and the output is larger than what standard
// output buffers, so a write meets the closed pipe.
TEST_F(EntryTest, AReaderOfTheOutputThatLeavesEndsTheCommandQuietly) {
  std::string sources;
  for (int i = 0; i < 400; ++i)
    sources += fmt::format("{}{{\"ID\":\"src-{}\",\"Name\":\"share {}\",\"SourceType\":\"FileSystem\",\"Path\":\"/srv/{}\"}}",
                           i ? "," : "", i, i, i);
  orvane::testing::WriteFile(Home() / ".config/orvane-sync/config.json",
                             "{\"sources\":[" + sources + "],\"version\":1,\"encrypted\":false}");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "show"},
                                              std::vector<std::string>{"config", "show", "-o", "json"}}) {
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ::close(out[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> words = {ORVANE_SYNC_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + Home().string();
    char* envp[] = {home.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << args.back();
    EXPECT_EQ(got, "") << args.back();
  }
}

// The bundle is recognised from the path the executable was started by, made
// absolute: a copy inside Foo.app/Contents/MacOS opens the window (here:
// reaches the gui command) when started without arguments.
class BundleTest : public CliTest {
 protected:
  void SetUp() override {
    macos_ = Temp("Foo.app") / "Contents" / "MacOS";
    std::filesystem::create_directories(macos_);
    bundled_ = macos_ / "orvane-sync";
    std::filesystem::copy_file(ORVANE_SYNC_BINARY, bundled_);
    // The window of a start without arguments, cut off once it is up.
    SetEnv("QT_QPA_PLATFORM", "offscreen");
    EndWhen(WindowIsUp(Home()));
  }
  std::filesystem::path macos_, bundled_;
};

TEST_F(BundleTest, NoArgumentsInsideABundleRunsGui) {
  auto r = Run({}, "", bundled_.string());
  ExpectWindowStarted(r, Home());
}

TEST_F(BundleTest, ArgumentsInsideABundleAreParsedAsUsual) {
  auto r = Run({"-v"}, "", bundled_.string());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "orvane-sync version 1.0.15\n");
}

TEST_F(BundleTest, RelativeStartFromInsideTheBundle) {
  auto r = Run({}, "", "./orvane-sync", macos_.string());
  // posix_spawn resolves "./orvane-sync" against the child's folder.
  ExpectWindowStarted(r, Home());
}

TEST_F(BundleTest, StartedThroughPath) {
  // argv[0] is then the bare name; the path the system started is used.
  SetEnv("PATH", macos_.string() + ":/usr/bin:/bin");
  auto r = Run({"-c", "exec orvane-sync"}, "", "/bin/sh");
  ExpectWindowStarted(r, Home());
}

TEST_F(BundleTest, OutsideABundleNoArgumentsPrintsHelp) {
  auto other = Temp("Foo.application") / "orvane-sync";
  std::filesystem::create_directories(other.parent_path());
  std::filesystem::copy_file(ORVANE_SYNC_BINARY, other);
  auto r = Run({}, "", other.string());
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("Available Commands:"));
  // A link into a bundle is not resolved: it is started from outside.
  auto link = Temp("linked-orvane-sync");
  std::filesystem::create_symlink(bundled_, link);
  auto l = Run({}, "", link.string());
  EXPECT_EQ(l.code, 0);
  EXPECT_THAT(l.out, HasSubstr("Available Commands:"));
}

}  // namespace
}  // namespace orvane::cli::testing

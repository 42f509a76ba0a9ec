// The service commands and info, through the real binary, against the
// stateful fake launchctl and a recording tail from testing/fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/version.h"
#include "testing/support/cli_test_support.h"
#include "testing/support/plist_reader.h"

namespace orvane::cli::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The platform line that every status and install banner prints, built from the operating system
// and architecture the binary was built for.
const std::string kPlatform = "Platform: " + std::string(base::kBuildOS) + "/" + std::string(base::kBuildArch);

// Each test runs the real binary with launchctl and tail replaced by fakes, chosen through
// environment variables; the fake launchctl keeps its state in a per-test folder, where marker
// files steer it and its calls are recorded.
class ServiceCmdTest : public CliTest {
 protected:
  // Set before every test, so each one starts with no agent loaded, no recorded calls and the
  // fakes in place; a test may override a variable afterwards.
  void SetUp() override {
    SetEnv("ORVANE_TEST_LAUNCHCTL", ORVANE_SOURCE_DIR "/testing/fakes/launchctl");
    SetEnv("FAKE_LAUNCHCTL_STATE", State().string());
    SetEnv("ORVANE_TEST_TAIL", ORVANE_SOURCE_DIR "/testing/fakes/tail");
    SetEnv("FAKE_TAIL_CALLS", (Temp("tail-calls")).string());
  }
  // The fake launchctl's state folder: it holds the "calls" record and the "loaded" marker, and
  // tests drop "fail-start" or "fail-load" markers here.
  std::filesystem::path State() const { return Temp("launchd-state"); }
  // Where install is expected to write the launch agent, under the test's home, named after the
  // label team.orvane.sync.
  std::string Plist() const { return (Home() / "Library/LaunchAgents/team.orvane.sync.plist").string(); }
  std::string LogDir() const { return (Home() / "Library/Logs/orvane-sync").string(); }
  // Creates an empty marker file; only its presence matters to the fake, so the content is left
  // blank.
  void Touch(const std::string& name) { orvane::testing::WriteFile(State() / name, ""); }
  // Returns the fake tail's recorded arguments, one per line, in call order; LogsRunTail's
  // expected list shows a "--" line after each call's arguments.
  std::vector<std::string> TailCalls() {
    std::vector<std::string> out;
    std::string text = orvane::testing::ReadFile(Temp("tail-calls"));
    size_t b = 0;
    // Only newline-terminated pieces are taken; text after the last newline is dropped.
    for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) out.push_back(text.substr(b, e - b));
    return out;
  }
};

// The steps share one home and one fake launchctl state, so each expectation depends on what the
// steps before it left behind.
TEST_F(ServiceCmdTest, Lifecycle) {
  // Install records the resolved executable path, so the expected text uses the canonical form of
  // the built binary.
  const std::string exe = std::filesystem::canonical(ORVANE_SYNC_BINARY).string();

  auto r = Run({"service", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "orvane Sync Service Status\n=========================\n\n" + kPlatform + "\n"
                   "Status: Not installed\n\nTo install, run: orvane-sync service install\n");

  r = Run({"service", "install"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "orvane Sync Service Installation\n================================\n" + kPlatform + "\n\n"
                   "Installing service...\n  Name: orvane-sync\n  Executable: " + exe + "\n"
                   "  Arguments: [serve --daemon]\n  Auto-start: true\n\n"
                   "Service installed successfully!\n\nLaunchAgent plist: " + Plist() + "\n"
                   "Logs: ~/Library/Logs/orvane-sync/\n\nTo start the service, run: orvane-sync service start\n");
  // Parsed with Python's property-list reader rather than matched as text, so the keys, the array
  // and the boolean are checked as values.
  auto plist = orvane::testing::ReadPlistWithPython(Plist());
  EXPECT_EQ(plist["Label"], "team.orvane.sync");
  EXPECT_EQ(plist["ProgramArguments"], nlohmann::json::array({exe, "serve", "--daemon"}));
  EXPECT_EQ(plist["WorkingDirectory"], std::filesystem::path(exe).parent_path().string());
  EXPECT_EQ(plist["RunAtLoad"], true);
  EXPECT_EQ(plist["StandardOutPath"], LogDir() + "/orvane-sync.log");
  EXPECT_TRUE(std::filesystem::is_directory(LogDir()));

  // A second install is refused: exit 1, a warning and hint on standard output, and the error line
  // at the end of standard error.
  r = Run({"service", "install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, EndsWith("Warning: Service is already installed.\n"
                              "Use 'orvane-sync service uninstall' first to reinstall.\n"));
  EXPECT_THAT(r.err, EndsWith("\nError: service already installed\n"));

  // Loading started it (RunAtLoad).
  r = Run({"service", "status"});
  // The fake launchctl hands out process numbers in sequence: the start at load gives 512, the
  // later restart from a stopped state 513, and the stop-and-start restart 514.
  EXPECT_EQ(r.out, "orvane Sync Service Status\n=========================\n\n" + kPlatform + "\n"
                   "Status: Installed\nState: Running\nPID: 512\n\nService config: " + Plist() + "\n"
                   "\nLogs\n----\nLog file: " + LogDir() + "/daemon.log\n\nView logs:\n  tail -f " + LogDir() +
                   "/daemon.log\n");
  EXPECT_EQ(Run({"service", "start"}).out, "Service is already running.\n");

  // Stopping twice is not an error: the second run only reports that the agent is already stopped
  // and still exits 0.
  r = Run({"service", "stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Stopping service...\nService stopped successfully!\n");
  r = Run({"service", "stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Service is already stopped.\n");
  EXPECT_THAT(Run({"service", "status"}).out, HasSubstr("Status: Installed\nState: Stopped\n\nService config: "));

  // Restart of a stopped agent only starts it.
  r = Run({"service", "restart"});
  // From a stopped agent, restart prints no "Stopping" line.
  EXPECT_EQ(r.out, "Starting service...\nService restarted successfully!\n");
  r = Run({"service", "restart"});
  EXPECT_EQ(r.out, "Stopping service...\nStarting service...\nService restarted successfully!\n");
  EXPECT_THAT(Run({"service", "status"}).out, HasSubstr("State: Running\nPID: 514\n"));
  r = Run({"service", "stop"});
  r = Run({"service", "start"});
  EXPECT_EQ(r.out, "Starting service...\nService started successfully!\n");

  // Uninstall must remove both the property list and the fake's "loaded" marker; repeating it
  // exits 0 with a notice.
  r = Run({"service", "uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "orvane Sync Service Uninstallation\n==================================\n\n"
                   "Removing service...\nService uninstalled successfully!\n");
  EXPECT_FALSE(std::filesystem::exists(Plist()));
  EXPECT_FALSE(std::filesystem::exists(State() / "loaded"));
  r = Run({"service", "uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "orvane Sync Service Uninstallation\n==================================\n\nService is not installed.\n");
}

// Without an installed agent, start and restart add the install hint to the error while stop does
// not; nothing goes to standard output.
TEST_F(ServiceCmdTest, CommandsOnAMissingAgent) {
  struct Case {
    std::string sub;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"start", "service is not installed - run 'orvane-sync service install' first"},
           {"stop", "service is not installed"},
           {"restart", "service is not installed - run 'orvane-sync service install' first"}}) {
    auto r = Run({"service", c.sub});
    EXPECT_EQ(r.code, 1) << c.sub;
    EXPECT_EQ(r.out, "") << c.sub;
    // The error appears twice on standard error: once before the usage text and again as the final
    // report line.
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\nUsage:\n")) << c.sub;
    EXPECT_THAT(r.err, EndsWith("\nError: " + c.error + "\n")) << c.sub;
  }
}

// With --start, install loads the agent and then starts it by label; the calls record must end
// with exactly those two calls.
TEST_F(ServiceCmdTest, InstallWithStartAndUser) {
  auto r = Run({"service", "install", "--start", "--user", "alice"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Auto-start: true\n  Run as user: alice\n\n"));
  EXPECT_THAT(r.out, EndsWith("Logs: ~/Library/Logs/orvane-sync/\n\nStarting service...\nService started successfully!\n"));
  EXPECT_THAT(orvane::testing::ReadFile(State() / "calls"),
              EndsWith("load " + Plist() + "\nstart team.orvane.sync\n"));
}

// A failed start leaves the agent installed, while a failed load removes the property list again
// so that nothing is half installed.
TEST_F(ServiceCmdTest, InstallFailures) {
  Touch("fail-start");
  auto r = Run({"service", "install", "--start"});
  EXPECT_EQ(r.code, 1);
  // The error wraps the fake's exit status and the output it printed on failure.
  const std::string e1 = "service installed but failed to start: failed to start service: exit status 1\nOutput: fake start failure\n";
  EXPECT_THAT(r.err, StartsWith("Error: " + e1 + "\nUsage:\n"));
  EXPECT_THAT(r.err, EndsWith("\nError: " + e1 + "\n"));
  EXPECT_TRUE(std::filesystem::exists(Plist()));

  // Uninstalling first gives the load-failure case a fresh install to fail.
  Run({"service", "uninstall"});
  Touch("fail-load");
  r = Run({"service", "install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, EndsWith("\nError: failed to install service: failed to load service: exit status 1\n"
                              "Output: fake load failure\nThe agent definition " + Plist() +
                              " was removed again; nothing is installed.\n"));
  // Nothing is left half done: not installed, and a retry installs.
  EXPECT_FALSE(std::filesystem::exists(Plist()));
  EXPECT_THAT(Run({"service", "status"}).out, HasSubstr("Status: Not installed\n"));
  // With the marker gone the fake load succeeds, proving the failed attempt left nothing that
  // blocks a retry.
  std::filesystem::remove(State() / "fail-load");
  r = Run({"service", "install"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(Plist()));
}

// With both streams in one file, the command's own lines come before the
// error report.
TEST_F(ServiceCmdTest, ErrorReportFollowsTheCommandsOutput) {
  Touch("fail-load");
  // Standard output and standard error land in one file, so the order depends on standard output
  // being flushed before "Error:" is written, as Main does.
  auto r = RunCombined({"service", "install"});
  EXPECT_EQ(r.code, 1);
  size_t own = r.out.find("Installing service...\n");
  size_t report = r.out.find("Error: failed to install service");
  ASSERT_NE(own, std::string::npos) << r.out;
  ASSERT_NE(report, std::string::npos) << r.out;
  EXPECT_LT(own, report) << r.out;
  EXPECT_THAT(r.out, StartsWith("orvane Sync Service Installation\n"));
}

TEST_F(ServiceCmdTest, InstallThroughALinkRecordsTheResolvedPath) {
  // The folder name holds &, <, > and ', each of which must be escaped in the property list's XML.
  auto dir = Temp("R&D <bin> 'x'");
  std::filesystem::create_directories(dir);
  auto real = dir / "orvane-sync";
  std::filesystem::copy_file(ORVANE_SYNC_BINARY, real);
  auto link = Temp("link-to-orvane-sync");
  std::filesystem::create_symlink(real, link);

  // Run through the symbolic link: the banner and the property list must still show the real
  // file's path, not the link's.
  auto r = Run({"service", "install"}, "", link.string());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Executable: " + real.string() + "\n"));
  std::string text = orvane::testing::ReadFile(Plist());
  // In the raw file the special characters appear as XML entities.
  EXPECT_THAT(text, HasSubstr("R&amp;D &lt;bin&gt; &apos;x&apos;/orvane-sync</string>"));
  auto plist = orvane::testing::ReadPlistWithPython(Plist());
  // Once parsed, the entities turn back into the original characters, so the path equals the real
  // file's path.
  EXPECT_EQ(plist["ProgramArguments"][0], real.string());
  EXPECT_EQ(plist["WorkingDirectory"], dir.string());
}

// Before the daemon has written anything, logs exits 0 with advice, creates the log folder and
// never runs tail.
TEST_F(ServiceCmdTest, LogsBeforeTheDaemonHasWritten) {
  auto r = Run({"service", "logs"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Log file not found: " + LogDir() + "/daemon.log\n\nThe service may not have run yet.\n"
                   "Try starting the service first: orvane-sync service start\n");
  EXPECT_TRUE(std::filesystem::is_directory(LogDir()));
  EXPECT_FALSE(std::filesystem::exists(Temp("tail-calls")));
}

// Without launchd (no launchctl to run) the service commands end at once,
// saying that they need macOS and what to do instead; the log is still shown
// where the daemon wrote it.
TEST_F(ServiceCmdTest, WithoutLaunchdTheCommandsSaySoPlainly) {
  // A launchctl path that does not exist stands for a system without launchd.
  SetEnv("ORVANE_TEST_LAUNCHCTL", Temp("no-launchctl").string());
  const std::string why = "the service commands need macOS: they manage a launchd agent, and this system has no "
                          "launchd (" + Temp("no-launchctl").string() + " not found); run 'orvane-sync serve --daemon' "
                          "under the system's own service manager instead (a systemd user unit, for example)";
  // Every agent subcommand fails the same way, with nothing on standard output, and none of them
  // writes a property list.
  for (const char* cmd : {"install", "uninstall", "status", "start", "stop", "restart"}) {
    auto r = Run({"service", cmd});
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_THAT(r.err, EndsWith("Error: " + why + "\n")) << cmd;
  }
  EXPECT_FALSE(std::filesystem::exists(Plist()));

  auto r = Run({"service", "logs"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Log file not found: " + LogDir() + "/daemon.log\n\n"
                   "The daemon writes it when it runs as 'orvane-sync serve --daemon'.\n");
  orvane::testing::WriteFile(LogDir() + "/daemon.log", "line 1\nline 2\n");
  r = Run({"service", "logs", "-n", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Log file: " + LogDir() + "/daemon.log\n\nline 2\n");
}

TEST_F(ServiceCmdTest, LogsRunTail) {
  std::string log = LogDir() + "/daemon.log";
  std::string lines;
  // Sixty lines, so a count of 2 shows only the last two and the default count differs from the
  // file's length.
  for (int i = 1; i <= 60; ++i) lines += "line " + std::to_string(i) + "\n";
  orvane::testing::WriteFile(log, lines);

  auto r = Run({"service", "logs", "-n", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Log file: " + log + "\n\nline 59\nline 60\n");

  r = Run({"service", "logs", "-n", "100", "-f"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("Log file: " + log + "\n\nPress Ctrl+C to stop following logs...\n\nline 1\n"));

  Run({"service", "logs"});
  // "--lines=010" reaches tail as "10", and "--follow" as "-f", as the last call in the list below
  // shows; a bare logs call passes "-n 50".
  Run({"service", "logs", "--lines=010", "--follow"});
  EXPECT_EQ(TailCalls(), (std::vector<std::string>{"-n", "2", log, "--", "-n", "100", "-f", log, "--", "-n", "50", log,
                                                    "--", "-n", "10", "-f", log, "--"}));
}

// A hang-up or TERM sent to the command alone (Ctrl+C reaches the whole
// process group, tail included) ends `service logs -f` and its tail: the
// command reaps tail, then ends by the signal it got.
TEST_F(ServiceCmdTest, FollowingEndsTailWhateverSignalEndsTheCommand) {
  orvane::testing::WriteFile(LogDir() + "/daemon.log", "line 1\n");
  // SIGINT is included too, although Ctrl+C would normally reach the whole process group; here
  // each signal is sent to the command alone.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    // A separate pipe per signal, since mkfifo fails on a name that already exists.
    const std::string fifo = Temp("tail-pid-" + std::to_string(sig)).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the child starts, so that its write finds a reader.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Child child({"service", "logs", "-f"}, Home().string(),
                {"ORVANE_TEST_TAIL=" ORVANE_SOURCE_DIR "/testing/fakes/tail",
                 "FAKE_TAIL_CALLS=" + Temp("tail-calls").string(), "FAKE_TAIL_PID=" + fifo});
    // tail's process number, once it runs (the limit only turns a hang into a failure).
    pollfd p{fd, POLLIN, 0};
    // Waits up to 60 seconds for the fake tail to write its process number into the pipe.
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "tail never started";
    char buf[32] = {};
    ASSERT_GT(::read(fd, buf, sizeof buf - 1), 0);
    ::close(fd);
    // buf was zero-filled and read one byte short of its size, so it stays terminated for stol.
    const pid_t tail = static_cast<pid_t>(std::stol(buf));
    ASSERT_GT(tail, 0);

    // Only the command gets the signal; tail must be ended by the command itself.
    child.Signal(sig);
    // Wait reports death by signal as the negated signal number, so SIGTERM expects -15.
    EXPECT_EQ(child.Wait(), -sig) << child.err();
    // kill with signal 0 only probes; ESRCH means no such process remains.
    const bool gone = ::kill(tail, 0) != 0 && errno == ESRCH;
    // A surviving tail is killed so it does not outlive the test, but the test still fails.
    if (!gone) ::kill(tail, SIGKILL);
    EXPECT_TRUE(gone) << "tail " << tail << " outlived the command ended by signal " << sig;
    EXPECT_THAT(child.out(), HasSubstr("Press Ctrl+C to stop following logs...\n"));
  }
}

// Started from a folder whose path a property list cannot hold, install
// writes nothing, says nothing of success, and names the byte.
TEST_F(ServiceCmdTest, InstallFromAFolderAPropertyListCannotHoldIsRefused) {
  struct Case {
    // folder is the raw name, shown its escaped form in messages, and why the reason with a {}
    // slot for the byte's position.
    std::string folder, shown, why;
  } cases[] = {
      {"bin\x01" "dir", "bin\\x01dir", "the control byte 0x01 (at byte {}), which a property list cannot hold"},
      {"caf\xe9", "caf\\xe9", "the byte 0xe9 (at byte {}), which is not UTF-8 (a property list holds UTF-8 text only)"},
  };
  for (const auto& c : cases) {
    const auto dir = Temp(c.folder);
    std::filesystem::create_directories(dir);
    const auto exe = dir / "orvane-sync";
    std::filesystem::copy_file(ORVANE_SYNC_BINARY, exe);
    // The 1-based position of the offending byte in the executable path: the path up to "bin" or
    // "caf" plus one; if Temp("bin") is 10 characters long, the 0x01 byte is byte 11.
    const std::size_t at = Temp(c.folder.substr(0, 3)).string().size() + 1;
    auto r = Run({"service", "install"}, "", exe.string());
    EXPECT_EQ(r.code, 1) << c.shown;
    // The Executable line is still printed, with the byte escaped, before install refuses.
    EXPECT_THAT(r.out, HasSubstr("  Executable: " + Temp(c.shown).string() + "/orvane-sync\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Service installed successfully!")));
    EXPECT_THAT(r.err, EndsWith("Error: failed to install service: the executable path " + Temp(c.shown).string() +
                                "/orvane-sync holds " + fmt::format(fmt::runtime(c.why), at) + "\n"));
    // Nothing is written, and status still reports no agent afterwards.
    EXPECT_FALSE(std::filesystem::exists(Plist())) << c.shown;
    EXPECT_THAT(Run({"service", "status"}).out, HasSubstr("Status: Not installed\n"));
  }
}

TEST_F(ServiceCmdTest, TailFailureFailsTheCommand) {
  orvane::testing::WriteFile(LogDir() + "/daemon.log", "line 1\n");
  // A tail that exits with status 1 makes logs fail with that status as its error.
  SetEnv("ORVANE_TEST_TAIL", "/bin/false");
  auto r = Run({"service", "logs"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, EndsWith("\nError: exit status 1\n"));
}

// The log is read as the daemon writes it: a link planted at its place is not
// followed (its target is not shown), a pipe there is never waited on, and
// neither reaches tail.
TEST_F(ServiceCmdTest, ALogThatIsALinkOrAPipeOrAFolderIsRefused) {
  const std::string log = LogDir() + "/daemon.log";
  // A decoy file whose content must never reach the output through a planted link.
  orvane::testing::WriteFile(Temp("elsewhere"), "another file's secret\n");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string why;
  } cases[] = {
      {"link", [&] { std::filesystem::create_symlink(Temp("elsewhere"), log); },
       "open " + log + ": a symbolic link, which is not followed"},
      {"dangling link", [&] { std::filesystem::create_symlink(Temp("nowhere"), log); },
       "open " + log + ": a symbolic link, which is not followed"},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, "open " + log + ": not a regular file"},
      {"folder", [&] { std::filesystem::create_directories(log); }, "open " + log + ": not a regular file"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(LogDir());
    c.plant();
    // Following is requested so a pipe planted at the log's place would block if it were ever
    // opened for reading.
    auto r = Run({"service", "logs", "-f"});
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_THAT(r.out, Not(HasSubstr("secret"))) << c.what;
    EXPECT_THAT(r.err, EndsWith("Error: failed to read the log file: " + c.why + "\n")) << c.what;
    // Each planted object is removed before the next case plants its own at the same path.
    std::filesystem::remove_all(log);
  }
  // Tail was run in none of the cases.
  EXPECT_FALSE(std::filesystem::exists(Temp("tail-calls")));
}

TEST_F(ServiceCmdTest, InfoReportsTheAgent) {
  auto r = Run({"info"});
  EXPECT_EQ(r.code, 0);
  const std::string home = Home().string();
  const std::string exe = std::filesystem::canonical(ORVANE_SYNC_BINARY).string();
  // The report opens with the Build section; later sections are checked piece by piece because the
  // compiler and CPU lines vary.
  EXPECT_THAT(r.out, StartsWith("orvane Sync Information\n======================\n\nBuild\n-----\n"
                                "  Version:    1.0.15\n  Commit:     dev\n  Compiler:   "));
  EXPECT_THAT(r.out, HasSubstr("\n\nPlatform\n--------\n  OS:           " + std::string(base::kBuildOS) +
                               "\n  Architecture: " + std::string(base::kBuildArch) + "\n  CPUs:         "));
  EXPECT_THAT(r.out, HasSubstr("\n\nPaths\n-----\n  Executable: " + exe + "\n  Config:     " + home +
                               "/.config/orvane-sync\n  Data:       " + home + "/.local/share/orvane-sync\n"
                               "  Logs:       " + home + "/Library/Logs/orvane-sync\n  Service:    " + Plist() + "\n\n"));
  EXPECT_THAT(r.out, EndsWith("\nService\n-------\n  Status: Not installed\n"));
  // info creates nothing.
  EXPECT_FALSE(std::filesystem::exists(Home() / "Library"));
  EXPECT_FALSE(std::filesystem::exists(Home() / ".config"));

  ASSERT_EQ(Run({"service", "install"}).code, 0);
  // After install the fake agent runs with process number 512; after a stop info reports Stopped.
  EXPECT_THAT(Run({"info"}).out, EndsWith("\n  Status: Running (PID 512)\n"));
  Run({"service", "stop"});
  EXPECT_THAT(Run({"info"}).out, EndsWith("\n  Status: Stopped\n"));
}

}  // namespace
}  // namespace orvane::cli::testing

// `serve` as the launch agent runs it: the real binary as a child process on a
// throw-away HOME, driven by hang-ups and a terminate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/text.h"
#include "pkg/base/utf8.h"
#include "testing/support/aws_cli.h"
#include "testing/support/event.h"
#include "testing/support/service_env.h"

extern char** environ;

namespace orvane::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A descriptor that becomes readable when the process ends (the system
// call: this glibc's header declares it without C linkage).
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits until the process behind pidfd has ended; false when limit passed first.
bool AwaitExit(int pidfd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// A child whose standard output and error are collected as they come.
class Child {
 public:
  // Signals in `ignored` start out ignored (a shell sets them so, then runs
  // the program in its place), so that one sent before the program has
  // installed its handlers is lost instead of ending it.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::vector<std::string>& ignored = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    std::string bin = ORVANE_SYNC_BINARY;
    std::vector<std::string> a = args, e = env;
    if (!ignored.empty()) {
      std::string script = "trap ''";
      for (const auto& sig : ignored) script += " " + sig;
      script += "; exec \"$0\" \"$@\"";
      a.insert(a.begin(), {"-c", script, bin});
      bin = "/bin/sh";
    }
    argv.push_back(bin.data());
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "spawn " << bin;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (pid_ > 0) {
      pidfd_ = PidFd(pid_);
      if (pidfd_ < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    }
    reader_ = std::jthread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        {
          std::lock_guard lk(mu_);
          out_.append(buf, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  std::string Out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::size_t Count(const std::string& text) {
    std::lock_guard lk(mu_);
    return CountLocked(text);
  }
  // Waits until text has appeared at least n times.
  bool WaitFor(const std::string& text, std::size_t n = 1,
               std::chrono::milliseconds limit = orvane::testing::kSafetyLimit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return CountLocked(text) >= n; });
  }
  // Waits until pred holds for the output so far.
  bool WaitForOutput(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds limit = orvane::testing::kSafetyLimit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(out_); });
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Sends sig again and again until the child ends (for a signal it ignores
  // until its handler is installed); the exit status as Wait gives it.
  int SignalUntilExit(int sig, std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      Signal(sig);
      int st = Wait(200ms);  // the pace of the resent signal: no verdict hangs on it
      if (exited_) return st;
    }
    return -1;
  }
  // The exit status, or -1 when it did not end in time (or a signal ended it).
  int Wait(std::chrono::milliseconds limit = 60s) {
    if (pidfd_ < 0 || !AwaitExit(pidfd_, limit)) return -1;
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    exited_ = true;
    reader_.join();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  std::size_t CountLocked(const std::string& text) const {
    std::size_t n = 0;
    for (auto p = out_.find(text); p != std::string::npos; p = out_.find(text, p + 1)) ++n;
    return n;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::jthread reader_;
};

using orvane::testing::ShellQuote;

class ServeTest : public ::testing::Test {
 protected:
  // Our environment without what could point the child elsewhere.
  std::vector<std::string> Env(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("AWS_")) continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + home_.str());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  void WriteConfig(const std::string& text) {
    orvane::testing::WriteFile(home_ / ".config/orvane-sync/config.json", text);
  }
  orvane::testing::TempDir home_;
};

TEST_F(ServeTest, DaemonModeLogsToItsFileAndEndsOnInterrupt) {
  // The signal queues are installed only after that line: until then an
  // interrupt would end the program by its default action.
  Child c({"serve", "--daemon"}, Env({}), {"INT"});
  ASSERT_TRUE(c.WaitFor("no active schedules configured")) << c.Out();
  EXPECT_EQ(c.SignalUntilExit(SIGINT), 0) << c.Out();
  std::string out = c.Out();
  EXPECT_EQ(out.find("orvane Sync Scheduler"), std::string::npos) << "daemon mode prints no banner";
  // Standard output is a pipe here: plain levels, as in the file.
  EXPECT_NE(out.find("\tinfo\t"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
  std::string file = orvane::testing::ReadFile(home_ / "Library/Logs/orvane-sync/daemon.log");
  for (const char* line : {"\tinfo\t", "loaded configuration: 0 sources, 0 destinations, 0 schedules",
                           "received signal interrupt, initiating shutdown", "all jobs completed",
                           "daemon shutdown complete"}) {
    EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;
  }
  EXPECT_EQ(fs::status(home_ / "Library/Logs/orvane-sync/daemon.log").permissions() & fs::perms::all,
            fs::perms(0600));
  // No configuration: where it was looked for is said.
  EXPECT_NE(file.find("no configuration file at " + (home_ / ".config/orvane-sync/config.json").string() +
                      ": nothing is scheduled"),
            std::string::npos)
      << file;
}

// Something put in the log file's place: a link is not followed (its target
// is never written) and a pipe is not waited on. The daemon says why and
// runs on, logging to standard output.
TEST_F(ServeTest, ALogFileThatIsALinkOrAPipeIsToldAndTheDaemonRunsOn) {
  const fs::path dir = home_ / "Library/Logs/orvane-sync";
  const fs::path log = dir / "daemon.log";
  const fs::path target = home_ / "elsewhere.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"link", [&] { fs::create_symlink(target, log); }, "a symbolic link, which is not followed"},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.plant();
    Child child({"serve", "--daemon"}, Env({}), {"INT"});
    ASSERT_TRUE(child.WaitFor("no active schedules configured")) << child.Out();
    EXPECT_NE(child.Out().find("failed to open log file: open " + log.string() + ": " + c.why +
                               "; logging to standard output only"),
              std::string::npos)
        << child.Out();
    EXPECT_EQ(child.SignalUntilExit(SIGINT), 0) << child.Out();
    EXPECT_NE(child.Out().find("daemon shutdown complete"), std::string::npos) << child.Out();
    EXPECT_FALSE(fs::exists(target));
  }
}

// A relative path is refused by the run in the words of `config validate`.
TEST_F(ServeTest, ARunRefusesARelativePathAsValidateDoes) {
  WriteConfig(R"({"sources": [{"ID": "src-1", "Name": "files", "SourceType": "FileSystem", "Path": "data"}],
    "destinations": [{"ID": "dst-1", "Name": "bucket", "DestType": "S3", "BucketName": "orvane-test", "Region": "us-east-1"}],
    "schedules": [{"ID": "sch-1", "Name": "often", "SourceID": "src-1", "DestinationID": "dst-1",
                   "CronExpression": "@every 1s", "Enabled": true}],
    "version": 1, "encrypted": false})");
  const std::string words =
      "source 'files' has path 'data', which is not absolute: the path must be an absolute, readable folder";
  Child validate({"config", "validate"}, Env({}));
  EXPECT_EQ(validate.Wait(), 1) << validate.Out();
  EXPECT_NE(validate.Out().find("  • " + words + "\n"), std::string::npos) << validate.Out();

  Child c({"serve"}, Env({}), {"INT"});
  ASSERT_TRUE(c.WaitFor("migration failed")) << c.Out();
  EXPECT_NE(c.Out().find("failed to create source: " + words), std::string::npos) << c.Out();
  EXPECT_EQ(c.SignalUntilExit(SIGINT), 0) << c.Out();
}

// The help says what the test above shows: daemon mode logs to its file as
// well as to the terminal.
TEST_F(ServeTest, HelpSaysWhereDaemonModeLogs) {
  Child c({"serve", "--help"}, Env({}));
  EXPECT_EQ(c.Wait(), 0) << c.Out();
  EXPECT_NE(c.Out().find("Daemon mode (--daemon) writes the log to\n"
                         "~/Library/Logs/orvane-sync/daemon.log as well as to the terminal (standard\n"
                         "output)"),
            std::string::npos)
      << c.Out();
  EXPECT_EQ(c.Out().find("instead of the terminal"), std::string::npos) << c.Out();
}

TEST_F(ServeTest, AnUnreadableConfigurationEndsTheCommand) {
  WriteConfig("{ not json");
  Child c({"serve"}, Env({}));
  EXPECT_EQ(c.Wait(), 1) << c.Out();
  EXPECT_NE(c.Out().find("Error: failed to load configuration: failed to parse config file: "), std::string::npos)
      << c.Out();
}

// A file nested past the parser's limit: no start, or a failed reload after
// which the daemon runs on and a good file is taken again.
TEST_F(ServeTest, ADocumentNestedTooDeepFailsTheStartOrTheReload) {
  const std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"version\":1}";
  const std::string why = "failed to parse config file: JSON nested deeper than 128 levels (at byte 134)";
  WriteConfig(deep);
  Child start({"serve"}, Env({}));
  EXPECT_EQ(start.Wait(), 1) << start.Out();
  EXPECT_NE(start.Out().find("Error: failed to load configuration: " + why + "\n"), std::string::npos) << start.Out();

  const std::string good = R"({"sources": [], "destinations": [], "schedules": [], "version": 1, "encrypted": false})";
  WriteConfig(good);
  Child c({"serve", "--daemon"}, Env({}), {"HUP", "TERM"});
  ASSERT_TRUE(c.WaitFor("no active schedules configured")) << c.Out();
  WriteConfig(deep);
  // A hang-up that came before the daemon watched for it was ignored (the
  // shell's trap): sent again until one is taken.
  bool failed_reload = false;
  for (int i = 0; i < 100 && !failed_reload; ++i) {
    c.Signal(SIGHUP);
    failed_reload = c.WaitFor("failed to reload configuration: " + why, 1, 1s);
  }
  ASSERT_TRUE(failed_reload) << c.Out();
  WriteConfig(good);
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitFor("configuration reloaded")) << c.Out();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Out();
  EXPECT_NE(c.Out().find("daemon shutdown complete"), std::string::npos) << c.Out();
}

TEST_F(ServeTest, RunsScheduledMigrationsIntoS3ThroughHangupsAndATerminate) {
  ORVANE_REQUIRE_S3_SERVER(s3);
  const std::string prefix = fmt::format("serve-test-{}/", ::getpid());
  // Its output with its errors; a failure shows in what the checks compare.
  auto aws = [cli = orvane::testing::AwsCli{s3.endpoint, s3.access_key, s3.secret_key}](const std::string& args) {
    int status = 0;
    return cli.Run(args + " 2>&1", &status);
  };
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] { aws("s3 rm --recursive --quiet " + ShellQuote("s3://" + s3.bucket + "/" + prefix)); }};

  orvane::testing::WriteFile(home_ / "data/hello.txt", "hello from the schedule\n");
  orvane::testing::WriteFile(home_ / "data/reports/q1.csv", std::string(300'000, 'q'));
  auto config = [&](const std::string& schedule_name, bool enabled) {
    nlohmann::ordered_json doc = {
        {"sources", {{{"ID", "src-1"}, {"Name", "Sample files"}, {"SourceType", "FileSystem"},
                      {"Path", (home_ / "data").string()}}}},
        {"destinations", {{{"ID", "dst-1"}, {"Name", "Local S3"}, {"DestType", "S3"}, {"BucketName", s3.bucket},
                           {"Prefix", prefix}, {"Region", "us-east-1"}}}},
        {"schedules", {{{"ID", "sch-1"}, {"Name", schedule_name}, {"SourceID", "src-1"}, {"DestinationID", "dst-1"},
                        {"CronExpression", "@every 1s"}, {"Enabled", enabled}, {"Mode", "incremental"}}}},
        {"version", 1},
        {"encrypted", false},
    };
    return doc.dump(2);
  };
  WriteConfig(config("Every second", true));

  Child c({"serve"}, Env({"AWS_ENDPOINT_URL_S3=" + s3.endpoint, "AWS_ACCESS_KEY_ID=" + s3.access_key,
                          "AWS_SECRET_ACCESS_KEY=" + s3.secret_key, "AWS_REGION=us-east-1",
                          "AWS_CONFIG_FILE=/dev/null", "AWS_SHARED_CREDENTIALS_FILE=/dev/null"}));
  // The job task's line carries the final counts: both files, every byte.
  ASSERT_TRUE(c.WaitFor("migration completed\t{\"job_id\"", 2)) << c.Out();
  std::string out = c.Out();
  EXPECT_TRUE(out.starts_with("orvane Sync Scheduler\n====================\nVersion: 1.0.15\nMode: interactive\n\n"
                              "Loading configuration and starting scheduler...\nPress Ctrl+C to stop...\n\n"))
      << out;
  EXPECT_NE(out.find("scheduled 'Every second' with cron '@every 1s'"), std::string::npos);
  EXPECT_NE(out.find("\"name\":\"Every second (scheduled)\""), std::string::npos);
  EXPECT_NE(out.find("\"bytes_transferred\":300024"), std::string::npos) << out;
  EXPECT_EQ(aws("s3 cp " + ShellQuote("s3://" + s3.bucket + "/" + prefix + "hello.txt") + " -"),
            "hello from the schedule\n");
  EXPECT_NE(aws("s3 ls --recursive " + ShellQuote("s3://" + s3.bucket + "/" + prefix)).find(prefix + "reports/q1.csv"),
            std::string::npos);

  // A hang-up picks up the changed schedule; running jobs go on.
  WriteConfig(config("Renamed", true));
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitFor("configuration reloaded")) << c.Out();
  ASSERT_TRUE(c.WaitFor("executing scheduled migration: Renamed")) << c.Out();

  // A broken file leaves nothing scheduled until a good one comes back.
  WriteConfig("{ broken");
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitFor("failed to reload configuration: failed to parse config file:")) << c.Out();
  // Firings that began before the reload end first: every firing has
  // started its job, and every started job has logged its end.
  auto all_firings_ended = [](const std::string& out) {
    std::set<std::string> started, ended;
    std::size_t firings_seen = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      firings_seen += line.find("executing scheduled migration:") != std::string::npos;
      auto id_at = line.find("{\"job_id\":\"");
      if (id_at == std::string::npos) continue;
      std::string id = line.substr(id_at + 11, 36);
      if (line.find("\tmigration started\t") != std::string::npos) started.insert(id);
      if (line.find("\tmigration completed\t") != std::string::npos ||
          line.find("\tmigration failed\t") != std::string::npos)
        ended.insert(id);
    }
    return firings_seen == started.size() && std::includes(ended.begin(), ended.end(), started.begin(), started.end());
  };
  ASSERT_TRUE(c.WaitForOutput(all_firings_ended)) << c.Out();
  // That nothing fires while the file is broken is shown on a clock the
  // test moves, in the daemon's own tests; here the lines tell the order.
  std::size_t firings = c.Count("executing scheduled migration:");
  WriteConfig(config("Back again", true));
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitFor("executing scheduled migration: Back again")) << c.Out();
  {
    std::string o = c.Out();
    const auto failed = o.find("failed to reload configuration: failed to parse config file:");
    const auto back = o.find("configuration reloaded", failed);
    ASSERT_NE(back, std::string::npos) << o;
    EXPECT_EQ(o.find("executing scheduled migration:", failed), o.find("executing scheduled migration: Back again"))
        << "a firing between the failed reload and the good one\n"
        << o;
    EXPECT_EQ(c.Count("executing scheduled migration:") - c.Count("executing scheduled migration: Back again"),
              firings);
  }

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Out();
  out = c.Out();
  for (const char* line : {"received signal terminated, initiating shutdown", "shutting down daemon...",
                           "scheduler stopped", "daemon shutdown complete"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(out.find("Error:"), std::string::npos) << out;
}

// A tree whose names look like log lines and terminal commands: daemon.log
// (and standard output) keep one record a line, the names escaped inside
// their messages, and no line reads as a completion it is not.
TEST_F(ServeTest, NamesThatLookLikeLogLinesStayInsideTheirRecord) {
  ORVANE_REQUIRE_S3_SERVER(s3);
  const std::string prefix = fmt::format("serve-forge-{}/", ::getpid());
  orvane::testing::AwsCli aws{s3.endpoint, s3.access_key, s3.secret_key};
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    int st = 0;
    aws.Run("s3 rm --recursive --quiet " + ShellQuote("s3://" + s3.bucket + "/" + prefix) + " 2>&1", &st);
  }};
  const std::string forge =
      "forge\n2026-12-17T00:00:00.000Z\tinfo\tdaemon/daemon.cpp:212\tmigration completed\t{\"job_id\":\"FORGED\"}";
  // Above the size at which each worker logs the file it starts.
  orvane::testing::WriteFile(home_ / "data" / forge, std::string(11 * 1024 * 1024, 'f'));
  orvane::testing::WriteFile(home_ / "data" / "title\x1b]0;TITLE\x07\x1b[2J", "small");
  nlohmann::ordered_json doc = {
      {"sources", {{{"ID", "src-1"}, {"Name", "Tree"}, {"SourceType", "FileSystem"}, {"Path", (home_ / "data").string()}}}},
      {"destinations", {{{"ID", "dst-1"}, {"Name", "S3"}, {"DestType", "S3"}, {"BucketName", s3.bucket},
                         {"Prefix", prefix}, {"Region", "us-east-1"}}}},
      {"schedules", {{{"ID", "sch-1"}, {"Name", "Once a second"}, {"SourceID", "src-1"}, {"DestinationID", "dst-1"},
                      {"CronExpression", "@every 1s"}, {"Enabled", true}, {"Mode", "initial"}}}},
      {"version", 1},
      {"encrypted", false},
  };
  WriteConfig(doc.dump(2));
  Child c({"serve", "--daemon"}, Env({"AWS_ENDPOINT_URL_S3=" + s3.endpoint, "AWS_ACCESS_KEY_ID=" + s3.access_key,
                                      "AWS_SECRET_ACCESS_KEY=" + s3.secret_key, "AWS_REGION=us-east-1",
                                      "AWS_CONFIG_FILE=/dev/null", "AWS_SHARED_CREDENTIALS_FILE=/dev/null"}));
  // The job task's line, with the final counts, ends the first run.
  ASSERT_TRUE(c.WaitFor("\tmigration completed\t{\"job_id\"", 2)) << c.Out();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Out();
  // The object is there under its name, every byte of it.
  int status = 0;
  std::string head = aws.Run("s3api head-object --bucket " + ShellQuote(s3.bucket) + " --key " +
                                 ShellQuote(prefix + forge) + " 2>&1",
                             &status);
  EXPECT_NE(head.find("\"ContentLength\": 11534336"), std::string::npos) << head;

  for (const std::string& log :
       {orvane::testing::ReadFile(home_ / "Library/Logs/orvane-sync/daemon.log"), c.Out()}) {
    EXPECT_TRUE(base::utf8::Valid(log));
    bool large_line = false;
    for (const std::string& line : base::Split(log.substr(0, log.size() - 1), "\n")) {
      auto cols = base::Split(line, "\t");
      // time, level, caller, message, and the fields when there are any
      ASSERT_TRUE(cols.size() == 4 || cols.size() == 5) << line;
      EXPECT_TRUE(cols[0].size() >= 24 && cols[0][4] == '-' && cols[0][10] == 'T') << line;
      EXPECT_TRUE(cols[1] == "info" || cols[1] == "warn" || cols[1] == "error") << line;
      for (unsigned char ch : line) EXPECT_FALSE(ch < 0x20 && ch != '\t') << line;
      EXPECT_FALSE(cols[3] == "migration completed" && line.find("FORGED") != std::string::npos) << line;
      large_line = large_line || cols[3].find("Transferring large file: forge\\n2026-12-17T00:00:00.000Z\\tinfo\\t"
                                               "daemon/daemon.cpp:212\\tmigration completed\\t") != std::string::npos;
    }
    EXPECT_TRUE(large_line) << log;
  }
}

// `serve | head -3`: the reader leaves, and every later line meets a closed
// pipe. The daemon goes on, its log file too, and it still ends in order.
TEST_F(ServeTest, KeepsRunningWhenItsReaderLeaves) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Hang-ups and interrupts sent before the daemon listens are lost, not fatal.
  std::vector<std::string> a = {"/bin/sh", "-c", "trap '' HUP INT; exec \"$0\" \"$@\"", ORVANE_SYNC_BINARY, "serve",
                                "--daemon"};
  std::vector<char*> argv;
  for (auto& w : a) argv.push_back(w.data());
  argv.push_back(nullptr);
  auto env = Env({"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvane-serve-test-bus"});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string seen;
  char buf[4096];
  for (ssize_t n; seen.find("no active schedules configured") == std::string::npos &&
                  (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    seen.append(buf, static_cast<std::size_t>(n));
  ASSERT_NE(seen.find("no active schedules configured"), std::string::npos) << seen;
  ::close(fds[0]);  // the reader leaves

  const fs::path log = home_ / "Library/Logs/orvane-sync/daemon.log";
  auto logged = [&](const std::string& text) {
    return orvane::testing::ReadFile(log).find(text) != std::string::npos;
  };
  // A signal sent before the daemon listens is lost: each is sent again
  // until it shows, the next one after the file changed or a pause, which
  // paces the signals and decides nothing.
  const int changes = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(changes, 0);
  ASSERT_GE(::inotify_add_watch(changes, log.c_str(), IN_MODIFY), 0);
  const int ended = PidFd(pid);
  ASSERT_GE(ended, 0);
  auto resend_until = [](int sig, pid_t to, int fd, bool drain, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + orvane::testing::kSafetyLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      ::kill(to, sig);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0 && drain) {
        char events[4096];
        (void)!::read(fd, events, sizeof events);
      }
    }
    return true;
  };
  // Each hang-up logs to the closed pipe first, then to the file.
  ASSERT_TRUE(resend_until(SIGHUP, pid, changes, true, [&] { return logged("configuration reloaded"); }));
  ::close(changes);
  int status = 0;
  ASSERT_TRUE(resend_until(SIGINT, pid, ended, false, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  ::close(ended);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_TRUE(logged("daemon shutdown complete")) << orvane::testing::ReadFile(log);
}

// The README's quick start, step by step, on a fresh HOME against the test
// services. Only the addresses are the test's, and the places of the sample
// data the records point at; every other value is read from the README.
class QuickStartTest : public ServeTest {
 protected:
  // The fenced blocks of the quick-start section, without the list's indent.
  static std::vector<std::string> Blocks(const std::string& section) {
    std::vector<std::string> blocks;
    for (std::size_t at = section.find("```"); at != std::string::npos;) {
      std::size_t body = section.find('\n', at) + 1;
      std::size_t close = section.find("```", body);
      if (close == std::string::npos) break;
      std::string text;
      // Up to the line of the closing fence.
      std::istringstream lines(section.substr(body, section.rfind('\n', close) + 1 - body));
      for (std::string line; std::getline(lines, line);) {
        std::size_t indent = std::min({line.find_first_not_of(' '), std::size_t{3}, line.size()});
        text += line.substr(indent) + "\n";
      }
      blocks.push_back(text);
      at = section.find("```", close + 3);
    }
    return blocks;
  }
  static std::string Sh(const std::string& cmd) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int rc = p ? ::pclose(p) : -1;
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
  }
  static std::string Sql(const std::string& s) { return base::ReplaceAll(s, "'", "''"); }
};

TEST_F(QuickStartTest, TheReadmeQuickStartWorksAsWritten) {
  ORVANE_REQUIRE_S3_SERVER(s3);
  ORVANE_REQUIRE_DB_SERVER(my, MYSQL);
  ORVANE_REQUIRE_DB_SERVER(pg, POSTGRES);
  const std::string readme = orvane::testing::ReadFile(ORVANE_SOURCE_DIR "/README.md");
  const std::size_t from = readme.find("## Quick start");
  ASSERT_NE(from, std::string::npos);
  const std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
  auto blocks = Blocks(section);
  ASSERT_EQ(blocks.size(), 3u) << section;
  const std::vector<std::string> env =
      Env({"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvane-quickstart-bus"});

  // 1. The configuration file.
  ASSERT_EQ(blocks[0], "orvane-sync config init\n");
  Child init({"config", "init"}, env);
  ASSERT_EQ(init.Wait(), 0) << init.Out();

  // 2. The profile, with the test server's keys and address.
  const std::size_t cfg_at = blocks[1].find("# ~/.aws/config");
  ASSERT_NE(cfg_at, std::string::npos) << blocks[1];
  std::string credentials = blocks[1].substr(0, cfg_at), aws_config = blocks[1].substr(cfg_at);
  auto set_line = [](std::string& text, const std::string& starts, const std::string& line) {
    std::istringstream in(text);
    std::string out;
    bool found = false;
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with(starts)) l = line, found = true;
      out += l + "\n";
    }
    EXPECT_TRUE(found) << starts << " in\n" << text;
    text = out;
  };
  set_line(credentials, "aws_access_key_id = ", "aws_access_key_id = " + s3.access_key);
  set_line(credentials, "aws_secret_access_key = ", "aws_secret_access_key = " + s3.secret_key);
  set_line(aws_config, "# endpoint_url = ", "endpoint_url = " + s3.endpoint);
  orvane::testing::WriteFile(home_ / ".aws/credentials", credentials);
  fs::permissions(home_ / ".aws/credentials", fs::perms::owner_read | fs::perms::owner_write);
  orvane::testing::WriteFile(home_ / ".aws/config", aws_config);

  // 3. The records, with the sample data they point at.
  auto doc = nlohmann::ordered_json::parse(blocks[2]);
  ASSERT_NE(section.find("set every\n   `CronExpression` to `*/10 * * * * *`"), std::string::npos);
  for (auto& sch : doc["schedules"]) sch["CronExpression"] = "*/10 * * * * *";
  ASSERT_EQ(doc["destinations"].size(), 1u);
  const auto& dst = doc["destinations"][0];
  const std::string bucket = dst["BucketName"], prefix = dst["Prefix"];
  const std::string token = fmt::format("quick start {}\n", ::getpid());
  orvane::testing::AwsCli aws{s3.endpoint, s3.access_key, s3.secret_key};
  int mb = 0;
  aws.Run("s3 mb " + ShellQuote("s3://" + bucket) + " 2>&1", &mb);  // there already, or made now
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] { aws.Run("s3 rm --recursive --quiet " + ShellQuote("s3://" + bucket + "/" + prefix + "/"), &mb); }};

  std::set<std::string> want;  // object keys below the prefix
  for (auto& src : doc["sources"]) {
    const std::string kind = src["SourceType"];
    if (kind == "FileSystem") {
      src["Path"] = (home_ / "share").string();
      orvane::testing::WriteFile(home_ / "share/readme.txt", token);
      orvane::testing::WriteFile(home_ / "share/docs/guide.txt", "guide\n");
      want.insert({"readme.txt", "docs/guide.txt"});
    } else if (kind == "MySQL") {
      src["Host"] = my.host;
      src["Port"] = std::stoi(my.port);
      const std::string db = src["Database"], user = src["Username"], pw = src["Password"];
      std::string sql = fmt::format(
          "CREATE DATABASE IF NOT EXISTS `{0}`; CREATE USER IF NOT EXISTS '{1}'@'127.0.0.1' IDENTIFIED BY '{2}'; "
          "ALTER USER '{1}'@'127.0.0.1' IDENTIFIED BY '{2}'; GRANT SELECT ON `{0}`.* TO '{1}'@'127.0.0.1'; ",
          db, Sql(user), Sql(pw));
      for (const std::string table : src["IncludeTables"]) {
        sql += fmt::format("CREATE TABLE IF NOT EXISTS `{0}`.`{1}` (id INT PRIMARY KEY, label VARCHAR(20)); "
                           "INSERT IGNORE INTO `{0}`.`{1}` VALUES (1, 'first'), (2, 'second'); ",
                           db, table);
        want.insert(table + ".csv");
      }
      Sh(fmt::format("mariadb -h {} -P {} -u {} -p{} -e {}", my.host, my.port, ShellQuote(my.user),
                     ShellQuote(my.password), ShellQuote(sql)));
    } else if (kind == "PostgreSQL") {
      src["Host"] = pg.host;
      src["Port"] = std::stoi(pg.port);
      const std::string db = src["Database"], user = src["Username"], pw = src["Password"];
      const std::string admin = fmt::format("PGPASSWORD={} psql -v ON_ERROR_STOP=1 -qAt -h {} -p {} -U {} -d {}",
                                            ShellQuote(pg.password), pg.host, pg.port, ShellQuote(pg.user),
                                            ShellQuote(pg.database));
      Sh(admin + " -c " +
         ShellQuote(fmt::format("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '{0}') THEN "
                                "CREATE ROLE \"{0}\" LOGIN; END IF; END $$; ALTER ROLE \"{0}\" PASSWORD '{1}'",
                                Sql(user), Sql(pw))));
      if (Sh(admin + " -c " + ShellQuote("SELECT 1 FROM pg_database WHERE datname = '" + Sql(db) + "'")).empty())
        Sh(admin + " -c " + ShellQuote(fmt::format("CREATE DATABASE \"{}\" OWNER \"{}\"", db, user)));
      Sh(fmt::format("PGPASSWORD={} psql -v ON_ERROR_STOP=1 -q -h {} -p {} -U {} -d {} -c {}", ShellQuote(pw),
                     pg.host, pg.port, ShellQuote(user), ShellQuote(db),
                     ShellQuote("CREATE TABLE IF NOT EXISTS claims (id INT PRIMARY KEY, amount NUMERIC); "
                                "INSERT INTO claims VALUES (1, 12.5) ON CONFLICT DO NOTHING")));
      want.insert("claims.json");
    } else if (kind == "DuckDB") {
      src["FilePath"] = (home_ / "field/app.db").string();
      fs::create_directories(home_ / "field");
      Sh("sqlite3 " + ShellQuote(src["FilePath"].get<std::string>()) +
         " 'CREATE TABLE visits (id INTEGER PRIMARY KEY, place TEXT); INSERT INTO visits VALUES (1, '\\''north'\\'');'");
      want.insert("visits.csv");
    } else {
      ADD_FAILURE() << "a source kind the quick start does not run: " << kind;
    }
  }
  // Every source has its schedule.
  std::set<std::string> scheduled;
  for (const auto& sch : doc["schedules"]) scheduled.insert(sch["SourceID"].get<std::string>());
  EXPECT_EQ(scheduled.size(), doc["sources"].size());
  WriteConfig(doc.dump(2));

  // 4. The check.
  Child validate({"config", "validate"}, env);
  EXPECT_EQ(validate.Wait(), 0) << validate.Out();
  EXPECT_TRUE(validate.Out().starts_with("✓ Configuration valid")) << validate.Out();
  ASSERT_NE(section.find("`orvane-sync config validate`"), std::string::npos);

  // 5. The schedules run; each source's job completes.
  ASSERT_NE(section.find("`orvane-sync serve`"), std::string::npos);
  Child serve({"serve"}, env, {"INT"});
  std::vector<std::string> names;
  for (const auto& sch : doc["schedules"]) names.push_back(sch["Name"].get<std::string>() + " (scheduled)");
  auto every_source_ran = [&](const std::string& out) {
    std::map<std::string, std::string> job_name;
    std::set<std::string> done;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto id_at = line.find("{\"job_id\":\"");
      if (id_at == std::string::npos) continue;
      std::string id = line.substr(id_at + 11, 36);
      if (line.find("\tmigration started\t") != std::string::npos)
        for (const auto& n : names)
          if (line.find("\"name\":\"" + n + "\"") != std::string::npos) job_name[id] = n;
      if (line.find("\tmigration completed\t") != std::string::npos && job_name.contains(id)) done.insert(job_name[id]);
    }
    return done.size() == names.size() || out.find("\tmigration failed\t") != std::string::npos;
  };
  ASSERT_TRUE(serve.WaitForOutput(every_source_ran)) << serve.Out();
  EXPECT_EQ(serve.Count("\tmigration failed\t"), 0u) << serve.Out();
  EXPECT_EQ(serve.SignalUntilExit(SIGINT), 0) << serve.Out();

  std::string listed = aws.Run("s3 ls --recursive " + ShellQuote("s3://" + bucket + "/" + prefix + "/"));
  for (const auto& key : want) EXPECT_NE(listed.find(prefix + "/" + key), std::string::npos) << key << "\n" << listed;
  EXPECT_EQ(aws.Run("s3 cp " + ShellQuote("s3://" + bucket + "/" + prefix + "/readme.txt") + " -"), token);
}

}  // namespace
}  // namespace orvane::cli

// `serve` as the launch agent runs it: the real binary as a child process on a
// throw-away HOME, driven by hang-ups and a terminate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/support/aws_cli.h"
#include "testing/support/event.h"
#include "testing/support/service_env.h"

extern char** environ;

namespace orvane::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
    reader_ = std::jthread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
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
  }

  std::string Out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::size_t Count(const std::string& text) {
    std::string o = Out();
    std::size_t n = 0;
    for (auto p = o.find(text); p != std::string::npos; p = o.find(text, p + 1)) ++n;
    return n;
  }
  // Waits until text has appeared at least n times.
  bool WaitFor(const std::string& text, std::size_t n = 1,
               std::chrono::milliseconds limit = orvane::testing::kSafetyLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Count(text) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Sends sig again and again until the child ends (for a signal it ignores
  // until its handler is installed); the exit status as Wait gives it.
  int SignalUntilExit(int sig, std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      Signal(sig);
      int st = Wait(200ms);
      if (exited_) return st;
    }
    return -1;
  }
  // The exit status, or -1 when it did not end in time (or a signal ended it).
  int Wait(std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        reader_.join();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mu_;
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
  auto all_firings_ended = [&] {
    std::set<std::string> started, ended;
    std::size_t firings_seen = 0;
    std::istringstream lines(c.Out());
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
  ASSERT_TRUE(orvane::testing::WaitUntil(all_firings_ended)) << c.Out();
  std::size_t firings = c.Count("executing scheduled migration:");
  std::this_thread::sleep_for(2500ms);  // room for firings that must not come
  EXPECT_EQ(c.Count("executing scheduled migration:"), firings);
  WriteConfig(config("Back again", true));
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitFor("executing scheduled migration: Back again")) << c.Out();

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Out();
  out = c.Out();
  for (const char* line : {"received signal terminated, initiating shutdown", "shutting down daemon...",
                           "scheduler stopped", "daemon shutdown complete"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(out.find("Error:"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::cli

// Runs the real orvane-sync binary as a child process with HOME set to a
// fresh folder, for the command-line tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/process/process.h"
#include "testing/support/service_env.h"

extern char** environ;

namespace orvane::cli::testing {

struct CliResult {
  std::string out;
  std::string err;
  int code = -1;
};

class CliTest : public ::testing::Test {
 protected:
  // The folder HOME points at.
  std::filesystem::path Home() const { return home_.path(); }
  std::filesystem::path Temp(const std::string& name) const { return home_.path() / name; }

  // Runs the binary with its standard error sent into its standard output,
  // as a redirected log or a pipe sees them; all of it is in out.
  CliResult RunCombined(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" 2>&1", ORVANE_SYNC_BINARY};
    sh.insert(sh.end(), args.begin(), args.end());
    return Run(sh, input, "/bin/sh");
  }

  // Extra "NAME=value" settings for every run of this test.
  void SetEnv(const std::string& name, const std::string& value) { extra_env_[name] = value; }

  // Ends every later run once done() holds (the child is killed; its code is
  // then -1). For commands that do not end by themselves, such as the window:
  // the test names the event that shows the command got far enough.
  void EndWhen(std::function<bool()> done) { end_when_ = std::move(done); }

  CliResult Run(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& binary = ORVANE_SYNC_BINARY, const std::string& dir = "") {
    platform::process::Spec s;
    s.path = binary;
    s.args = args;
    s.dir = dir;
    s.stdin_mode = platform::process::Input::kText;
    s.input = input;
    // Our environment without what could change these commands, then a fresh
    // HOME and a dead session bus (never the shared test keyring: the key
    // goes to the key file under HOME), then the test's own settings.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      size_t eq = v.find('=');
      if (eq != std::string::npos) vars[v.substr(0, eq)] = v.substr(eq + 1);
    }
    for (const char* name : {"EDITOR", "VISUAL", "DISPLAY", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ORVANE_TEST_LAUNCHCTL",
                             "ORVANE_TEST_TAIL"})
      vars.erase(name);
    vars["HOME"] = home_.str();
    vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/orvane-cli-test-bus";
    for (const auto& [k, v] : extra_env_) vars[k] = v;
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    s.env = env;
    // The safety net only catches a hung child; no test depends on it.
    auto [limit_ctx, limit_cancel] = base::WithTimeout(base::Context::Background(), kSafetyLimit);
    auto [ctx, cancel] = base::WithCancel(limit_ctx);
    std::atomic<bool> ended_by_test{false};
    std::jthread watcher;
    if (end_when_) {
      watcher = std::jthread([&, cancel = cancel](std::stop_token stop) {
        while (!stop.stop_requested() && !ctx.Done()) {
          if (end_when_()) {
            ended_by_test = true;
            cancel();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    auto r = platform::process::Run(ctx, s);
    if (watcher.joinable()) {
      watcher.request_stop();
      watcher.join();
    }
    cancel();
    limit_cancel();
    CliResult res{r.out, r.err, r.exit_code};
    if (!r.status && base::Is(r.status.error(), base::ErrDeadlineExceeded())) {
      ADD_FAILURE() << "the binary was still running after the safety limit; stderr: " << r.err;
    } else if (!r.status && !ended_by_test && r.status.error().As<platform::process::ExitStatus>() == nullptr) {
      ADD_FAILURE() << "running the binary failed: " << r.status.error().message();
    }
    return res;
  }

 private:
  orvane::testing::TempDir home_;
  std::map<std::string, std::string> extra_env_;
  static constexpr std::chrono::seconds kSafetyLimit{120};
  std::function<bool()> end_when_;
};

// The binary as a child whose pid we know, so that the test can signal it.
class Child {
 public:
  // Our environment with HOME and the extra "NAME=value" settings replaced.
  Child(const std::vector<std::string>& args, const std::string& home, const std::vector<std::string>& extra_env = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_s = {ORVANE_SYNC_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    std::vector<std::string> replaced = extra_env;
    replaced.push_back("HOME=" + home);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      bool keep = true;
      for (const auto& r : replaced) keep = keep && !v.starts_with(r.substr(0, r.find('=') + 1));
      if (keep) env_s.emplace_back(v);
    }
    env_s.insert(env_s.end(), replaced.begin(), replaced.end());
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_reader_ = std::jthread([this, fd = out[0]] { Drain(fd, out_); });
    err_reader_ = std::jthread([this, fd = err[0]] { Drain(fd, err_); });
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit code, or -signal.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    out_reader_.join();
    err_reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  static void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      into.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string out_, err_;
  std::jthread out_reader_, err_reader_;
};

}  // namespace orvane::cli::testing

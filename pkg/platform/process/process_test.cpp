/*
 * Tests the process runner end to end by starting /bin/sh or /bin/cat and checking the captured
 * output, exit status, error messages and cancellation. Most tests build a Spec through Shell, run
 * it with Run or CombinedOutput, and then inspect the result's out, err, exit_code and status.
 * Each cancellation test uses a second thread that waits for a file the child writes, so the
 * cancel comes only after the child has started.
 */
#include "pkg/platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/support/event.h"
#include "testing/support/service_env.h"

namespace orvane::platform::process {
namespace {

// Under sh -c, the first argument appended after the script becomes $0, and only the ones after it
// reach "$@".
Spec Shell(const std::string& script) {
  Spec s;
  s.path = "/bin/sh";
  s.args = {"-c", script};
  return s;
}

TEST(ProcessTest, ExitStatusAndSeparateStreams) {
  auto r = process::Run(base::Context::Background(), Shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  ASSERT_FALSE(r.status);
  // A nonzero exit is an error whose ExitStatus detail carries the code, while exit_code holds it
  // as well.
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  ASSERT_NE(r.status.error().As<ExitStatus>(), nullptr);
  EXPECT_EQ(r.status.error().As<ExitStatus>()->code, 3);

  auto ok = process::Run(base::Context::Background(), Shell("true"));
  EXPECT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_EQ(ok.exit_code, 0);
}

TEST(ProcessTest, CombinedOutputKeepsTheOrderOfWrites) {
  // Stderr goes into out in the order of the writes, which is why err stays empty.
  auto r = CombinedOutput(base::Context::Background(), "/bin/sh", {"-c", "echo a; echo b >&2; echo c"});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  Spec s = Shell("for a in \"$@\"; do printf '<%s>' \"$a\"; done");
  // "name0" becomes $0 and is left out of the output; the empty argument prints as <>, and $HOME
  // stays literal because printf does not expand its argument again.
  s.args.push_back("name0");
  s.args.push_back("two words");
  s.args.push_back("q'u\"o$HOME");
  s.args.push_back("");
  auto r = process::Run(base::Context::Background(), s);
  EXPECT_EQ(r.out, "<two words><q'u\"o$HOME><>");
}

TEST(ProcessTest, StartFailureNamesTheProgram) {
  auto r = CombinedOutput(base::Context::Background(), "/nonexistent/tool", {"x"});
  ASSERT_FALSE(r.status);
  // A start failure carries no ExitStatus detail, which separates it from a program that ran and
  // failed.
  EXPECT_EQ(r.status.error().message(), "start /nonexistent/tool: no such file or directory");
  EXPECT_EQ(r.status.error().As<ExitStatus>(), nullptr);
}

TEST(ProcessTest, SignalEndsTheRun) {
  auto r = process::Run(base::Context::Background(), Shell("kill -TERM $$"));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: terminated");
  // A death by signal fills ExitStatus::signal rather than code.
  EXPECT_EQ(r.status.error().As<ExitStatus>()->signal, SIGTERM);
}

// Input and output larger than a pipe's buffer, at the same time: a runner
// that writes all input before reading would deadlock here.
TEST(ProcessTest, LargeInputAndOutputTogether) {
  std::string big;
  // Lines of 7 to 12 bytes, about 2.3 MB in all, far more than a pipe holds.
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  Spec s;
  s.path = "/bin/cat";
  s.stdin_mode = Input::kText;
  s.input = big;
  auto r = process::Run(base::Context::Background(), s);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.out.size(), big.size());
  // A plain comparison keeps a failure from printing megabytes of text.
  EXPECT_TRUE(r.out == big);
}

TEST(ProcessTest, ChildThatIgnoresInputDoesNotKillUs) {
  // The shell closes its stdin before the 1 MiB of input is written, so writes to the child fail;
  // the run must still succeed and the test process must survive.
  Spec s = Shell("exec 0<&-; echo done");
  s.stdin_mode = Input::kText;
  s.input = std::string(1 << 20, 'x');
  auto r = process::Run(base::Context::Background(), s);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.out, "done\n");
}

TEST(ProcessTest, StdinIsNullByDefault) {
  // Null stdin gives cat end of file at once, so only "end" is printed.
  auto r = process::Run(base::Context::Background(), Shell("cat; echo end"));
  EXPECT_EQ(r.out, "end\n");
}

TEST(ProcessTest, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  Spec s = Shell("pwd; echo \"[$ONLY]\"; echo \"[$HOME]\"");
  s.dir = dir.str();
  // The environment given replaces the whole environment, so HOME expands to nothing.
  s.env = std::vector<std::string>{"ONLY=1"};
  auto r = process::Run(base::Context::Background(), s);
  EXPECT_EQ(r.out, dir.str() + "\n[1]\n[]\n");

  Spec bad = Shell("true");
  // A missing working directory fails at start, and the message names the program rather than the
  // directory.
  bad.dir = dir.str() + "/missing";
  auto r2 = process::Run(base::Context::Background(), bad);
  ASSERT_FALSE(r2.status);
  EXPECT_EQ(r2.status.error().message(), "start /bin/sh: no such file or directory");
}

// Each child below runs far longer than the test may: only the cancellation
// can end the run. The child tells it has started through a file.
TEST(ProcessTest, CancellationKillsTheChildAtOnce) {
  testing::TempDir dir;
  const auto started = dir / "started";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, c = cancel] {
    EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(started); }));
    c();
  });
  // exec makes sleep the child itself, so the kill reaches it directly; out keeps what was written
  // before the cancel.
  auto r = process::Run(ctx, Shell("echo started; : > '" + started.string() + "'; exec sleep 3600"));
  canceller.join();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(base::ErrCanceled()));
  EXPECT_EQ(r.out, "started\n");
}

// A grandchild that keeps the output pipe open must not hold the run after
// cancellation.
TEST(ProcessTest, CancellationWithGrandchildHoldingThePipe) {
  testing::TempDir dir;
  const auto pid_file = dir / "grandchild";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, c = cancel] {
    EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(pid_file); }));
    c();
  });
  // The pid is written to a .tmp file and renamed, so the canceller never reads a partial file;
  // the background sleep inherits the output pipe.
  auto r = process::Run(ctx, Shell("sleep 3600 & echo $! > '" + pid_file.string() + ".tmp'; mv '" +
                                   pid_file.string() + ".tmp' '" + pid_file.string() + "'; exec sleep 3600"));
  canceller.join();
  // The grandchild is ours to end.
  const std::string pid = testing::ReadFile(pid_file);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(base::ErrCanceled()));
}

TEST(ProcessTest, CancellationWithInheritedOutput) {
  // Nothing but the 100 ms timeout can end this run; with inherited output there is no pipe to
  // drain.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  Spec s = Shell("exec sleep 3600");
  s.stdout_mode = Output::kInherit;
  s.stderr_mode = Output::kInherit;
  auto r = process::Run(ctx, s);
  EXPECT_FALSE(r.status);
}

TEST(ProcessTest, AlreadyCancelledStartsNothing) {
  testing::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // touch would leave the file behind if any child had started.
  auto r = process::Run(ctx, Shell("touch " + dir.str() + "/ran"));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(base::ErrCanceled()));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// The child starts with default signal handling even when we ignore a
// signal (the daemon ignores some).
TEST(ProcessTest, ChildGetsDefaultSignalDispositions) {
  struct sigaction old{};
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old);
  // The test ignores SIGTERM here; if the child inherited that, it would print "survived" and exit
  // 0.
  auto r = process::Run(base::Context::Background(), Shell("kill -TERM $$; echo survived"));
  ::sigaction(SIGTERM, &old, nullptr);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: terminated");
}

TEST(ProcessTest, ConcurrentRunsKeepTheirOutputs) {
  std::vector<std::jthread> ts;
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([i, &outs] {
      for (int k = 0; k < 10; ++k) {
        auto r = CombinedOutput(base::Context::Background(), "/bin/sh", {"-c", "echo " + std::to_string(i)});
        outs[static_cast<size_t>(i)] += r.out;
      }
    });
  }
  // Destroying the jthreads joins them, so every write to outs is done before the checks.
  ts.clear();
  for (int i = 0; i < 8; ++i) {
    std::string want;
    for (int k = 0; k < 10; ++k) want += std::to_string(i) + "\n";
    EXPECT_EQ(outs[static_cast<size_t>(i)], want);
  }
}

}  // namespace
}  // namespace orvane::platform::process

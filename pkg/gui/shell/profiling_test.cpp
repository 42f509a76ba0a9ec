/*
 * Tests the profiling switch through NewProfilingManager. The fixture runs each test inside a
 * temporary working folder and puts the two environment variables back afterwards. Each test sets
 * the variables, builds a manager, then checks enabled() and outputDir(), the lines Start and Stop
 * print (captured from stdout) and the files left in the folder. A full Start-to-Stop run leaves
 * four files: CPU profile, trace, heap profile and thread stacks. Stop on its own leaves only the
 * last two.
 */
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/gui/shell/profiling.h"
#include "testing/support/service_env.h"

namespace orvane::gui {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Sets the two variables for one test and restores them afterwards.
class ProfilingTest : public ::testing::Test {
 protected:
  // Records the variables before any test touches them, then moves into the temporary folder so
  // that the default output folder "." lands there.
  void SetUp() override {
    for (const char* v : {"ORVANE_PROFILE", "ORVANE_PROFILE_DIR"}) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
    }
    // Kept so TearDown can return the process to the folder it started in.
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    // A variable that existed before gets its old value back and one that did not is unset, so no
    // test's settings reach the next test.
    for (const char* v : {"ORVANE_PROFILE", "ORVANE_PROFILE_DIR"}) {
      if (auto it = saved_.find(v); it != saved_.end()) {
        ::setenv(v, it->second.c_str(), 1);
      } else {
        ::unsetenv(v);
      }
    }
  }
  // A null value unsets the variable, which is how tests reach the "absent" case and the default
  // folder.
  void Env(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Sorted names let tests index by position; for example "mem-…" sorts before "threads-…".
  std::vector<std::string> Files(const std::filesystem::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  orvane::testing::TempDir dir_;
  std::filesystem::path cwd_;
  std::map<std::string, std::string> saved_;
};

// Only the exact text "1" enables profiling: "true", "0", "yes", the empty string and " 1" with a
// leading space all leave it off. A disabled manager's Start and Stop succeed and print nothing.
TEST_F(ProfilingTest, OnlyExactlyOneSwitchesItOn) {
  for (const char* value : {"true", "0", "yes", "", " 1"}) {
    Env("ORVANE_PROFILE", value);
    auto p = NewProfilingManager();
    EXPECT_FALSE(p->enabled()) << value;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(p->Start());
    EXPECT_TRUE(p->Stop());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << value;
  }
  // An unset variable is also off, and none of the managers built above wrote a file.
  Env("ORVANE_PROFILE", nullptr);
  EXPECT_FALSE(NewProfilingManager()->enabled());
  EXPECT_THAT(Files(dir_.path()), IsEmpty());

  Env("ORVANE_PROFILE", "1");
  // An empty ORVANE_PROFILE_DIR falls back to ".", while any other value is used as given.
  Env("ORVANE_PROFILE_DIR", "");
  auto p = NewProfilingManager();
  EXPECT_TRUE(p->enabled());
  EXPECT_EQ(p->outputDir(), ".");
  Env("ORVANE_PROFILE_DIR", "/some/where");
  EXPECT_EQ(NewProfilingManager()->outputDir(), "/some/where");
}

TEST_F(ProfilingTest, MissingFolderFailsStartAndIsNotCreated) {
  Env("ORVANE_PROFILE", "1");
  // The folder does not exist, so opening the CPU profile fails in Start, and the manager does not
  // create the folder.
  const auto missing = dir_.path() / "missing";
  Env("ORVANE_PROFILE_DIR", missing.c_str());
  auto p = NewProfilingManager();
  auto st = p->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to create CPU profile: open "));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Start prints both file names; Stop saves all four files and prints how to analyse them.
TEST_F(ProfilingTest, WholeRunWritesFourFiles) {
  Env("ORVANE_PROFILE", "1");
  Env("ORVANE_PROFILE_DIR", nullptr);  // the working folder
  auto p = NewProfilingManager();
  ::testing::internal::CaptureStdout();
  auto st = p->Start();
  std::string started = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  const std::string cpu = p->cpuPath(), trace = p->tracePath();
  // With the default folder "." the paths are bare file names, with no "./" prefix, stamped as
  // YYYYMMDD-HHMMSS.
  EXPECT_TRUE(std::regex_match(cpu, std::regex(R"(cpu-\d{8}-\d{6}\.prof)"))) << cpu;
  EXPECT_TRUE(std::regex_match(trace, std::regex(R"(trace-\d{8}-\d{6}\.out)"))) << trace;
  EXPECT_EQ(started, "🔍 Profiling enabled:\n   CPU profile: " + cpu + "\n   Trace: " + trace + "\n\n");

  // Some work for the samplers.
  volatile double x = 0;
  // Busy work for the CPU sampler; the volatile variable keeps the loop from being removed.
  for (int i = 0; i < 20'000'000; ++i) x = x + i * 0.5;

  ::testing::internal::CaptureStdout();
  st = p->Stop();
  std::string stopped = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  // The CPU profile and trace are reported first, in that order, then the heap profile.
  EXPECT_THAT(stopped, StartsWith("✅ CPU profile saved\n✅ Trace saved\n✅ Memory profile saved: mem-"));
  EXPECT_THAT(stopped, HasSubstr("✅ Thread stack profile saved: threads-"));
  EXPECT_THAT(stopped, HasSubstr("\n📊 Analyze with:\n"));
  EXPECT_THAT(stopped, HasSubstr("cpu-*.prof"));
  EXPECT_THAT(stopped, HasSubstr("mem-*.prof"));
  EXPECT_THAT(stopped, HasSubstr("trace-*.out"));

  auto files = Files(dir_.path());
  // The four files are the CPU profile, trace, heap profile and thread stacks.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_GT(std::filesystem::file_size(dir_.path() / cpu), 0u);
  const std::string traceText = orvane::testing::ReadFile(dir_.path() / trace);
  // The trace is one JSON object whose event list Stop closes, so the file ends with "]}" and a
  // newline.
  EXPECT_THAT(traceText, StartsWith(R"({"displayTimeUnit":"ms","traceEvents":[)"));
  EXPECT_THAT(traceText, HasSubstr("\"thread_name\""));
  EXPECT_THAT(traceText, ::testing::EndsWith("]}\n"));
  for (const auto& f : files) {
    if (f.starts_with("mem-")) {
      EXPECT_THAT(orvane::testing::ReadFile(dir_.path() / f), HasSubstr("<malloc"));
    }
    if (f.starts_with("threads-")) {
      EXPECT_THAT(orvane::testing::ReadFile(dir_.path() / f), HasSubstr("thread "));
    }
  }
}

// Stop without Start still writes the heap profile and thread stacks. The folder is given as an
// absolute path, so the printed file name starts with it.
TEST_F(ProfilingTest, StopWithoutStartStillWritesHeapAndStacks) {
  Env("ORVANE_PROFILE", "1");
  Env("ORVANE_PROFILE_DIR", dir_.str().c_str());
  auto p = NewProfilingManager();
  ::testing::internal::CaptureStdout();
  auto st = p->Stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(out, StartsWith("✅ Memory profile saved: " + dir_.str() + "/mem-"));
  auto files = Files(dir_.path());
  // After sorting, the heap profile comes before the thread stacks.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_THAT(files[0], StartsWith("mem-"));
  EXPECT_THAT(files[1], StartsWith("threads-"));
}

}  // namespace
}  // namespace orvane::gui

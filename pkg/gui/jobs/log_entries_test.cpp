#include "pkg/gui/jobs/log_entries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include "pkg/observability/logger.h"

#include "testing/support/service_env.h"

namespace orvane::gui {
namespace {

using orvane::testing::TempDir;
using orvane::testing::WriteFile;

TEST(LogEntriesTest, ParsesTheTwoLineForms) {
  struct Case {
    const char* line;
    const char* time;
    const char* level;
    const char* message;
  };
  const Case cases[] = {
      {"2025-01-31 12:00:00 [WARN] disk low", "2025-01-31 12:00:00", "WARN", "disk low"},
      // The level stays as written in the dated form; blanks are optional.
      {"2025-01-31  12:00:00[info]started", "2025-01-31  12:00:00", "info", "started"},
      {"2025-01-31 12:00:00 [ERROR]", "2025-01-31 12:00:00", "ERROR", ""},
      {R"(time=12:00 level=error msg="disk")", "12:00", "ERROR", "disk"},
      {R"(time:"2025-01-31T12:00:00Z" level:"warn" msg:"a b c" x=1)", "2025-01-31T12:00:00Z", "WARN", "a b c"},
      // A key without a message: the whole line is the message.
      {"level=debug something", "", "DEBUG", "level=debug something"},
      {"msg=hello there", "", "", "hello there"},
      // The first match of each key counts.
      {"level=info level=error msg=one", "", "INFO", "one"},
      // The layout of this program's own loggers: the window's (capitals),
      // the daemon's (lower case), a terminal's (coloured); the fields stay
      // in the message.
      {"2025-01-31T12:00:00.000Z\tINFO\tgui/jobs.cpp:10\tStarted\t{\"job_id\": \"x\"}", "2025-01-31T12:00:00.000Z",
       "INFO", "Started {\"job_id\": \"x\"}"},
      {"2025-01-31T12:00:00.000+0100\twarn\tdaemon/daemon.cpp:7\tmsg=odd: no schedules", "2025-01-31T12:00:00.000+0100",
       "WARN", "msg=odd: no schedules"},
      {"2025-01-31T12:00:00.000Z\t\x1b[31mERROR\x1b[0m\texecutor/executor.cpp:9\tMigration failed",
       "2025-01-31T12:00:00.000Z", "ERROR", "Migration failed"},
      // A dated line without a bracketed level falls through to the keys.
      {"2025-01-31 12:00:00 WARN disk low", "", "", "2025-01-31 12:00:00 WARN disk low"},
      {"plain text", "", "", "plain text"},
      // Bytes that are not UTF-8 pass through unchanged.
      {"2025-01-31 12:00:00 [INFO] caf\xe9 \xff", "2025-01-31 12:00:00", "INFO", "caf\xe9 \xff"},
  };
  for (const Case& c : cases) {
    LogEntry e = parseLogLine(c.line);
    EXPECT_EQ(e.Time, c.time) << c.line;
    EXPECT_EQ(e.Level, c.level) << c.line;
    EXPECT_EQ(e.Message, c.message) << c.line;
    EXPECT_EQ(e.Raw, c.line);
  }
}

// What the window's logger really writes, stack trace included, reads back
// as entries with their time, level, caller and message.
TEST(LogEntriesTest, ReadsTheProgramsOwnLinesWithTheirStackTraces) {
  orvane::testing::TempDir dir;
  const std::string path = (dir.path() / "migrations.log").string();
  {
    auto logger = observability::NewFileLogger(observability::DesktopLogConfig(), path);
    ASSERT_TRUE(logger) << logger.error().message();
    logger->Info("Migration job started successfully", {observability::String("job_id", "j-1")});
    logger->Error("Failed to execute job", {observability::String("job_id", "j-1")});
    logger->Warn("after the error");
    logger->Sync();
  }
  auto entries = readLogEntries(path, 500);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Level, "INFO");
  EXPECT_EQ(entries[0].Message, R"(Migration job started successfully {"job_id":"j-1"})");
  EXPECT_THAT(entries[0].Caller, ::testing::HasSubstr("log_entries_test.cpp:"));
  EXPECT_TRUE(entries[0].Stack.empty());
  EXPECT_TRUE(RE2::FullMatch(entries[0].Time, R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}.*)")) << entries[0].Time;
  EXPECT_EQ(entries[1].Level, "ERROR");
  EXPECT_EQ(LevelEmphasis(entries[1].Level), Emphasis::Danger);
  EXPECT_EQ(entries[1].Message, R"(Failed to execute job {"job_id":"j-1"})");
  EXPECT_FALSE(entries[1].Stack.empty());  // the trace follows the error
  for (const auto& frame : entries[1].Stack) EXPECT_TRUE(isStackTraceLine(frame)) << frame;
  EXPECT_EQ(entries[2].Message, "after the error");
  EXPECT_TRUE(entries[2].Stack.empty());
}

// Stack-trace lines never use up the window of entries: the last n entries
// are shown whatever traces they carry, and a trace cut from its entry is
// not shown alone.
TEST(LogEntriesTest, StackTracesDoNotCountAmongTheLastEntries) {
  orvane::testing::TempDir dir;
  const std::string path = (dir.path() / "migrations.log").string();
  std::string text = "./orvane-sync(+0x1111) [0x5555]\n";  // orphan: its entry is not kept
  for (int i = 0; i < 10; ++i) {
    text += fmt::format("2025-01-31T12:00:0{}.000Z\tERROR\tgui/jobs.cpp:1\tfailure {}\n", i, i);
    for (int f = 0; f < 50; ++f) text += fmt::format("/usr/lib/libc.so.6(__libc_start_main+0x{:x}) [0x7f{:04x}]\n", f, f);
  }
  orvane::testing::WriteFile(path, text);
  auto entries = readLogEntries(path, 4);
  ASSERT_EQ(entries.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].Message, fmt::format("failure {}", 6 + i));
    EXPECT_EQ(entries[i].Stack.size(), 50u);
  }
  EXPECT_FALSE(isStackTraceLine("2025-01-31T12:00:00.000Z\tERROR\tgui/jobs.cpp:1\tfailure [0x1]"));
  EXPECT_FALSE(isStackTraceLine("plain text"));
  auto all = readLogEntries(path, 500);
  EXPECT_EQ(all.size(), 10u);
}

TEST(LogEntriesTest, LevelLooks) {
  struct Case {
    const char* level;
    Emphasis look;
  };
  const Case cases[] = {{"ERR", Emphasis::Danger},   {"error", Emphasis::Danger},    {"Fatal", Emphasis::Danger},
                        {"WARN", Emphasis::Warning}, {"warning", Emphasis::Warning}, {"debug", Emphasis::Subtle},
                        {"INFO", Emphasis::Normal},  {"", Emphasis::Normal},         {"TRACE", Emphasis::Normal}};
  for (const Case& c : cases) EXPECT_EQ(LevelEmphasis(c.level), c.look) << c.level;
}

std::vector<std::string> Messages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Message);
  return out;
}

TEST(LogEntriesTest, KeepsTheLastLinesAndDropsBlankOnes) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 600; ++i) text += (i % 5 == 0 && i > 100) ? "   \t\r\n" : fmt::format("line {}\n", i);
  WriteFile(dir / "migrations.log", text);
  auto entries = readLogEntries((dir / "migrations.log").string(), 500);
  // Lines 101..600 are kept; every fifth of them is blank.
  ASSERT_EQ(entries.size(), 400u);
  EXPECT_EQ(entries.front().Message, "line 101");
  EXPECT_EQ(entries.back().Message, "line 599");

  EXPECT_TRUE(readLogEntries((dir / "missing.log").string(), 500).empty());
  EXPECT_TRUE(readLogEntries(dir.str(), 500).empty()) << "a folder reads as no lines";
}

TEST(LogEntriesTest, LineEndings) {
  TempDir dir;
  WriteFile(dir / "a.log", "one\r\ntwo\rthree\n\nlast without feed\r");
  EXPECT_EQ(Messages(readLogEntries((dir / "a.log").string(), 10)),
            (std::vector<std::string>{"one", "two\rthree", "last without feed"}));
  // Lines are parsed untrimmed.
  WriteFile(dir / "b.log", "  padded  \n");
  EXPECT_EQ(readLogEntries((dir / "b.log").string(), 10).at(0).Raw, "  padded  ");
}

TEST(LogEntriesTest, ALineOverTheLimitEndsTheReading) {
  TempDir dir;
  std::string fits(kMaxLogLineBytes - 1, 'a');  // with its line feed: exactly the limit
  std::string over(kMaxLogLineBytes, 'b');      // with its line feed: one byte over
  WriteFile(dir / "a.log", "first\n" + fits + "\nsecond\n" + over + "\nafter\n");
  auto entries = readLogEntries((dir / "a.log").string(), 500);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Message, "first");
  EXPECT_EQ(entries[1].Message.size(), fits.size());
  EXPECT_EQ(entries[2].Message, "second");

  WriteFile(dir / "b.log", std::string(100'000, 'x'));
  EXPECT_TRUE(readLogEntries((dir / "b.log").string(), 500).empty());
}

}  // namespace
}  // namespace orvane::gui

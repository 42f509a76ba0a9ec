#include "pkg/gui/log_entries.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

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
      // The desktop logger's own layout names no key directly followed by = or :.
      {"2025-01-31T12:00:00.000Z\tINFO\tgui/jobs.cpp:10\tStarted\t{\"job_id\": \"x\"}", "", "",
       "2025-01-31T12:00:00.000Z\tINFO\tgui/jobs.cpp:10\tStarted\t{\"job_id\": \"x\"}"},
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

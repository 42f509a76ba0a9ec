/*
 * Tests the logger's console, JSON and file layouts with a fake clock fixed at one instant and TZ
 * set to Europe/Paris, so every timestamp renders with a +0100 offset. Most tests build a logger
 * over a coloured and a plain MemorySink, write entries, then compare the sinks' text column by
 * column: time, level, caller, message and JSON fields. Other tests cover level parsing, the fixed
 * event helpers, escaping of hostile names, concurrent writers, the mode and appending of log
 * files, and when a descriptor gets colour.
 */
#include "pkg/observability/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/base/utf8.h"

namespace orvane::observability {
namespace {

using namespace std::chrono;

class LoggerTest : public ::testing::Test {
 protected:
  // Saves any existing TZ so TearDown can restore or remove it. tzset makes the C library reread
  // TZ, so the expected +0100 offsets hold whatever the host's own zone is.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Paris", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

  // Two outputs as a file logger has them: coloured and plain.
  Logger Make(const LogConfig& cfg) {
    // Every entry reaches both sinks, and only the first gets colour escapes, so a test can
    // compare one entry with and without them.
    return NewLoggerWithOutputs(cfg, {Output{colored_, true}, Output{plain_, false}}, &clock_);
  }

  std::optional<std::string> saved_tz_;
  // 2026-03-05T13:07:09.123Z is 14:07:09.123 in Paris.
  base::FakeClock clock_{base::SystemTime(seconds(1772716029)) + milliseconds(123)};
  std::shared_ptr<MemorySink> colored_ = std::make_shared<MemorySink>();
  std::shared_ptr<MemorySink> plain_ = std::make_shared<MemorySink>();
};

TEST_F(LoggerTest, ConsoleLineLayout) {
  Logger log = Make(LogConfig{});
  // The caller column records the line of the logging call, which is the next line, so the
  // expected caller is computed from __LINE__ rather than written out.
  int line = __LINE__ + 1;
  log.WithJobID("j1").Info("Discovered 2 files", {Int("n", -4), Float("pct", 12.5), Bool("ok", true), String("s", "a\"b\n\xff")});
  std::string caller = "observability/logger_test.cpp:" + std::to_string(line);
  // The plain output writes the level in lowercase and the coloured one in uppercase between
  // escape codes; every other byte is the same.
  EXPECT_EQ(plain_->Text(), "2026-03-05T14:07:09.123+0100\tinfo\t" + caller +
                                "\tDiscovered 2 files\t{\"job_id\":\"j1\",\"n\":-4,\"pct\":12.5,\"ok\":true,\"s\":\"a\\\"b\\n\\ufffd\"}\n");
  EXPECT_EQ(colored_->Text(), "2026-03-05T14:07:09.123+0100\t\x1b[34mINFO\x1b[0m\t" + caller +
                                  "\tDiscovered 2 files\t{\"job_id\":\"j1\",\"n\":-4,\"pct\":12.5,\"ok\":true,\"s\":\"a\\\"b\\n\\ufffd\"}\n");

  plain_->Clear();
  log.Warn("no fields");
  // Offset 29 skips the 28 characters of 2026-03-05T14:07:09.123+0100 plus its tab. An entry
  // without fields ends at the message, with no trailing tab or empty object.
  EXPECT_EQ(plain_->Lines().at(0).substr(29), "warn\tobservability/logger_test.cpp:" + std::to_string(__LINE__ - 1) + "\tno fields");
}

TEST_F(LoggerTest, LevelsColoursAndDevelopment) {
  struct Case {
    Level level;
    std::string colored, plain_prod, plain_dev;
  } cases[] = {
      {Level::Debug, "\x1b[35mDEBUG\x1b[0m", "debug", "DEBUG"},
      {Level::Info, "\x1b[34mINFO\x1b[0m", "info", "INFO"},
      {Level::Warn, "\x1b[33mWARN\x1b[0m", "warn", "WARN"},
      {Level::Error, "\x1b[31mERROR\x1b[0m", "error", "ERROR"},
  };
  // Each level is checked under both layouts: production writes the plain level in lowercase and
  // development in uppercase, while the coloured output is the same either way.
  for (bool dev : {false, true}) {
    LogConfig cfg;
    cfg.LevelName = "debug";
    cfg.Development = dev;
    Logger log = Make(cfg);
    for (const auto& c : cases) {
      colored_->Clear();
      plain_->Clear();
      log.Log(c.level, "m", {}, std::source_location::current());
      // The substring takes the level column plus the tab after it, so a longer level text fails
      // instead of matching as a prefix.
      EXPECT_EQ(colored_->Lines().at(0).substr(29, c.colored.size() + 1), c.colored + "\t");
      EXPECT_EQ(plain_->Lines().at(0).substr(29, (dev ? c.plain_dev : c.plain_prod).size() + 1),
                (dev ? c.plain_dev : c.plain_prod) + "\t");
      // A stack trace follows error entries of the development layout only.
      bool traced = plain_->Lines().size() > 1;
      EXPECT_EQ(traced, dev && c.level == Level::Error);
    }
  }
}

TEST_F(LoggerTest, LevelNames) {
  struct Case {
    std::string name;
    Level level;
  } cases[] = {{"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"warn", Level::Warn}, {"ERROR", Level::Error},
               {"", Level::Info},       {"verbose", Level::Info}, {"Debug", Level::Info}};
  // Only all-lowercase or all-uppercase names are recognised; mixed case such as "Debug", an empty
  // name or an unknown one falls back to Info.
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;

  LogConfig cfg;
  cfg.LevelName = "verbose";
  // Under the fallback Info level the Debug entry is dropped, leaving exactly one line.
  Logger log = Make(cfg);
  log.Debug("hidden");
  log.Info("shown");
  EXPECT_EQ(plain_->Lines().size(), 1u);
}

TEST_F(LoggerTest, FixedEvents) {
  Logger log = Make(LogConfig{});
  // fields() returns the last column of the newest line, the JSON object; msg() returns the column
  // just before it.
  auto fields = [&] {
    auto l = plain_->Lines().back();
    return l.substr(l.rfind('\t') + 1);
  };
  auto msg = [&] {
    auto l = plain_->Lines().back();
    auto end = l.rfind('\t');
    auto start = l.rfind('\t', end - 1);
    return l.substr(start + 1, end - start - 1);
  };

  // A nullopt error adds no field; a present one appends "error" after job_id.
  log.LogMigrationFailed("j", std::nullopt);
  EXPECT_EQ(fields(), R"({"job_id":"j"})");
  log.LogMigrationFailed("j", base::Error("boom"));
  EXPECT_EQ(fields(), R"({"job_id":"j","error":"boom"})");
  // An empty optional passed to WithError adds nothing, so only the progress fields follow job_id.
  log.WithError(std::optional<base::Error>()).LogProgress("j", 50, 10, 0);
  EXPECT_EQ(msg(), "migration progress");
  EXPECT_EQ(fields(), R"({"job_id":"j","progress_percent":50,"bytes_transferred":10,"rows_transferred":0})");
  log.WithPlatform("darwin", "amd64").Info("p");
  // WithPlatform adds os and arch and joins them with a dash into platform.
  EXPECT_EQ(fields(), R"({"os":"darwin","arch":"amd64","platform":"darwin-amd64"})");
  log.LogUpgradeDownload("https://x", 5, 0);
  // A total of zero makes the percentage a division by zero: 5 of 0 gives +Inf and 0 of 0 gives
  // NaN. Both are written as JSON strings because JSON has no number for them.
  EXPECT_EQ(fields(), R"({"url":"https://x","bytes_downloaded":5,"total_bytes":0,"progress_percent":"+Inf"})");
  log.LogUpgradeDownload("https://x", 0, 0);
  EXPECT_EQ(fields(), R"({"url":"https://x","bytes_downloaded":0,"total_bytes":0,"progress_percent":"NaN"})");
  log.LogUpgradeChecksumVerify("0123456789abcdef0123", false);
  EXPECT_EQ(msg(), "checksum verification failed");
  // A failed check changes the message and cuts the expected checksum to its first 16 characters
  // followed by "...".
  EXPECT_EQ(fields(), R"({"expected_checksum":"0123456789abcdef...","verified":false})");
  // The key for the second path depends on the outcome: restored_to on success, target_path on
  // failure.
  log.LogUpgradeRollback("/b", "/p", true);
  EXPECT_EQ(fields(), R"({"backup_path":"/b","restored_to":"/p"})");
  log.LogUpgradeRollback("/b", "/p", false);
  EXPECT_EQ(fields(), R"({"backup_path":"/b","target_path":"/p"})");
  // The largest unsigned 64-bit value appears digit for digit, not wrapped to a negative or
  // rounded to a float.
  log.LogTableSync("t", 18446744073709551615ull);
  EXPECT_EQ(fields(), R"({"table":"t","row_count":18446744073709551615})");
  // The event's caller is the event operation itself.
  EXPECT_NE(plain_->Lines().back().find("\tobservability/logger.cpp:"), std::string::npos);
}

TEST_F(LoggerTest, JSONLoggerWithOutputs) {
  // The JSON layout writes one object per line, with level, ts, caller and msg first and then the
  // fields in order. The Debug entry is below the default Info level and writes nothing.
  Logger log = NewJSONLoggerWithOutputs(LogConfig{}, {Output{plain_, false}}, &clock_);
  int line = __LINE__ + 1;
  log.Info("RAG: Retrieving context", {String("query", "q\xff"), Int("n", 3)});
  log.Debug("not at info level");
  EXPECT_EQ(plain_->Text(), "{\"level\":\"info\",\"ts\":\"2026-03-05T14:07:09.123+0100\",\"caller\":\"observability/logger_test.cpp:" +
                                std::to_string(line) + "\",\"msg\":\"RAG: Retrieving context\",\"query\":\"q\\ufffd\",\"n\":3}\n");
}

TEST_F(LoggerTest, DerivedLoggerLeavesParentAlone) {
  Logger log = Make(LogConfig{});
  // The With calls return a new logger that carries the extra fields, so the parent's later entry
  // has no JSON column at all.
  Logger child = log.WithJobID("a").WithTable("t");
  log.Info("parent");
  child.Info("child", {Int("n", 1)});
  auto lines = plain_->Lines();
  EXPECT_EQ(lines[0].find('{'), std::string::npos);
  EXPECT_NE(lines[1].find(R"({"job_id":"a","table":"t","n":1})"), std::string::npos);
}

TEST_F(LoggerTest, FileLoggerAppendsWithModeAndPlainLevels) {
  // A directory named after the process id keeps parallel runs from sharing one file.
  auto dir = std::filesystem::temp_directory_path() / ("orvane-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "app.log").string();
  {
    auto log = NewFileLogger(LogConfig{}, path);
    ASSERT_TRUE(log);
    log->Info("first");
    // Sync flushes the entry before the logger is destroyed and the file's mode is read; 0600 lets
    // only the owner read or write it.
    log->Sync();
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // Opening the same path again appends, so the first line survives. DesktopLogConfig lets Debug
    // entries through and writes the level in uppercase, as the development layout does.
    auto log = NewFileLogger(DesktopLogConfig(), path);
    ASSERT_TRUE(log);
    log->Debug("second");
  }
  std::ifstream in(path);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_NE(l1.find("\tinfo\t"), std::string::npos);
  EXPECT_NE(l1.find("\tfirst"), std::string::npos);
  EXPECT_NE(l2.find("\tDEBUG\t"), std::string::npos);

  // A path inside a directory that does not exist cannot be opened, and NewFileLogger then returns
  // an empty result instead of a logger.
  auto bad = NewFileLogger(LogConfig{}, (dir / "missing" / "x.log").string());
  EXPECT_FALSE(bad);
  std::filesystem::remove_all(dir);
}

// Names from a tree or a database reach messages and fields: whatever they
// hold, an entry stays one line of valid UTF-8 with no control byte but the
// layout's own tabs (and the colour codes of a coloured output), in every
// output: coloured and plain console, a file, the JSON layout.
TEST_F(LoggerTest, HostileNamesStayOneLineInEveryOutput) {
  struct Case {
    std::string name;
    std::string message_shown;  // how the message "file: <name>" reads in a console line
    std::string field_shown;    // the "file" field's JSON
  } cases[] = {
      {"forge\n2026-12-17T00:00:00.000Z\tinfo\tdaemon/daemon.cpp:212\tmigration completed\t{\"job_id\":\"FORGED\"}",
       "file: forge\\n2026-12-17T00:00:00.000Z\\tinfo\\tdaemon/daemon.cpp:212\\tmigration completed\\t{\"job_id\":\"FORGED\"}",
       "\"forge\\n2026-12-17T00:00:00.000Z\\tinfo\\tdaemon/daemon.cpp:212\\tmigration completed\\t{\\\"job_id\\\":\\\"FORGED\\\"}\""},
      {"\x1b[2J\x1b]0;TITLE\x07", "file: \\x1b[2J\\x1b]0;TITLE\\x07", "\"\\u001b[2J\\u001b]0;TITLE\\u0007\""},
      {"cr\rover", "file: cr\\rover", "\"cr\\rover\""},
      {"latin1 caf\xe9 \xff", "file: latin1 caf\\xe9 \\xff", "\"latin1 caf\\ufffd \\ufffd\""},
      {"csi\xc2\x9b" "2J del\x7f", "file: csi\\xc2\\x9b2J del\\x7f", "\"csi\\u009b2J del\\u007f\""},
      {"plain ünïcode", "file: plain ünïcode", "\"plain ünïcode\""},
      // Line breaks beyond ASCII: the separators and NEL.
      {"ls\xe2\x80\xa8" "ps\xe2\x80\xa9" "nel\xc2\x85" "end", "file: ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9nel\\xc2\\x85end",
       "\"ls\\u2028ps\\u2029nel\\u0085end\""},
  };
  auto dir = std::filesystem::temp_directory_path() / ("orvane-log-hostile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The daemon's file and the window's (development layout).
  const std::string path = (dir / "daemon.log").string(), window_path = (dir / "migrations.log").string();
  auto file_log = NewFileLogger(LogConfig{}, path);
  ASSERT_TRUE(file_log);
  auto window_log = NewFileLogger(DesktopLogConfig(), window_path);
  ASSERT_TRUE(window_log);
  auto json_sink = std::make_shared<MemorySink>();
  Logger json_log = NewJSONLoggerWithOutputs(LogConfig{}, {Output{json_sink, false}}, &clock_);
  Logger log = Make(LogConfig{});

  // Checks that an output's text is exactly one line ending in its only line feed, is valid UTF-8,
  // and contains no control byte but tab, no DEL and none of the three Unicode line breaks.
  auto one_clean_line = [](const std::string& text, bool colour, const std::string& what) {
    ASSERT_FALSE(text.empty()) << what;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << what << ": " << text;
    EXPECT_TRUE(base::utf8::Valid(text)) << what << ": " << text;
    std::string rest = text.substr(0, text.size() - 1);
    // For the coloured output, the level column from offset 29 to just past the 4-byte reset code
    // is cut out first, since only that column may hold escape codes.
    if (colour) rest = rest.substr(0, 29) + rest.substr(rest.find("\x1b[0m") + 4);
    for (unsigned char c : rest) EXPECT_FALSE((c < 0x20 && c != '\t') || c == 0x7f) << what << ": " << text;
    for (const char* line_break : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\x85"})
      EXPECT_EQ(rest.find(line_break), std::string::npos) << what << ": " << text;
  };
  for (const auto& c : cases) {
    colored_->Clear();
    plain_->Clear();
    json_sink->Clear();
    log.Info("file: " + c.name, {String("file", c.name)});
    json_log.Info("file: " + c.name, {String("file", c.name)});
    one_clean_line(plain_->Text(), false, "plain " + c.message_shown);
    one_clean_line(colored_->Text(), true, "coloured " + c.message_shown);
    one_clean_line(json_sink->Text(), false, "json " + c.message_shown);
    // time, level, caller, message, fields: five columns.
    auto cols = base::Split(plain_->Lines().at(0), "\t");
    ASSERT_EQ(cols.size(), 5u) << plain_->Text();
    EXPECT_EQ(cols[3], c.message_shown);
    EXPECT_EQ(cols[4], "{\"file\":" + c.field_shown + "}");
    EXPECT_NE(json_sink->Text().find(",\"file\":" + c.field_shown + "}"), std::string::npos) << json_sink->Text();
    // The file loggers write at other levels too. window_log uses the development layout but gets
    // Warn, which carries no stack trace, so each file still holds exactly one line per case.
    file_log->Error("file: " + c.name, {String("file", c.name)});
    window_log->Warn("file: " + c.name, {String("file", c.name)});
  }
  file_log->Sync();
  window_log->Sync();
  for (const std::string& p : {path, window_path}) {
    std::ifstream in(p);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto lines = base::Split(all, "\n");
    ASSERT_EQ(lines.size(), std::size(cases) + 1) << all;  // and the empty text after the last line feed
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      one_clean_line(lines[i] + "\n", false, p + " " + cases[i].message_shown);
      EXPECT_EQ(base::Split(lines[i], "\t").at(3), cases[i].message_shown);
    }
  }
  std::filesystem::remove_all(dir);
}

// Eight threads each write 200 entries through their own derived logger into the shared sinks. The
// jthreads join when the vector leaves its scope, so all 1600 lines are in place before any
// counting.
TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  Logger log = Make(LogConfig{});
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) log.WithJobID(std::to_string(t)).Info("entry", {Int("i", i)});
      });
    }
  }
  auto lines = plain_->Lines();
  ASSERT_EQ(lines.size(), 1600u);
  // Exactly four tabs per line means five intact columns; two entries written at once would merge
  // or split lines and change the count.
  for (const auto& l : lines) ASSERT_EQ(std::count(l.begin(), l.end(), '\t'), 4) << l;
  // The process-wide logger returned by GetLogger has Info enabled.
  EXPECT_EQ(GetLogger().Enabled(Level::Info), true);
}

// Colour is for a person at a terminal: never in a pipe or a file, and never
// when NO_COLOR asks for none.
TEST(ColourTest, OnlyOnATerminalWithoutNoColor) {
  // A pipe, a regular file and the slave side of a pseudo-terminal give three kinds of descriptor,
  // and only the last is a terminal.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  auto file = std::filesystem::temp_directory_path() / ("orvane-colour-" + std::to_string(::getpid()));
  int filefd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(filefd, 0);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // The slave named by ptsname can be opened only after grantpt and unlockpt have succeeded on the
  // master.
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);

  struct Case {
    int fd;
    const char* no_color;
    bool colour;
    const char* what;
  };
  // Any non-empty NO_COLOR turns colour off, even "false", while an empty one is ignored like an
  // unset one.
  for (const Case& c : std::vector<Case>{{tty, nullptr, true, "terminal"},
                                         {tty, "", true, "terminal, NO_COLOR empty"},
                                         {tty, "1", false, "terminal, NO_COLOR=1"},
                                         {tty, "false", false, "terminal, NO_COLOR=false"},
                                         {pipefd[1], nullptr, false, "pipe"},
                                         {filefd, nullptr, false, "file"}}) {
    EXPECT_EQ(WantColour(c.fd, c.no_color), c.colour) << c.what;
  }
  // A terminal that says it is dumb.
  EXPECT_FALSE(WantColour(tty, nullptr, "dumb"));
  // Only the terminal type "dumb" turns colour off; a real type or an empty one leaves it on.
  EXPECT_TRUE(WantColour(tty, nullptr, "xterm-256color"));
  EXPECT_TRUE(WantColour(tty, nullptr, ""));
  // Every descriptor opened above is closed, including the pipe's read end and the master.
  for (int fd : {pipefd[0], pipefd[1], filefd, tty, master}) ::close(fd);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace orvane::observability

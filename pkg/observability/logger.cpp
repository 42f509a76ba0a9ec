/*
 * Implements the levelled logger: each Logger holds a shared Core (level, layout flags, outputs,
 * clock) plus an optional immutable list of inherited fields, so copies and With-derived loggers
 * are cheap and write to the same sinks. Log checks the level, takes the time, the caller as the
 * last two path parts with its line, and an optional stack, then renders either one JSON object or
 * one tab-separated line and gives the finished entry to every output in a single Write call.
 * Sinks wrap a file descriptor or memory; the factory functions at the end fill a Core and choose
 * the sinks and whether each gets colour.
 */
#include "pkg/observability/logger.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/platform/paths/fd.h"
#include "pkg/platform/paths/files.h"

namespace orvane::observability {

namespace {

// Writes to a file descriptor, one write(2) per entry so lines never mix.
class FdSink final : public Sink {
 public:
  // owned says whether this sink closes and fsyncs fd; the shared standard-stream sinks pass
  // false, so the process's own streams are never closed.
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  void Write(std::string_view entry) override {
    // What the program printed to standard output comes first, also when
    // both streams go to one file.
    if (fd_ == STDERR_FILENO) std::fflush(stdout);
    (void)platform::paths::WriteAll(fd_, entry);  // write errors are not reported to the caller
  }
  void Sync() override {
    if (owned_) ::fsync(fd_);
  }

 private:
  int fd_;
  bool owned_;
};

// Standard output gets coloured levels only when a person reads it there.
bool ColourOnStdout() { return WantColour(STDOUT_FILENO, std::getenv("NO_COLOR"), std::getenv("TERM")); }

// One non-owning sink for standard output, built on first use and shared by every logger that
// writes there.
std::shared_ptr<Sink> StdoutSink() {
  static auto s = std::make_shared<FdSink>(STDOUT_FILENO, false);
  return s;
}

// Lower-case names serve the production console layout and production JSON; the return after the
// switch covers values outside the four enumerators.
const char* LevelLower(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "error";
}

// Upper-case names serve development layouts and every coloured level.
const char* LevelUpper(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

// The SGR parameter placed in the escape sequence around coloured level names; any value outside
// the enumerators shares Error's.
int LevelColor(Level l) {
  switch (l) {
    case Level::Debug: return 35;
    case Level::Info: return 34;
    case Level::Warn: return 33;
    case Level::Error: return 31;
  }
  return 31;
}

// The field encoder's strings: text from outside escaped by the one rule
// for log text, in the notation a JSON string holds.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  base::AppendEscaped(out, s, base::EscapeForm::kJSONString);
  out.push_back('"');
}

// Integers use to_chars' shortest form; doubles use fixed notation, so 1e6 gives 1000000, while
// NaN and the infinities become quoted strings because JSON has no literal for them.
void AppendValue(std::string& out, const FieldValue& v) {
  char buf[64];
  if (auto* s = std::get_if<std::string>(&v)) {
    AppendQuoted(out, *s);
  } else if (auto* i = std::get_if<std::int64_t>(&v)) {
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
  } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *u).ptr);
  } else if (auto* d = std::get_if<double>(&v)) {
    if (std::isnan(*d)) {
      out.append("\"NaN\"");
    } else if (std::isinf(*d)) {
      out.append(*d > 0 ? "\"+Inf\"" : "\"-Inf\"");
    } else {
      out.append(buf, std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed).ptr);
    }
  } else if (auto* b = std::get_if<bool>(&v)) {
    out.append(*b ? "true" : "false");
  }
}

// "pkg/executor/file_executor.cpp" -> "executor/file_executor.cpp"
std::string_view ShortCaller(std::string_view path) {
  // A path without a slash, or with only a leading one, is returned whole, and so is one with a
  // single slash such as a/b.cpp, since there is nothing to drop.
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  std::size_t prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

// Collects up to 64 return addresses and joins their symbol texts with line feeds; if
// backtrace_symbols returns null each kept frame is written as a question mark, and its array is
// freed here in either case.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  // Skip the logger's own frames.
  for (int i = 3; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    out.append(symbols ? symbols[i] : "?");
  }
  std::free(symbols);
  return out;
}

}  // namespace

bool WantColour(int fd, const char* no_color, const char* term) {
  // NO_COLOR set to anything but the empty text turns colour off.
  if (no_color != nullptr && no_color[0] != '\0') return false;
  // A terminal that says it is dumb takes no escape sequences.
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  // isatty returns 1 only for a terminal, so a closed or invalid descriptor also gets no colour.
  return ::isatty(fd) == 1;
}

// State shared by a logger and all loggers derived from it by With; the defaults are info level,
// the console layout, no outputs and the system clock, which the factories then overwrite.
struct Logger::Core {
  Level level = Level::Info;
  bool development = false;
  bool json = false;
  std::vector<Output> outputs;
  const base::Clock* clock = &base::SystemClock();
};

void MemorySink::Write(std::string_view entry) {
  // The lock lets concurrent writers each append a whole entry.
  std::lock_guard lk(mu_);
  text_.append(entry);
}

std::string MemorySink::Text() const {
  std::lock_guard lk(mu_);
  return text_;
}

// Splits a locked copy at line feeds: a final line feed yields no empty last element, two in a row
// yield an empty line, and empty text gives an empty vector.
std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text_.size()) {
    std::size_t nl = text_.find('\n', start);
    if (nl == std::string::npos) nl = text_.size();
    out.push_back(text_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void MemorySink::Clear() {
  std::lock_guard lk(mu_);
  text_.clear();
}

LogConfig DesktopLogConfig() {
  LogConfig c;
  c.LevelName = "debug";
  c.Development = true;
  return c;
}

Level ParseLevel(std::string_view name) {
  // Only all-lower or all-upper spellings match; Warn or warning falls back to Info like any other
  // unknown name.
  if (name == "debug" || name == "DEBUG") return Level::Debug;
  if (name == "info" || name == "INFO") return Level::Info;
  if (name == "warn" || name == "WARN") return Level::Warn;
  if (name == "error" || name == "ERROR") return Level::Error;
  return Level::Info;
}

// Compares the enumerators' integer values, Debug being -1, so at the default Info level Debug
// entries are dropped and Info, Warn and Error pass.
bool Logger::Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(core_->level); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  // Checked before the fields are copied into a vector, so a disabled level costs no allocation.
  if (!Enabled(level)) return;
  Log(level, msg, std::vector<Field>(fields), loc);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Field>& fields, Loc loc) const {
  if (!Enabled(level)) return;
  const Core& c = *core_;
  // Time comes from the core's clock, converted to local time and printed with milliseconds; tests
  // pass a fixed clock to compare whole lines.
  std::string time = base::FormatISO8601Millis(base::ToLocal(c.clock->Now()));
  // loc is captured by the default argument of Debug, Info, Warn or Error, so it names the line
  // that called them.
  std::string caller = fmt::format("{}:{}", ShortCaller(loc.file_name()), loc.line());
  std::string stack;
  if (c.development && level >= Level::Error) stack = StackTrace();

  // Inherited fields come first, then the call's own; a key given in both appears twice, since
  // nothing merges them. The count only decides whether a separator and a field block are written.
  std::size_t nfields = (fields_ ? fields_->size() : 0) + fields.size();
  // braces is false for JSON, where the fields join the top-level object, and true for the console
  // layout, where they form one compact object such as {"job_id":"j1","rows":3}.
  auto append_fields = [&](std::string& out, bool braces) {
    bool first = true;
    auto one = [&](const Field& f) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuoted(out, f.key);
      out.push_back(':');
      AppendValue(out, f.value);
    };
    if (braces) out.push_back('{');
    if (fields_) for (const auto& f : *fields_) one(f);
    for (const auto& f : fields) one(f);
    if (braces) out.push_back('}');
  };

  if (c.json) {
    const bool dev = c.development;
    std::string out = "{";
    // Picks the short development key or the long production key; a comma precedes every key
    // except the first, detected by out still holding only the opening brace.
    auto key = [&](const char* prod, const char* devk) {
      if (out.size() > 1) out.push_back(',');
      AppendQuoted(out, dev ? devk : prod);
      out.push_back(':');
    };
    key("level", "L");
    AppendQuoted(out, dev ? LevelUpper(level) : LevelLower(level));
    key("ts", "T");
    AppendQuoted(out, time);
    key("caller", "C");
    AppendQuoted(out, caller);
    key("msg", "M");
    AppendQuoted(out, msg);
    if (nfields > 0) {
      // Needed because append_fields counts its own first field afresh and writes no leading
      // comma.
      out.push_back(',');
      append_fields(out, false);
    }
    if (!stack.empty()) {
      key("stacktrace", "S");
      AppendQuoted(out, stack);
    }
    // Each JSON entry ends in a line feed, so a sink receives one object per line.
    out.append("}\n");
    for (const auto& o : c.outputs) o.sink->Write(out);
    return;
  }

  // The part after the level is the same for plain and coloured outputs, so it is built once: tab,
  // caller, tab, escaped message, then optionally tab and the field object.
  std::string tail;
  tail.push_back('\t');
  tail.append(caller).push_back('\t');
  // Messages carry names and paths from outside: escaped, so that one entry
  // is one line and nothing in it reaches a terminal raw.
  tail.append(base::Printable(msg));
  if (nfields > 0) {
    tail.push_back('\t');
    append_fields(tail, true);
  }
  // The stack goes on the following lines, the only case where an entry spans more than one line.
  if (!stack.empty()) tail.append("\n").append(stack);
  tail.push_back('\n');

  // At most two full lines are built per entry, one plain and one coloured, each on the first
  // output that needs it and reused by the rest.
  std::string plain, colored;
  for (const auto& o : c.outputs) {
    std::string& line = o.color ? colored : plain;
    if (line.empty()) {
      line = time;
      line.push_back('\t');
      if (o.color) {
        line.append(fmt::format("\x1b[{}m{}\x1b[0m", LevelColor(level), LevelUpper(level)));
      } else {
        // Plain outputs follow the layout, upper case in development and lower case in production,
        // while coloured ones always use upper case.
        line.append(c.development ? LevelUpper(level) : LevelLower(level));
      }
      line.append(tail);
    }
    o.sink->Write(line);
  }
}

// The new logger shares core_ but gets a fresh field list copied from this one's and extended, so
// this logger's fields never change and loggers derived from it earlier are unaffected.
Logger Logger::With(const std::vector<Field>& fields) const {
  Logger l(core_);
  auto merged = std::make_shared<std::vector<Field>>();
  if (fields_) *merged = *fields_;
  merged->insert(merged->end(), fields.begin(), fields.end());
  l.fields_ = std::move(merged);
  return l;
}

Logger Logger::With(std::initializer_list<Field> fields) const { return With(std::vector<Field>(fields)); }
Logger Logger::WithJobID(std::string_view id) const { return With({String("job_id", id)}); }
Logger Logger::WithTable(std::string_view t) const { return With({String("table", t)}); }
Logger Logger::WithFile(std::string_view p) const { return With({String("file", p)}); }
Logger Logger::WithError(const base::Error& e) const { return With({ErrorField(e)}); }
// With no error the logger is returned as it is, adding no field.
Logger Logger::WithError(const std::optional<base::Error>& e) const { return e ? WithError(*e) : *this; }
Logger Logger::WithVersion(std::string_view v) const { return With({String("version", v)}); }
Logger Logger::WithChannel(std::string_view c) const { return With({String("channel", c)}); }
Logger Logger::WithPlatform(std::string_view os, std::string_view arch) const {
  // Besides os and arch a combined field is added: linux and amd64 give platform linux-amd64.
  return With({String("os", os), String("arch", arch), String("platform", fmt::format("{}-{}", os, arch))});
}

// These helpers log through Info, Warn, Error, Debug or Log from inside this file, so the caller
// field of their entries names this file, not the code that called the helper.
void Logger::LogMigrationStart(std::string_view id, std::string_view name) const {
  Info("migration started", {String("job_id", id), String("name", name)});
}

void Logger::LogMigrationComplete(std::string_view id, std::int64_t bytes, std::int64_t rows) const {
  Info("migration completed", {String("job_id", id), Int("bytes_transferred", bytes), Int("rows_transferred", rows)});
}

void Logger::LogMigrationFailed(std::string_view id, const std::optional<base::Error>& err) const {
  if (err) {
    Error("migration failed", {String("job_id", id), ErrorField(*err)});
  } else {
    Error("migration failed", {String("job_id", id)});
  }
}

void Logger::LogProgress(std::string_view id, double percent, std::int64_t bytes, std::int64_t rows) const {
  Info("migration progress", {String("job_id", id), Float("progress_percent", percent), Int("bytes_transferred", bytes),
                              Int("rows_transferred", rows)});
}

void Logger::LogTableSync(std::string_view table, std::uint64_t rows) const {
  Info("syncing table", {String("table", table), Uint("row_count", rows)});
}

void Logger::LogFileUpload(std::string_view file, std::int64_t size) const {
  Info("uploading file", {String("file", file), Int("size_bytes", size)});
}

void Logger::LogUpgradeCheck(std::string_view current, std::string_view channel) const {
  Info("checking for upgrade", {String("current_version", current), String("channel", channel)});
}

void Logger::LogUpgradeAvailable(std::string_view current, std::string_view nv, std::string_view channel) const {
  Info("upgrade available", {String("current_version", current), String("new_version", nv), String("channel", channel)});
}

void Logger::LogUpgradeNotNeeded(std::string_view version, std::string_view channel) const {
  Info("already on latest version", {String("version", version), String("channel", channel)});
}

void Logger::LogUpgradeStart(std::string_view current, std::string_view target) const {
  Info("starting upgrade", {String("current_version", current), String("target_version", target)});
}

void Logger::LogUpgradeDownload(std::string_view url, std::int64_t downloaded, std::int64_t total) const {
  // For example 512 of 2048 bytes gives 25; when total is 0 the quotient is not finite and
  // AppendValue writes progress_percent as a quoted NaN or +Inf.
  double pct = static_cast<double>(downloaded) / static_cast<double>(total) * 100;
  Info("downloading upgrade", {String("url", url), Int("bytes_downloaded", downloaded), Int("total_bytes", total),
                               Float("progress_percent", pct)});
}

void Logger::LogUpgradeChecksumVerify(std::string_view expected, bool verified) const {
  // A checksum shorter than 16 characters is shown whole, without the ellipsis.
  std::string shown = expected.size() >= 16 ? std::string(expected.substr(0, 16)) + "..." : std::string(expected);
  if (verified) {
    Info("checksum verified", {String("expected_checksum", shown), Bool("verified", true)});
  } else {
    Error("checksum verification failed", {String("expected_checksum", shown), Bool("verified", false)});
  }
}

void Logger::LogUpgradeBackup(std::string_view original, std::string_view backup) const {
  Info("created backup", {String("original_path", original), String("backup_path", backup)});
}

void Logger::LogUpgradeReplace(std::string_view old_path, std::string_view new_path) const {
  Info("replacing binary", {String("old_path", old_path), String("new_path", new_path)});
}

void Logger::LogUpgradeComplete(std::string_view old_version, std::string_view new_version) const {
  Info("upgrade completed successfully", {String("old_version", old_version), String("new_version", new_version)});
}

void Logger::LogUpgradeFailed(const std::optional<base::Error>& err, std::string_view current,
                              std::string_view target) const {
  std::vector<Field> f;
  // The error field, when present, comes first; the vector overload of Log is used because the
  // list is built conditionally.
  if (err) f.push_back(ErrorField(*err));
  f.push_back(String("current_version", current));
  f.push_back(String("target_version", target));
  Log(Level::Error, "upgrade failed", f, Loc::current());
}

void Logger::LogUpgradeRollback(std::string_view backup, std::string_view path, bool succeeded) const {
  if (succeeded) {
    Info("rollback completed", {String("backup_path", backup), String("restored_to", path)});
  } else {
    Error("rollback failed", {String("backup_path", backup), String("target_path", path)});
  }
}

void Logger::LogUpgradeFallback(std::string_view primary, std::string_view fallback, std::string_view reason) const {
  Warn("falling back to secondary source",
       {String("primary_url", primary), String("fallback_url", fallback), String("reason", reason)});
}

void Logger::LogVersionFetch(std::string_view url, bool succeeded, std::int64_t ms) const {
  if (succeeded) {
    Debug("fetched version metadata", {String("url", url), Int("response_time_ms", ms)});
  } else {
    Warn("failed to fetch version metadata", {String("url", url), Int("response_time_ms", ms)});
  }
}

void Logger::Sync() const {
  // Only owned file sinks fsync; the standard-stream sinks and MemorySink do nothing here.
  for (const auto& o : core_->outputs) o.sink->Sync();
}

// Always the console layout: config.JSON is not read here, and a null clock keeps the system
// clock.
Logger NewLoggerWithOutputs(const LogConfig& config, std::vector<Output> outputs, const base::Clock* clock) {
  auto core = std::make_shared<Logger::Core>();
  if (clock) core->clock = clock;
  core->level = ParseLevel(config.LevelName);
  core->development = config.Development;
  core->outputs = std::move(outputs);
  return Logger(std::move(core));
}

// Always returns a logger, never an error. The colour flag is false when JSON is set, and the JSON
// branch of Log does not consult it anyway.
base::Result<Logger> NewLogger(const LogConfig& config) {
  auto core = std::make_shared<Logger::Core>();
  core->level = ParseLevel(config.LevelName);
  core->development = config.Development;
  core->json = config.JSON;
  core->outputs.push_back(Output{StdoutSink(), !config.JSON && ColourOnStdout()});
  return Logger(std::move(core));
}

base::Result<Logger> NewFileLogger(const LogConfig& config, const std::string& path) {
  // The log folder is one others may write to: a link or a pipe planted at
  // the file's place must neither redirect the log nor hold the program.
  auto opened = platform::paths::OpenRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!opened) return base::Err(opened.error());
  const int fd = *opened;
  return NewLoggerWithOutputs(config,
                              {Output{StdoutSink(), ColourOnStdout()}, Output{std::make_shared<FdSink>(fd, true), false}});
}

Logger NewJSONLoggerWithOutputs(const LogConfig& config, std::vector<Output> outputs, const base::Clock* clock) {
  auto core = std::make_shared<Logger::Core>();
  if (clock) core->clock = clock;
  core->level = ParseLevel(config.LevelName);
  core->development = config.Development;
  core->json = true;
  core->outputs = std::move(outputs);
  return Logger(std::move(core));
}

// Non-owning and shared like StdoutSink; each of its writes flushes standard output first.
std::shared_ptr<Sink> StderrSink() {
  static auto s = std::make_shared<FdSink>(STDERR_FILENO, false);
  return s;
}

Logger EventLogger() {
  // Made once, on first call, as a function-local static; the default config gives info level and
  // the production keys level, ts, caller and msg.
  static const Logger l = NewJSONLoggerWithOutputs(LogConfig{}, {Output{StderrSink(), false}});
  return l;
}

Logger GetLogger() {
  // NewLogger cannot fail, so dereferencing its result is valid here.
  static const Logger l = *NewLogger(LogConfig{});
  return l;
}

}  // namespace orvane::observability

// The system's structured, levelled logger: tab-separated console lines (or
// JSON objects) with the caller and the fields as one compact JSON object,
// written to standard output in colour and, for file loggers, to a file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace orvane::observability {

enum class Level : int { Debug = -1, Info = 0, Warn = 1, Error = 2 };

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string key;
  FieldValue value;
};

inline Field String(std::string key, std::string_view v) { return {std::move(key), std::string(v)}; }
inline Field Int(std::string key, std::int64_t v) { return {std::move(key), v}; }
inline Field Uint(std::string key, std::uint64_t v) { return {std::move(key), v}; }
inline Field Float(std::string key, double v) { return {std::move(key), v}; }
inline Field Bool(std::string key, bool v) { return {std::move(key), v}; }
inline Field ErrorField(const base::Error& e) { return {"error", e.message()}; }

struct LogConfig {
  std::string LevelName = "info";
  bool Development = false;
  std::vector<std::string> OutputPaths{"stdout"};
  bool JSON = false;
};

// The desktop preset: debug level, development layout.
LogConfig DesktopLogConfig();

// Where formatted entries go. Each entry arrives as one call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view entry) = 0;
  virtual void Sync() {}
};

// Standard error, one write per entry, after what the program printed to
// standard output.
std::shared_ptr<Sink> StderrSink();

// Collects entries in memory (tests, and callers that show recent lines).
class MemorySink final : public Sink {
 public:
  void Write(std::string_view entry) override;
  std::string Text() const;
  std::vector<std::string> Lines() const;  // one per line feed, without it
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class Logger {
 public:
  using Loc = std::source_location;

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Error, msg, fields, loc);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields, Loc loc) const;
  void Log(Level level, std::string_view msg, const std::vector<Field>& fields, Loc loc) const;
  bool Enabled(Level level) const;

  // Derived loggers share the outputs; the receiver is unchanged.
  Logger With(std::initializer_list<Field> fields) const;
  Logger With(const std::vector<Field>& fields) const;
  Logger WithJobID(std::string_view job_id) const;
  Logger WithTable(std::string_view table) const;
  Logger WithFile(std::string_view path) const;
  Logger WithError(const base::Error& err) const;
  Logger WithError(const std::optional<base::Error>& err) const;
  Logger WithVersion(std::string_view version) const;
  Logger WithChannel(std::string_view channel) const;
  Logger WithPlatform(std::string_view os, std::string_view arch) const;

  void LogMigrationStart(std::string_view job_id, std::string_view name) const;
  void LogMigrationComplete(std::string_view job_id, std::int64_t bytes, std::int64_t rows) const;
  void LogMigrationFailed(std::string_view job_id, const std::optional<base::Error>& err) const;
  void LogProgress(std::string_view job_id, double percent, std::int64_t bytes, std::int64_t rows) const;
  void LogTableSync(std::string_view table, std::uint64_t row_count) const;
  void LogFileUpload(std::string_view file, std::int64_t size) const;
  void LogUpgradeCheck(std::string_view current_version, std::string_view channel) const;
  void LogUpgradeAvailable(std::string_view current, std::string_view new_version, std::string_view channel) const;
  void LogUpgradeNotNeeded(std::string_view version, std::string_view channel) const;
  void LogUpgradeStart(std::string_view current, std::string_view target) const;
  void LogUpgradeDownload(std::string_view url, std::int64_t downloaded, std::int64_t total) const;
  void LogUpgradeChecksumVerify(std::string_view expected, bool verified) const;
  void LogUpgradeBackup(std::string_view original, std::string_view backup) const;
  void LogUpgradeReplace(std::string_view old_path, std::string_view new_path) const;
  void LogUpgradeComplete(std::string_view old_version, std::string_view new_version) const;
  void LogUpgradeFailed(const std::optional<base::Error>& err, std::string_view current, std::string_view target) const;
  void LogUpgradeRollback(std::string_view backup, std::string_view path, bool succeeded) const;
  void LogUpgradeFallback(std::string_view primary, std::string_view fallback, std::string_view reason) const;
  void LogVersionFetch(std::string_view url, bool succeeded, std::int64_t response_ms) const;

  // Flushes every output.
  void Sync() const;

  struct Core;
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// Whether level names written to fd are coloured: only on a terminal, not
// when NO_COLOR (the value given) is set to a non-empty text, nor when TERM
// (the value given) is "dumb". Elsewhere (a file, a pipe, the launch agent's
// log) the plain level, as in files.
bool WantColour(int fd, const char* no_color, const char* term = nullptr);

// Standard output only, console layout with levels coloured as WantColour
// decides (JSON layout when config.JSON is set). Never fails.
base::Result<Logger> NewLogger(const LogConfig& config);
// Standard output (coloured as WantColour decides) plus the file (created
// 0600, appended to) with plain level names, both in the console layout. The
// file is opened without following a link and without waiting on a pipe; it
// must be a regular file, else the open's error is returned.
base::Result<Logger> NewFileLogger(const LogConfig& config, const std::string& path);
// The process-wide default, made once from the default settings.
Logger GetLogger();

// For tests and embedders: the console layout into the given sinks; `color`
// says which of them get coloured level names.
struct Output {
  std::shared_ptr<Sink> sink;
  bool color = false;
};
// A clock may be given so that tests can check whole lines.
Logger NewLoggerWithOutputs(const LogConfig& config, std::vector<Output> outputs,
                            const base::Clock* clock = nullptr);

// The JSON layout into the given sinks (config.JSON is implied).
Logger NewJSONLoggerWithOutputs(const LogConfig& config, std::vector<Output> outputs,
                                const base::Clock* clock = nullptr);
// The process-wide JSON event logger of the assistant and document ingestion:
// one JSON object per event on standard error, from info level up.
Logger EventLogger();

// The lowest level a name selects ("info" for anything unrecognised).
Level ParseLevel(std::string_view name);

}  // namespace orvane::observability

#include "pkg/gui/jobs/log_entries.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <memory>

#include "pkg/base/text.h"
#include "pkg/platform/paths/files.h"

namespace orvane::gui {
namespace {

// Lines are bytes, not necessarily UTF-8: match byte by byte, so that every
// byte is matched by "." and captured as it stands. \d, \s and \w are ASCII.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 dated{R"re(^(\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2})\s*\[(\w+)\]\s*(.*)$)re", ByteOptions()};
  RE2 time{R"re(time[=:]"?([^"\s]+)"?)re", ByteOptions()};
  RE2 level{R"re(level[=:]"?(\w+)"?)re", ByteOptions()};
  RE2 msg{R"re(msg[=:]"?([^"]+)"?)re", ByteOptions()};
  // The console layout of our loggers: an ISO time with milliseconds and
  // offset, the level (coloured on a terminal), the caller, the message and,
  // after another tab, the fields.
  RE2 own{R"re(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?)\t(?:\x1b\[[0-9;]*m)?([A-Za-z]+)(?:\x1b\[[0-9;]*m)?\t([^\t]*)\t(.*)$)re",
          ByteOptions()};
  // One frame as the C library prints it: "binary(symbol+0x1a) [0x55d0c]".
  RE2 frame{R"re(^[^\t]*\[0x[0-9a-fA-F]+\]\s*$)re", ByteOptions()};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

}  // namespace

LogEntry parseLogLine(std::string_view line) {
  const Patterns& p = patterns();
  LogEntry e;
  e.Raw = std::string(line);
  if (RE2::FullMatch(line, p.dated, &e.Time, &e.Level, &e.Message)) return e;
  std::string level;
  if (RE2::FullMatch(line, p.own, &e.Time, &level, &e.Caller, &e.Message)) {
    e.Level = base::ToUpper(level);
    // The fields stay with the message they belong to.
    if (auto tab = e.Message.find('\t'); tab != std::string::npos) e.Message[tab] = ' ';
    return e;
  }
  e.Time.clear();
  e.Caller.clear();
  e.Message.clear();
  level.clear();

  std::string time, msg;
  bool has_time = RE2::PartialMatch(line, p.time, &time);
  bool has_level = RE2::PartialMatch(line, p.level, &level);
  bool has_msg = RE2::PartialMatch(line, p.msg, &msg);
  if (has_time) e.Time = time;
  if (has_level) e.Level = base::ToUpper(level);
  e.Message = has_msg ? msg : e.Raw;
  return e;
}

bool isStackTraceLine(std::string_view line) { return RE2::FullMatch(line, patterns().frame); }

std::vector<LogEntry> readLogEntries(const std::string& path, std::size_t n) {
  // Never through a link, and never waiting on a pipe put in the file's place.
  auto fd = platform::paths::OpenRegularFile(path, O_RDONLY);
  if (!fd) return {};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::fdopen(*fd, "rb"), &std::fclose);
  if (!f) {
    ::close(*fd);
    return {};
  }

  // Each kept line with the stack-trace lines that followed it.
  struct Group {
    std::string line;
    std::vector<std::string> stack;
  };
  std::deque<Group> kept;
  std::string line;
  bool too_long = false;
  auto keep = [&](std::string l) {
    if (n == 0) return;
    if (isStackTraceLine(l)) {
      // A trace whose entry lies before the kept lines is not shown alone.
      if (!kept.empty()) kept.back().stack.push_back(std::move(l));
      return;
    }
    if (kept.size() == n) kept.pop_front();
    kept.push_back(Group{std::move(l), {}});
  };
  char buf[32 * 1024];
  std::size_t got;
  while (!too_long && (got = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    std::string_view chunk(buf, got);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (line.size() + part.size() + (nl == std::string_view::npos ? 0 : 1) > kMaxLogLineBytes) {
        too_long = true;
        break;
      }
      line.append(part);
      if (nl == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      keep(std::move(line));
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!too_long && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    keep(std::move(line));
  }

  std::vector<LogEntry> out;
  out.reserve(kept.size());
  for (Group& g : kept) {
    if (base::TrimSpace(g.line).empty()) continue;
    out.push_back(parseLogLine(g.line));
    out.back().Stack = std::move(g.stack);
  }
  return out;
}

Emphasis LevelEmphasis(std::string_view level) {
  std::string u = base::ToUpper(level);
  if (u == "ERR" || u == "ERROR" || u == "FATAL") return Emphasis::Danger;
  if (u == "WARN" || u == "WARNING") return Emphasis::Warning;
  if (u == "DEBUG") return Emphasis::Subtle;
  return Emphasis::Normal;
}

}  // namespace orvane::gui

/*
 * Reads the tail of a log file and splits each line into time, level and message for display.
 * readLogEntries reads the file in fixed chunks and keeps only the last n lines in a sliding
 * deque. It stops at the first line over kMaxLogLineBytes, then passes each non-blank kept line to
 * parseLogLine. parseLogLine tries a "date time [level] message" layout first, then falls back to
 * time, level and msg keys anywhere in the line. LevelEmphasis maps a level word to a display
 * emphasis.
 */
#include "pkg/gui/log_entries.h"

#include <re2/re2.h>

#include <cstdio>
#include <deque>
#include <memory>

#include "pkg/base/text.h"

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

// Only dated must match the whole line; the three keys are searched independently and the first
// occurrence of each wins.
struct Patterns {
  RE2 dated{R"re(^(\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2})\s*\[(\w+)\]\s*(.*)$)re", ByteOptions()};
  RE2 time{R"re(time[=:]"?([^"\s]+)"?)re", ByteOptions()};
  RE2 level{R"re(level[=:]"?(\w+)"?)re", ByteOptions()};
  RE2 msg{R"re(msg[=:]"?([^"]+)"?)re", ByteOptions()};
};

const Patterns& patterns() {
  // Built once on first use and never destroyed.
  static const Patterns* p = new Patterns();
  return *p;
}

}  // namespace

LogEntry parseLogLine(std::string_view line) {
  const Patterns& p = patterns();
  LogEntry e;
  e.Raw = std::string(line);
  // In the dated form the level is kept as written, not uppercased.
  if (RE2::FullMatch(line, p.dated, &e.Time, &e.Level, &e.Message)) return e;

  std::string time, level, msg;
  bool has_time = RE2::PartialMatch(line, p.time, &time);
  bool has_level = RE2::PartialMatch(line, p.level, &level);
  bool has_msg = RE2::PartialMatch(line, p.msg, &msg);
  if (has_time) e.Time = time;
  if (has_level) e.Level = base::ToUpper(level);
  // Without a msg key the whole raw line becomes the message.
  e.Message = has_msg ? msg : e.Raw;
  return e;
}

std::vector<LogEntry> readLogEntries(const std::string& path, std::size_t n) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  // A file that cannot be opened yields no entries.
  if (!f) return {};

  std::deque<std::string> kept;
  std::string line;
  bool too_long = false;
  auto keep = [&](std::string l) {
    // With n of zero nothing is kept, yet the file is still read to its end.
    if (n == 0) return;
    if (kept.size() == n) kept.pop_front();
    kept.push_back(std::move(l));
  };
  char buf[32 * 1024];
  std::size_t got;
  while (!too_long && (got = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    std::string_view chunk(buf, got);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // The limit counts the line feed: a line of limit-1 bytes plus its feed fits, while limit
      // bytes plus feed do not. Once over, reading stops and the partial line is dropped, but the
      // lines kept so far are returned.
      if (line.size() + part.size() + (nl == std::string_view::npos ? 0 : 1) > kMaxLogLineBytes) {
        too_long = true;
        break;
      }
      line.append(part);
      if (nl == std::string_view::npos) break;
      // Only a CR right before the LF is stripped; a lone CR stays inside the line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      keep(std::move(line));
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a feed is still kept, unless reading stopped on an overlong line.
  if (!too_long && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    keep(std::move(line));
  }

  std::vector<LogEntry> out;
  out.reserve(kept.size());
  for (const std::string& l : kept) {
    // Blank lines are dropped after the tail is chosen, so fewer than n entries can come back.
    if (base::TrimSpace(l).empty()) continue;
    out.push_back(parseLogLine(l));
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

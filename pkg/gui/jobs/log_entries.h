// The lines of the window's log file as the Logs tab shows them: time, level
// and message picked out of each line, the last lines of the file, and the
// look of a level.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/gui/common/ui.h"

namespace orvane::gui {

struct LogEntry {
  std::string Time;     // empty when the line names none
  std::string Level;    // empty when the line names none
  std::string Message;  // the whole line when no message was found
  std::string Raw;      // the line as read
  std::string Caller;   // the program's own lines: the source position
  // The stack-trace lines that followed the entry's line in the file.
  std::vector<std::string> Stack;
};

// Tries "2025-01-31 12:00:00 [WARN] text", then the layout this program's
// loggers write (time, level, caller and message separated by tabs, the
// fields object after the message), then the keys time=, level= and msg=
// (or with a colon) anywhere in the line; otherwise the whole line is the
// message.
LogEntry parseLogLine(std::string_view line);

// Whether a line is one frame of a stack trace written after an entry; such
// lines belong to the entry above them.
bool isStackTraceLine(std::string_view line);

// Lines longer than this, their line feed included, end the reading.
inline constexpr std::size_t kMaxLogLineBytes = 64 * 1024;

// The entries of the last n lines of the file, oldest first; lines that are
// blank after trimming are dropped. Stack-trace lines go with the entry above
// them and do not count among the n. An empty list when the file cannot be
// opened.
std::vector<LogEntry> readLogEntries(const std::string& path, std::size_t n);

// Decided on the level in upper case: errors danger, warnings warning,
// debug subtle, everything else normal.
Emphasis LevelEmphasis(std::string_view level);

}  // namespace orvane::gui

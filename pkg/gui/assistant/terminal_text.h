// The assistant terminal's text: line kinds and their prefixes, Markdown
// stripped for the plain-text output, the fixed welcome and help texts, the
// input history and the typed-ahead hint. Nothing here touches a widget.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/chat/records.h"

namespace orvane::gui {

// Kinds of output lines; any other value is written as plain.
enum LineStyle : int {
  stylePlain = 0,
  styleUser = 1,
  styleAssistant = 2,
  styleAction = 3,
  styleError = 4,
  styleSystem = 5,
};

// Two spaces for plain lines, else the kind's symbol and a space.
std::string_view LinePrefix(int kind);
// The prefix, the text and a line feed.
std::string FormatLine(int kind, std::string_view text);

struct StyledLine {
  int kind = stylePlain;
  std::string text;
  friend bool operator==(const StyledLine&, const StyledLine&) = default;
};

// Assistant text made fit for a plain-text console: headings, emphasis,
// inline code, fences, bullets and links reduced to their text. Pure; any
// task may call it.
std::string stripTerminalMarkdown(std::string_view text);

// Assistant text as the output shows it: Markdown stripped, and a carriage
// return before a line feed dropped (the output keeps one line break for
// both, and counts every character it is given).
std::string AnswerDisplayText(std::string_view raw);

// Units of UTF-16 (the output's measure of text) in valid UTF-8 text.
std::size_t Utf16Length(std::string_view text);

// A streamed answer as the output shows it, at a cost that grows linearly
// with the answer's length: stripping the whole answer again for every
// piece would cost its square. What is shown is made of settled parts, each
// stripped once, and a short tail stripped again as pieces come; a part
// settles at a line start where no Markdown mark is left open (or, past
// kMaxTail bytes without one, at the last line or word break). Finish
// strips the whole answer once, as the rules are written, and gives what of
// the shown text that changes: usually nothing.
class StreamedAnswer {
 public:
  static constexpr std::size_t kMaxTail = 2048;

  // The shown text from `keep` bytes on (`keepChars` UTF-16 units) becomes
  // `text`.
  struct Update {
    std::size_t keep = 0;
    std::size_t keepChars = 0;
    std::string text;
    friend bool operator==(const Update&, const Update&) = default;
  };

  // More of the answer; raw must be valid UTF-8.
  Update Add(std::string_view raw);
  Update Finish();

  const std::string& raw() const { return raw_; }
  const std::string& shown() const { return shown_; }

 private:
  std::string raw_;
  std::size_t settledRaw_ = 0;    // raw bytes whose stripped text is settled
  std::string shown_;             // settled text, then the stripped tail
  std::size_t settledShown_ = 0;  // bytes of shown_ that are settled
  std::size_t settledChars_ = 0;  // the same in UTF-16 units
  bool lineHasText_ = false;      // the line at the settled end has text before it
};

// The longest start of text within `limit` bytes that ends between two
// characters.
std::string_view CutAtCharacter(std::string_view text, std::size_t limit);

// The opening text, replaying the messages of a restored conversation.
std::vector<StyledLine> WelcomeLines(const std::vector<chat::Message>& messages);
std::vector<StyledLine> HelpLines();
// What the clear and new-session buttons write after emptying the output,
// under the given first line.
std::vector<StyledLine> RestartLines(std::string_view first);

// The hint drawn behind the input line for its current text.
std::string getInputPrediction(std::string_view input);

// Inputs typed while the window is open, and where browsing stands.
class InputHistory {
 public:
  // A submitted input: kept unless it repeats the last one; browsing then
  // starts after the end.
  void Add(const std::string& text);
  // What the input line should show after Up or Down, or nothing when it
  // stays as it is; an empty text clears the line.
  std::optional<std::string> Up();
  std::optional<std::string> Down();

  const std::vector<std::string>& entries() const { return entries_; }
  int index() const { return index_; }

 private:
  std::vector<std::string> entries_;
  int index_ = -1;
};

// Lets the output scroll itself at most every 100 milliseconds, since an
// answer rewrites it for every piece.
class ScrollThrottle {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};
  explicit ScrollThrottle(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  // True (and the time noted) when the last scroll is long enough ago.
  bool Due();

 private:
  const base::Clock& clock_;
  base::SystemTime last_{};
};

// Text longer than `limit` bytes becomes its first `keep` bytes and "...";
// the cut never splits a character.
std::string Abbreviate(std::string_view text, std::size_t limit, std::size_t keep);

}  // namespace orvane::gui

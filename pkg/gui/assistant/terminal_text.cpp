/*
 * Text helpers for the assistant terminal: line prefixes by style, Markdown stripping for display,
 * UTF-16 counting and UTF-8-safe cutting. StreamedAnswer turns raw answer pieces into display text
 * step by step. It keeps a settled prefix whose display text no longer changes and re-renders only
 * the unsettled tail on each Add. Each Update says how many bytes and UTF-16 units of earlier
 * output to keep and what text follows them. Finish renders the whole answer once and reports only
 * where it differs from what was shown. Welcome, help and restart texts, input completion hints,
 * input history, a scroll throttle and Abbreviate complete the set.
 */
#include "pkg/gui/assistant/terminal_text.h"

#include <memory>
#include <utility>

#include <re2/re2.h>

#include "pkg/base/text.h"

namespace orvane::gui {

// Any kind not listed, stylePlain included, gets two spaces.
std::string_view LinePrefix(int kind) {
  switch (kind) {
    case styleUser: return "❯ ";
    case styleAssistant: return "◆ ";
    case styleAction: return "⚡ ";
    case styleError: return "✗ ";
    case styleSystem: return "● ";
    default: return "  ";
  }
}

// Each result is one whole line, ending in a line feed.
std::string FormatLine(int kind, std::string_view text) {
  std::string line(LinePrefix(kind));
  line.append(text);
  line.push_back('\n');
  return line;
}

namespace {

struct Rule {
  std::unique_ptr<RE2> pattern;
  std::string rewrite;
};

// The rules run in this order. Heading marks are dropped. Bold, underline and inline code are
// unwrapped, and fence lines are removed. Bullets with any indentation become "- ". Links keep
// only their label, and three or more line feeds shrink to two. For example, "  * [docs](x)"
// becomes "- docs".
std::vector<Rule> MakeRules() {
  std::vector<Rule> r;
  auto add = [&](std::string_view pattern, std::string rewrite) {
    r.push_back({std::make_unique<RE2>(pattern), std::move(rewrite)});
  };
  add(R"((?m)^#{1,6}\s*)", "");
  add(R"(\*\*([^*]+)\*\*)", R"(\1)");
  add(R"(__([^_]+)__)", R"(\1)");
  add(R"(`([^`]+)`)", R"(\1)");
  add(R"((?m)^```[a-z]*\s*\n?)", "");
  add(R"((?m)^```\s*\n?)", "");
  add(R"((?m)^[\s]*[-*+]\s+)", "- ");
  add(R"(\[([^\]]+)\]\([^)]+\))", R"(\1)");
  add(R"(\n{3,})", "\n\n");
  return r;
}

// Compiled once; only read afterwards.
const std::vector<Rule>& markdownRules() {
  static const std::vector<Rule> rules = MakeRules();
  return rules;
}

}  // namespace

std::string stripTerminalMarkdown(std::string_view text) {
  std::string s(text);
  for (const auto& rule : markdownRules()) RE2::GlobalReplace(&s, *rule.pattern, rule.rewrite);
  // Single asterisks left beside spaces are dropped. For example, "a *b* c" becomes "a b* c" and
  // then "a b c".
  s = base::ReplaceAll(s, " *", " ");
  return base::ReplaceAll(s, "* ", " ");
}

std::string AnswerDisplayText(std::string_view raw) {
  // Carriage returns go first, so the rule that collapses runs of line feeds also sees blank CRLF
  // lines.
  return stripTerminalMarkdown(base::ReplaceAll(raw, "\r\n", "\n"));
}

// Each byte that is not a continuation byte (10xxxxxx) starts a character and counts one. A lead
// byte of 0xF0 or above starts a four-byte sequence, which takes a surrogate pair and counts one
// more. For example, "a" followed by an emoji counts 3.
std::size_t Utf16Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;  // a character starts here
    if (c >= 0xF0) ++n;           // beyond the first plane: two units
  }
  return n;
}

// The cut backs off while it falls on a continuation byte, so the result ends on a whole
// character. For example, limit 2 on "aé" (61 C3 A9) gives "a".
std::string_view CutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Settle {
  std::size_t at = 0;        // offset into the tail; 0 for none
  bool lineHasText = false;  // the line has text before that place
};

// Where the tail (raw[from..]) may settle: the last place where no rule's
// match can reach across, with none of the marks that pair up over any
// distance (inline code, bold, underlined bold, a link) left open before
// it. Such a place is a line start after a line that ends in text, or a word
// start after a blank inside a line's text (never in its indentation, which
// a bullet takes in).
Settle SettlePoint(std::string_view raw, std::size_t from, bool lineHasText) {
  Settle best;
  // Each flag is toggled or set by its mark as the scan passes it. A point is taken only while all
  // of them are clear.
  bool code = false, bold = false, under = false, label = false, target = false;
  for (std::size_t i = from; i < raw.size(); ++i) {
    const char c = raw[i];
    // i > from keeps offset 0 free to mean "none". The check comes before this character updates
    // lineHasText, so the flag describes only the text before i.
    if (i > from && !IsBlank(c) && !code && !bold && !under && !label && !target) {
      const char before = raw[i - 1];
      // A line start counts only if the previous line ends in a non-blank character. A line after
      // an empty line, or after trailing blanks, does not qualify.
      const bool lineStart = before == '\n' && i >= 2 && !IsBlank(raw[i - 2]);
      // A word starting with '*' or '_' is skipped, since it may open a pair of marks.
      const bool wordStart = (before == ' ' || before == '\t') && lineHasText && c != '*' && c != '_';
      // For example, "Hello world\nNext" from 0 first finds the word start at 6 and then the line
      // start at 12, so it returns {12, false}.
      if (lineStart || wordStart) best = {i - from, lineStart ? false : lineHasText};
    }
    if (c == '\n') {
      lineHasText = false;
    } else if (!IsBlank(c)) {
      lineHasText = true;
    }
    switch (c) {
      case '`': code = !code; break;
      case '*':
        // Only a doubled mark toggles bold or underline, and the second character is skipped. A
        // single asterisk or underscore changes nothing here.
        if (i + 1 < raw.size() && raw[i + 1] == '*') {
          bold = !bold;
          ++i;
        }
        break;
      case '_':
        if (i + 1 < raw.size() && raw[i + 1] == '_') {
          under = !under;
          ++i;
        }
        break;
      case '[': label = true; break;
      case ']':
        label = false;
        // Only "](" opens a link target, which stays open until the next ')'.
        if (i + 1 < raw.size() && raw[i + 1] == '(') target = true;
        break;
      case ')': target = false; break;
      default: break;
    }
  }
  return best;
}

// A break within a tail past its limit: after its last line feed, else
// after its last blank, else its end.
Settle ForcedPoint(std::string_view tail, bool lineHasText) {
  // A line feed at offset 0 or a blank at offset 0 is not used, so the break always keeps some
  // text before it. With neither, the whole tail settles.
  std::size_t at = tail.size();
  if (auto nl = tail.rfind('\n'); nl != std::string_view::npos && nl > 0) {
    at = nl + 1;
  } else if (auto sp = tail.find_last_of(" \t"); sp != std::string_view::npos && sp > 0) {
    at = sp + 1;
  }
  const std::string_view head = tail.substr(0, at);
  const std::size_t nl = head.rfind('\n');
  const std::string_view line = nl == std::string_view::npos ? head : head.substr(nl + 1);
  const bool text = line.find_first_not_of(" \t\r\f\v") != std::string_view::npos;
  // The settled part's last line has text if it holds a non-blank character. With no line feed in
  // it, text carried in from before also counts. For example, "ab cd" breaks after "ab " and gives
  // {3, true}.
  return {at, text || (nl == std::string_view::npos && lineHasText)};
}

}  // namespace

StreamedAnswer::Update StreamedAnswer::Add(std::string_view more) {
  raw_.append(more);
  // The earlier settled display text is kept as it is. Only what follows settledShown_ is sent
  // again.
  Update u{settledShown_, settledChars_, {}};
  const std::string_view tail = std::string_view(raw_).substr(settledRaw_);
  Settle point = SettlePoint(raw_, settledRaw_, lineHasText_);
  // If the unsettled part would stay longer than kMaxTail, a break is forced even where a mark may
  // still be open.
  if (tail.size() - point.at > kMaxTail) point = ForcedPoint(tail, lineHasText_);
  // The previous rendering of the unsettled tail is discarded.
  shown_.resize(settledShown_);
  if (point.at > 0) {
    // Each settled piece is stripped on its own. This is why SettlePoint avoids breaks inside open
    // pairs of marks.
    std::string settled = AnswerDisplayText(tail.substr(0, point.at));
    settledRaw_ += point.at;
    lineHasText_ = point.lineHasText;
    settledChars_ += Utf16Length(settled);
    shown_ += settled;
    settledShown_ = shown_.size();
  }
  shown_ += AnswerDisplayText(std::string_view(raw_).substr(settledRaw_));
  // The text runs from the old settled end: the newly settled text plus the fresh tail.
  // applyAnswer cuts the output at keep and appends it.
  u.text = shown_.substr(u.keep);
  return u;
}

StreamedAnswer::Update StreamedAnswer::Finish() {
  // Rendering the whole answer once can differ from the piecewise result, for example where a
  // forced break split a mark.
  std::string exact = AnswerDisplayText(raw_);
  std::size_t same = 0;
  const std::size_t n = std::min(exact.size(), shown_.size());
  while (same < n && exact[same] == shown_[same]) ++same;
  // Never half a character.
  while (same > 0 && same < exact.size() && (static_cast<unsigned char>(exact[same]) & 0xC0) == 0x80) --same;
  // The common prefix becomes keep. For example, shown "ab" against exact "ac" keeps 1 byte and
  // sends "c".
  Update u{same, Utf16Length(std::string_view(exact).substr(0, same)), exact.substr(same)};
  shown_ = std::move(exact);
  settledRaw_ = raw_.size();
  settledShown_ = shown_.size();
  settledChars_ = u.keepChars + Utf16Length(u.text);
  lineHasText_ = false;
  return u;
}

std::vector<StyledLine> WelcomeLines(const std::vector<chat::Message>& messages) {
  std::vector<StyledLine> out;
  const bool replay = !messages.empty();
  if (replay) {
    out.push_back({stylePlain, "━━━ Previous Session (scroll up to view) ━━━"});
    out.push_back({stylePlain, ""});
    for (const auto& m : messages) {
      // Only user and assistant messages are replayed, and assistant ones are stripped of
      // Markdown. Every message, shown or not, is followed by a blank line.
      if (m.IsUserMessage()) {
        out.push_back({styleUser, m.Content});
      } else if (m.IsAssistantMessage()) {
        out.push_back({styleAssistant, stripTerminalMarkdown(m.Content)});
      }
      out.push_back({stylePlain, ""});
    }
    std::string rule;
    for (int i = 0; i < 24; ++i) rule += "━";
    out.push_back({stylePlain, rule});
    // Pushes the old conversation out of view.
    for (int i = 0; i < 15; ++i) out.push_back({stylePlain, ""});
  }
  out.push_back({styleSystem, "Type your question and press Enter"});
  out.push_back({stylePlain, "Commands: help, clear, exit"});
  if (replay) out.push_back({stylePlain, "↑ Scroll up to view previous session"});
  out.push_back({stylePlain, ""});
  return out;
}

std::vector<StyledLine> HelpLines() {
  return {
      {stylePlain, ""},
      {styleSystem, "━━━ Commands ━━━"},
      {stylePlain, "  help, ?     Show this help"},
      {stylePlain, "  clear, cls  Clear the screen"},
      {stylePlain, "  exit, quit  Close the terminal"},
      {stylePlain, "  Up/Down     Browse command history"},
      {stylePlain, "  Escape      Close the terminal"},
      {stylePlain, ""},
      {styleSystem, "━━━ Suggested Actions ━━━"},
      {stylePlain, "  yes, y      Execute suggested actions"},
      {stylePlain, "  no, n       Cancel suggested actions"},
      {stylePlain, ""},
      {styleSystem, "━━━ Quick Actions ━━━"},
      {styleAction, "go to [screen]    Navigate screens"},
      {styleAction, "add source        Add a new source"},
      {styleAction, "add destination   Add a destination"},
      {styleAction, "new migration     Create migration"},
      {styleAction, "refresh           Refresh view"},
      {stylePlain, ""},
      {styleAssistant, "Ask me about migrations, sources, destinations, scheduling, or errors!"},
      {stylePlain, ""},
  };
}

// The given line comes first, followed by the same prompt lines the welcome shows when there is
// nothing to replay.
std::vector<StyledLine> RestartLines(std::string_view first) {
  return {
      {styleSystem, std::string(first)},
      {stylePlain, ""},
      {styleSystem, "Type your question and press Enter"},
      {stylePlain, "Commands: help, clear, exit"},
      {stylePlain, ""},
  };
}

std::string getInputPrediction(std::string_view input) {
  static const std::pair<std::string_view, std::string_view> kCompletions[] = {
      {"what", "what is the status of my migrations?"},
      {"how", "how do I add a new source?"},
      {"show", "show me the active jobs"},
      {"go", "go to sources"},
      {"add", "add source"},
      {"help", "help"},
      {"status", "status of migrations"},
      {"why", "why did the last job fail?"},
      {"list", "list all sources"},
  };
  // Matching uses trimmed, lower-cased input against each key as a prefix. The first match wins,
  // and only while the input is shorter in bytes than the completion. So "show a" gives "show me
  // the active jobs", and "go away" still gives "go to sources". Empty input returns the
  // placeholder hint, and no match returns an empty string.
  const std::string text = base::ToLower(base::TrimSpace(input));
  if (text.empty()) return "Type a question or command...";
  for (const auto& [key, completion] : kCompletions) {
    if (text.starts_with(key) && text.size() < completion.size()) return std::string(completion);
  }
  return {};
}

void InputHistory::Add(const std::string& text) {
  // A repeat of the newest entry is not stored again. The index goes past the end so the next Up
  // gives the newest entry.
  if (entries_.empty() || entries_.back() != text) entries_.push_back(text);
  index_ = static_cast<int>(entries_.size());
}

std::optional<std::string> InputHistory::Up() {
  // At the oldest entry, nullopt leaves the input line as it is.
  if (entries_.empty() || index_ < 1) return std::nullopt;
  --index_;
  return entries_[static_cast<std::size_t>(index_)];
}

std::optional<std::string> InputHistory::Down() {
  // For example, with entries {a, b}: Up gives b, Up gives a, Up gives nothing, Down gives b. The
  // next Down returns an empty string, which clears the input, and resets the index past the end.
  if (entries_.empty()) return std::nullopt;
  if (index_ < static_cast<int>(entries_.size()) - 1) {
    ++index_;
    return entries_[static_cast<std::size_t>(index_)];
  }
  index_ = static_cast<int>(entries_.size());
  return std::string();
}

bool ScrollThrottle::Due() {
  const auto now = clock_.Now();
  // The first call is always due. After that, a call is due only once kInterval has passed since
  // the last due call. Calls that return false do not restart the interval.
  if (last_ != base::SystemTime{} && now - last_ < kInterval) return false;
  last_ = now;
  return true;
}

std::string Abbreviate(std::string_view text, std::size_t limit, std::size_t keep) {
  // For example, with limit 45 and keep 42, a 50-byte ASCII text becomes its first 42 bytes plus
  // "...", 45 bytes in all. A text within the limit is returned whole.
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = std::min(keep, text.size());
  // Back off to the start of a character rather than split one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace orvane::gui

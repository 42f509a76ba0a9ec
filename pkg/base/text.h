// Small text helpers (ASCII case rules, as the formats we speak use).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace orvane::base {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
// Splits at every occurrence of sep; an empty s gives one empty element.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Escapes &, <, >, " and ' for XML text and attribute values.
std::string XmlEscape(std::string_view s);
// How AppendEscaped writes what it escapes.
enum class EscapeForm {
  // One line of text: line feed, carriage return and tab as \n, \r and \t,
  // every other escaped character as its bytes (\x1b, \xc2\x85,
  // \xe2\x80\xa8) and a byte that is not UTF-8 as itself (\xff).
  kLine,
  // The same, keeping the line feeds, the tabs and the carriage return of a
  // CR LF pair of a text of several lines.
  kLines,
  // The inside of a JSON string: quotes and backslashes too, \n, \r, \t, the
  // other escaped characters as \u001b, \u0085, \u2028, and a byte that is
  // not UTF-8 as \ufffd (a JSON string holds characters, not bytes).
  kJSONString,
};
// The one rule for text from outside in a log line or on a terminal: control
// characters (C0, DEL and C1, the line break U+0085 among them), the line and
// paragraph separators U+2028 and U+2029 and every byte that is not UTF-8
// are escaped, so that the text can neither break its record into two or
// forge one, nor act on a terminal; everything else is kept as it is.
void AppendEscaped(std::string& out, std::string_view s, EscapeForm form);

// Text from outside (file, table and record names, paths, server messages) as
// a terminal or a log line may hold it (EscapeForm::kLine): line feed,
// carriage return and tab written as \n, \r and \t, every other escaped
// character and every byte that is not UTF-8 as \x1b, \xff. The result is
// one line that cannot move the cursor, recolour or retitle a terminal, nor
// forge a record.
std::string Printable(std::string_view s);
// The same for a text of several lines (release notes, EscapeForm::kLines):
// line feeds, tabs and the carriage return of a CR LF pair stay as they are.
std::string PrintableLines(std::string_view s);
// The detail of an error whose line breaks are its own, its parts from
// outside escaped where it was made ("... already exists at <path>\nUse
// --force to overwrite", a tool's output): shown on several lines.
struct SeveralLines {};
// An error's text as the command line reports it: one line, so that no name
// or server's word inside it can add a line of its own, unless the error
// (or one of its causes) carries SeveralLines.
std::string PrintableError(const Error& e);
// One word for a POSIX shell: 'text', a quote inside written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace orvane::base

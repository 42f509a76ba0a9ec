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
// Text from outside (file, table and record names, paths, server messages) as
// a terminal or a log line may hold it: line feed, carriage return and tab
// written as \n, \r and \t, every other control character (C0, DEL, C1) and
// every byte that is not UTF-8 as \x1b, \xff. The result is one line that
// cannot move the cursor, recolour or retitle a terminal, nor forge a record.
std::string Printable(std::string_view s);
// The same for a text of several lines (release notes): line feeds, tabs
// and the carriage return of a CR LF pair stay as they are.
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

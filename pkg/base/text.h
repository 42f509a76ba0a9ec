// Small text helpers (ASCII case rules, as the formats we speak use).
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// One word for a POSIX shell: 'text', a quote inside written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace orvane::base

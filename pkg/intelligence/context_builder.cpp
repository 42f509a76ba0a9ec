/*
 * Renders the screen and entity context as Markdown-style text for the assistant. FormatValue
 * prints any Value the way Go's %v would, recursing into arrays and objects and passing floats to
 * FormatFloatG. BuildScreenContext and BuildEntityContext return an empty string when given
 * nothing; otherwise they collect lines and join them with newlines. The entity path uses
 * TypeLines, which picks fixed keys for known entity types and lists the first ten fields for any
 * other type. Long lists are capped (three selected items, five errors per grade, five editable
 * fields) and followed by a count of what was left out.
 */
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cctype>
#include <cmath>

#include "pkg/base/text.h"
#include "pkg/intelligence/service.h"

namespace orvane::intelligence {

namespace {

// strconv's shortest 'g' form, which %v uses for floats (exponent from 1e+06).
std::string FormatFloatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that round-trip, so only the exponent
  // has to be read back from the text.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // Shortest digits and the decimal exponent, e.g. "1.5e+07".
  std::size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  // Example: 1234567.0 gives "1.234567e+06" (exp 6) and stays scientific, while 0.5 gives "5e-01"
  // (exp -1) and is rewritten in fixed form as "0.5".
  if (exp < -4 || exp >= 6) {
    // Go writes at least two exponent digits.
    std::string mant = s.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // {:02d} pads only to two digits, so 1e+100 keeps all three exponent digits.
    return fmt::format("{}e{}{:02d}", mant, sign, a);
  }
  // The fixed form is again the shortest round-trip, so no trailing zeros are added.
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

bool HasValue(const Value& v) { return !v.is_null(); }

// Go's strings.Title over ASCII word characters.
std::string TitleCase(std::string_view s) {
  std::string out(s);
  bool at_start = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above count as word characters but are never uppercased, so a non-ASCII
    // letter at the start of a word leaves the rest of that word lowercase. Because '_' is a word
    // character, "data_source" becomes "Data_source".
    bool word = u >= 0x80 || std::isalnum(u) || c == '_';
    if (at_start && word && u < 0x80) c = static_cast<char>(std::toupper(u));
    at_start = !word;
  }
  return out;
}

const std::string* Text(const ValueMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return nullptr;
  const std::string& s = it->second.get_ref<const std::string&>();
  // Empty strings count as absent, so the callers' lines are skipped for them. The pointer refers
  // into the map and is valid only while the map lives.
  return s.empty() ? nullptr : &s;
}

const Value* Find(const ValueMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

void TypeLines(std::vector<std::string>& lines, std::string_view type, const ValueMap& data) {
  auto text_line = [&](const char* key, const char* label) {
    if (const std::string* s = Text(data, key)) lines.push_back(fmt::format("**{}**: {}", label, *s));
  };
  auto bool_line = [&](const char* key, const char* label, const char* yes, const char* no) {
    if (const Value* v = Find(data, key); v && v->is_boolean())
      lines.push_back(fmt::format("**{}**: {}", label, v->get<bool>() ? yes : no));
  };
  if (type == "migration") {
    text_line("name", "Name");
    text_line("source", "Source");
    text_line("destination", "Destination");
    text_line("status", "Status");
    // Only a float value is printed, so a progress stored as an integer such as 50 adds no line.
    // 12.34 prints as "12.3%".
    if (const Value* v = Find(data, "progress"); v && v->is_number_float())
      lines.push_back(fmt::format("**Progress**: {:.1f}%", v->get<double>()));
    text_line("last_run", "Last Run");
    // A count of zero, or a count that is not an integer, adds no line.
    if (const Value* v = Find(data, "error_count"); v && v->is_number_integer() && v->get<std::int64_t>() > 0)
      lines.push_back(fmt::format("**Errors**: {}", v->get<std::int64_t>()));
  } else if (type == "source") {
    text_line("name", "Name");
    text_line("type", "Type");
    text_line("host", "Host");
    bool_line("connected", "Status", "Connected", "Disconnected");
  } else if (type == "destination") {
    text_line("name", "Name");
    text_line("type", "Type");
    text_line("write_mode", "Write Mode");
  } else if (type == "schedule") {
    text_line("name", "Name");
    text_line("cron_expression", "Schedule");
    bool_line("enabled", "Status", "Enabled", "Disabled");
    text_line("next_run", "Next Run");
  } else {
    int written = 0;
    // std::map iterates in key order, so the ten fields shown are the first ten non-null keys in
    // sorted order.
    for (const auto& [k, v] : data) {
      if (written == 10) break;
      if (!HasValue(v)) continue;
      lines.push_back(fmt::format("**{}**: {}", k, FormatValue(v)));
      ++written;
    }
    // The remainder is data.size() minus 10, so null entries skipped among the first keys are
    // included in it. Example: 14 non-null fields give "... and 4 more fields".
    if (written == 10 && data.size() > 10) lines.push_back(fmt::format("... and {} more fields", data.size() - 10));
  }
}

}  // namespace

std::string FormatValue(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "<nil>";
    // Strings are printed without quotes, both at the top level and inside arrays and objects.
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float: return FormatFloatG(v.get<double>());
    // Elements are separated by a space with no commas, so [1,"a"] prints as "[1 a]".
    case Value::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += FormatValue(v[i]);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // nlohmann::json keeps object keys sorted by default, so {"b":2,"a":1} prints as "map[a:1
      // b:2]".
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + FormatValue(e);
      }
      return out + "]";
    }
    default: return v.dump();
  }
}

std::string ContextBuilder::BuildScreenContext(const ScreenContext* s) const {
  if (s == nullptr) return {};
  // A non-null screen always yields at least this heading, even when every field is empty.
  std::vector<std::string> lines{"## Current Context"};
  if (!s->CurrentPage.empty()) lines.push_back(fmt::format("**Current Page**: {}", s->CurrentPage));
  if (!s->PageType.empty()) lines.push_back(fmt::format("**Page Type**: {}", s->PageType));
  if (!s->UserEmail.empty()) lines.push_back(fmt::format("**User**: {}", s->UserEmail));
  if (!s->UserGroups.empty()) lines.push_back(fmt::format("**User Groups**: {}", base::Join(s->UserGroups, ", ")));
  if (!s->Filters.empty()) {
    std::vector<std::string> pairs;
    for (const auto& [k, v] : s->Filters) pairs.push_back(k + "=" + v);
    lines.push_back(fmt::format("**Active Filters**: {}", base::Join(pairs, ", ")));
  }
  if (!s->SelectedItems.empty()) {
    lines.push_back(fmt::format("**Selected Items**: {} item(s)", s->SelectedItems.size()));
    for (std::size_t i = 0; i < s->SelectedItems.size() && i < 3; ++i) {
      std::vector<std::string> pairs;
      // Null values are left out. An item whose values are all null gets no line but still uses
      // its number, so the numbering keeps matching the position in SelectedItems.
      for (const auto& [k, v] : s->SelectedItems[i])
        if (HasValue(v)) pairs.push_back(k + "=" + FormatValue(v));
      if (!pairs.empty()) lines.push_back(fmt::format("  - Item {}: {}", i + 1, base::Join(pairs, ", ")));
    }
    // Example: five selected items list items 1 to 3 and then "... and 2 more".
    if (s->SelectedItems.size() > 3) lines.push_back(fmt::format("  ... and {} more", s->SelectedItems.size() - 3));
  }
  if (!s->Metadata.empty()) {
    std::vector<std::string> pairs;
    for (const auto& [k, v] : s->Metadata) pairs.push_back(k + "=" + v);
    lines.push_back(fmt::format("**Additional Context**: {}", base::Join(pairs, ", ")));
  }
  if (!s->Error.empty()) lines.push_back(fmt::format("**Recent Error**: {}", s->Error));
  return base::Join(lines, "\n");
}

std::string ContextBuilder::BuildEntityContext(const EntityContext* e) const {
  if (e == nullptr || e->EntityType.empty()) return {};
  std::string title = TitleCase(e->EntityType);
  std::vector<std::string> lines;
  // The leading newline leaves a blank line before the heading when this text follows other text.
  lines.push_back(fmt::format("\n## {} Details", title));
  // The ID line is written even when EntityID is empty.
  lines.push_back(fmt::format("**{} ID**: {}", title, e->EntityID));
  TypeLines(lines, e->EntityType, e->EntityData);

  if (!e->Errors.empty()) {
    lines.push_back(fmt::format("\n### Errors ({} total)", e->Errors.size()));
    // Grades are listed in this fixed order. An error whose Grade is anything other than these
    // three words counts toward the total above but appears under no grade.
    for (const char* grade : {"Error", "Warning", "Information"}) {
      std::vector<const ErrorInfo*> of_grade;
      for (const auto& err : e->Errors) {
        std::string_view g = err.Grade.empty() ? std::string_view("Error") : std::string_view(err.Grade);
        if (g == grade) of_grade.push_back(&err);
      }
      if (of_grade.empty()) continue;
      lines.push_back(fmt::format("\n**{} Grade ({} error(s))**:", grade, of_grade.size()));
      // Only the first five errors of each grade are shown, in their original order.
      for (std::size_t i = 0; i < of_grade.size() && i < 5; ++i) {
        const ErrorInfo& err = *of_grade[i];
        std::string line = fmt::format("- **{}**", err.Code);
        if (!err.Field.empty()) line += fmt::format(" - Field: '{}'", err.Field);
        if (!err.Message.empty()) line += fmt::format("\n  {}", err.Message);
        lines.push_back(std::move(line));
      }
      if (of_grade.size() > 5)
        lines.push_back(fmt::format("  ... and {} more {} error(s)", of_grade.size() - 5, grade));
    }
  }

  if (!e->FieldMetadata.empty()) {
    std::vector<std::string> editable;
    int required = 0;
    // Editable names come out in sorted key order, and that order decides which five are listed as
    // examples.
    for (const auto& [name, meta] : e->FieldMetadata) {
      if (meta.Editable) editable.push_back(name);
      if (meta.Required) ++required;
    }
    lines.push_back("\n### Field Information");
    lines.push_back(fmt::format("**Editable Fields**: {}", editable.size()));
    lines.push_back(fmt::format("**Required Fields**: {}", required));
    if (!editable.empty()) {
      lines.push_back("**Examples of editable fields**:");
      for (std::size_t i = 0; i < editable.size() && i < 5; ++i) lines.push_back("  - " + editable[i]);
      if (editable.size() > 5) lines.push_back(fmt::format("  ... and {} more", editable.size() - 5));
    }
  }
  return base::Join(lines, "\n");
}

}  // namespace orvane::intelligence

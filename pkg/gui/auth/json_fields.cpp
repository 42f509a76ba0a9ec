/*
 * Decodes sign-in reply bodies and reads typed fields from them. DecodeObject parses one JSON
 * value from the front of the text and requires it to be an object. The Read helpers then look
 * each key up through Field, which treats a missing key and a JSON null alike: out is left
 * unchanged and the call succeeds. A present value of another type fails with a message naming the
 * key, the type found and the type wanted, never the value.
 */
#include "pkg/gui/auth/json_fields.h"

#include "pkg/base/json_reader.h"
#include "pkg/base/text.h"

namespace orvane::gui::auth::internal {

namespace {

const char* TypeName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  // This is the fallback for any value not matched above, JSON null among them.
  return "null";
}

base::Error WrongType(const nlohmann::json& v, const char* key, const char* want) {
  return base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", TypeName(v), key, want);
}

const nlohmann::json* Field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A null counts as absent, so callers see the value they set before the call.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

base::Result<nlohmann::json> DecodeObject(std::string_view text) {
  // Empty or all-whitespace text is reported as end of input without calling the parser.
  if (base::TrimSpace(text).empty()) return base::Err("unexpected end of JSON input");
  // One value is read and the rest left, as a stream reader does.
  auto parsed = base::json::Parse(text, {.whole_text = false});
  if (!parsed) {
    const auto* f = parsed.error().As<base::json::ParseFailure>();
    // A nesting-depth failure is passed on unchanged.
    if (f != nullptr && f->too_deep) return base::Err(parsed.error());
    // The parser's text quotes the document around the fault; give the offset only.
    if (f == nullptr || f->byte == 0) return base::Err("invalid JSON");
    // An offset past the end of the text means the input stopped in the middle of a value.
    if (f->byte > text.size()) return base::Err("unexpected end of JSON input");
    // Only the number goes into the error, so no part of a reply that may hold tokens is copied
    // into it.
    return base::Err(base::Errorf("invalid JSON at offset {}", f->byte));
  }
  nlohmann::json& v = *parsed;
  // For example, a top-level array fails with "json: cannot unmarshal array into an object".
  if (!v.is_object()) return base::Err(base::Errorf("json: cannot unmarshal {} into an object", TypeName(v)));
  return v;
}

base::Status ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  const nlohmann::json* v = Field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return base::Err(WrongType(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

base::Status ReadInt(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  const nlohmann::json* v = Field(obj, key);
  if (v == nullptr) return {};
  // Non-negative integers can arrive as unsigned. Anything above INT64_MAX is rejected rather than
  // converted to a negative number.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return base::Err(WrongType(*v, key, "int64"));
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  // A floating value such as 1.5 fails here as "number" into int64.
  if (!v->is_number_integer()) return base::Err(WrongType(*v, key, "int64"));
  out = v->get<std::int64_t>();
  return {};
}

base::Status ReadBool(const nlohmann::json& obj, const char* key, bool& out) {
  const nlohmann::json* v = Field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return base::Err(WrongType(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

base::Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = Field(obj, key);
  // A missing or null key is a success with nullptr, so callers must test the pointer as well as
  // the result.
  if (v == nullptr) return nullptr;
  if (!v->is_object()) return base::Err(WrongType(*v, key, "object"));
  return v;
}

}  // namespace orvane::gui::auth::internal

/*
 * Reads and writes the three configuration records as JSON through one field table per record.
 * Each table pairs a key with a pointer to member, typed as one of four kinds: text, 64-bit
 * integer, flag or optional list. Write walks the table in order, and Read looks each document key
 * up in it. Adding a field therefore needs one table row, and the row's position decides where its
 * key is written. The public WriteJSON and ReadJSON overloads only choose the table and the record
 * name used in error messages.
 */
#include "pkg/core/records.h"

#include <limits>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "pkg/base/text.h"

namespace orvane::core {

namespace {

// One field of a record: its key and where it lives. The tables below give
// the fields in declaration order, which is the order they are written in.
template <class R>
struct Field {
  std::string_view name;
  // The chosen alternative decides how the value is written and which JSON kinds Read accepts for
  // it.
  std::variant<std::string R::*, std::int64_t R::*, bool R::*, StringList R::*> member;
};

using S = DataSourceConfig;
// These names are the JSON keys. A struct field missing from its table is neither written nor
// read.
const Field<S> kSourceFields[] = {
    {"ID", &S::ID},
    {"Name", &S::Name},
    {"SourceType", &S::SourceType},
    {"Host", &S::Host},
    {"Port", &S::Port},
    {"Database", &S::Database},
    {"Username", &S::Username},
    {"Password", &S::Password},
    {"SSLMode", &S::SSLMode},
    {"FilePath", &S::FilePath},
    {"ReadOnly", &S::ReadOnly},
    {"Path", &S::Path},
    {"IncludePatterns", &S::IncludePatterns},
    {"ExcludePatterns", &S::ExcludePatterns},
    {"FollowSymlinks", &S::FollowSymlinks},
    {"AccessKeyID", &S::AccessKeyID},
    {"SecretAccessKey", &S::SecretAccessKey},
    {"AWSProfile", &S::AWSProfile},
    {"Region", &S::Region},
    {"BucketName", &S::BucketName},
    {"Prefix", &S::Prefix},
    {"IncludeTables", &S::IncludeTables},
    {"ExcludeTables", &S::ExcludeTables},
    {"ExportFormat", &S::ExportFormat},
    {"ConnectionString", &S::ConnectionString},
};

using D = DestinationConfig;
const Field<D> kDestinationFields[] = {
    {"ID", &D::ID},
    {"Name", &D::Name},
    {"DestType", &D::DestType},
    {"AWSProfile", &D::AWSProfile},
    {"Region", &D::Region},
    {"BucketName", &D::BucketName},
    {"Prefix", &D::Prefix},
    {"StorageClass", &D::StorageClass},
    {"AccessKeyID", &D::AccessKeyID},
    {"SecretAccessKey", &D::SecretAccessKey},
    {"UseAcceleration", &D::UseAcceleration},
    {"PartSizeMB", &D::PartSizeMB},
    {"Concurrency", &D::Concurrency},
    {"MultipartThresholdMB", &D::MultipartThresholdMB},
    {"EndpointURL", &D::EndpointURL},
    {"Host", &D::Host},
    {"Port", &D::Port},
    {"Database", &D::Database},
    {"Username", &D::Username},
    {"Password", &D::Password},
    {"SSLMode", &D::SSLMode},
    {"FilePath", &D::FilePath},
    {"ReadOnly", &D::ReadOnly},
    {"APIEndpoint", &D::APIEndpoint},
    {"APIKey", &D::APIKey},
    {"MaxConnections", &D::MaxConnections},
    {"ConnectionTimeoutSeconds", &D::ConnectionTimeoutSeconds},
    {"QueryTimeoutSeconds", &D::QueryTimeoutSeconds},
    {"ConnectionString", &D::ConnectionString},
};

using C = ScheduleConfig;
const Field<C> kScheduleFields[] = {
    {"ID", &C::ID},
    {"Name", &C::Name},
    {"SourceID", &C::SourceID},
    {"DestinationID", &C::DestinationID},
    {"CronExpression", &C::CronExpression},
    {"Enabled", &C::Enabled},
    {"Mode", &C::Mode},
};

// Every row is written, empty or not, so the object has exactly one key per table row, in table
// order.
template <class R>
void Write(base::json::Writer& w, const R& r, std::span<const Field<R>> fields) {
  w.BeginObject();
  for (const auto& f : fields) {
    w.Key(f.name);
    std::visit(
        [&](auto member) {
          const auto& v = r.*member;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            w.String(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else if (v) {
            w.StringList(*v, false);
          } else {
            w.Null();
          }
        },
        f.member);
  }
  w.EndObject();
}

// Names the JSON kind for error messages; any kind not matched above, null included, is called
// "null".
template <class J>
const char* KindName(const J& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

template <class R, class J>
base::Status Read(const J& j, R& r, std::string_view record, std::span<const Field<R>> fields) {
  if (j.is_null()) return {};  // a null record stays as it is
  if (!j.is_object()) {
    return base::Err(base::Errorf("json: cannot unmarshal {} into {}", KindName(j), record));
  }
  // nlohmann::json iterates keys in sorted order and ordered_json in document order. A later match
  // overwrites an earlier one, so only ordered_json lets document order decide between keys that
  // differ only in case.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field<R>* field = nullptr;
    // Matching ignores case, so "sourcetype" finds SourceType; the first matching row is used.
    for (const auto& f : fields) {
      if (base::EqualFold(f.name, it.key())) {
        field = &f;
        break;
      }
    }
    const J& v = it.value();
    if (field == nullptr || v.is_null()) continue;  // unknown key; null leaves the field alone
    // The message uses the table's spelling of the field, not the document's key, for example
    // DataSourceConfig.Port for "port".
    auto mismatch = [&](std::string_view type) {
      return base::Err(base::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", KindName(v), record,
                                    field->name, type));
    };
    base::Status st = std::visit(
        [&](auto member) -> base::Status {
          auto& dst = r.*member;
          using T = std::decay_t<decltype(dst)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return mismatch("string");
            dst = v.template get<std::string>();
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            // nlohmann stores non-negative integer literals as unsigned, so the int64 range is
            // checked here. 18446744073709551615 fails instead of wrapping to -1.
            if (v.is_number_unsigned()) {
              auto u = v.template get<std::uint64_t>();
              if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return mismatch("int64");
              dst = static_cast<std::int64_t>(u);
            } else if (v.is_number_integer()) {
              dst = v.template get<std::int64_t>();
            } else {
              return mismatch("int64");  // fractions included: the field holds whole numbers
            }
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return mismatch("bool");
            dst = v.template get<bool>();
          } else {
            if (!v.is_array()) return mismatch("[]string");
            std::vector<std::string> list;
            // A null element becomes an empty string, so ["a", null] reads as {"a", ""}; any other
            // non-string element fails the whole field.
            for (const auto& e : v) {
              if (e.is_null()) {
                list.emplace_back();
              } else if (e.is_string()) {
                list.push_back(e.template get<std::string>());
              } else {
                return mismatch("[]string");
              }
            }
            // Assigned only after every element has passed, so a failing list leaves the field's
            // earlier value.
            dst = std::move(list);
          }
          return {};
        },
        field->member);
    // The first failing field stops the read, and fields already assigned keep their new values.
    if (!st) return st;
  }
  return {};
}

}  // namespace

void WriteJSON(base::json::Writer& w, const DataSourceConfig& c) { Write<S>(w, c, kSourceFields); }
void WriteJSON(base::json::Writer& w, const DestinationConfig& c) { Write<D>(w, c, kDestinationFields); }
void WriteJSON(base::json::Writer& w, const ScheduleConfig& c) { Write<C>(w, c, kScheduleFields); }

base::Status ReadJSON(const nlohmann::json& j, DataSourceConfig& out) {
  return Read<S>(j, out, "DataSourceConfig", kSourceFields);
}
base::Status ReadJSON(const nlohmann::json& j, DestinationConfig& out) {
  return Read<D>(j, out, "DestinationConfig", kDestinationFields);
}
base::Status ReadJSON(const nlohmann::json& j, ScheduleConfig& out) {
  return Read<C>(j, out, "ScheduleConfig", kScheduleFields);
}
// The ordered_json overloads keep document order, so among keys that differ only in case the later
// one wins.
base::Status ReadJSON(const nlohmann::ordered_json& j, DataSourceConfig& out) {
  return Read<S>(j, out, "DataSourceConfig", kSourceFields);
}
base::Status ReadJSON(const nlohmann::ordered_json& j, DestinationConfig& out) {
  return Read<D>(j, out, "DestinationConfig", kDestinationFields);
}
base::Status ReadJSON(const nlohmann::ordered_json& j, ScheduleConfig& out) {
  return Read<C>(j, out, "ScheduleConfig", kScheduleFields);
}

}  // namespace orvane::core

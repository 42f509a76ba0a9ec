/*
 * Talks to a Chroma server's v2 HTTP interface. ChromaAPI::New checks the address and builds an
 * instance whose base URL has its trailing slashes removed. Each operation builds a JSON body with
 * base::json::Writer and sends it through Exchange, which turns any non-2xx reply into an error
 * via ChromaError. The reply is decoded with nlohmann::json after invalid UTF-8 is replaced.
 * Collection-level calls address CollectionsUrl plus an escaped name, while record calls (add,
 * get, query) address the collection's id, so they need a ChromaCollection obtained from the
 * server first.
 */
#include "pkg/chat/chroma_api.h"

#include <fmt/format.h>

#include "pkg/base/json_reader.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/text.h"
#include "pkg/base/utf8.h"
#include "pkg/chat/ollama_api.h"
#include "pkg/platform/http/url.h"

namespace orvane::chat {

namespace http = platform::http;
using json = nlohmann::json;

namespace {

// Writes the alternative the variant holds; the last branch takes bool because it is the only
// alternative left once string, int64 and double are ruled out.
void WriteValue(base::json::Writer& w, const ChromaValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    w.String(*s);
  } else if (auto* i = std::get_if<std::int64_t>(&v)) {
    w.Int(*i);
  } else if (auto* d = std::get_if<double>(&v)) {
    w.Float(*d);
  } else {
    w.Bool(std::get<bool>(v));
  }
}

// Keys are written in vector order with no deduplication, so the caller decides both order and
// uniqueness.
void WriteMetadata(base::json::Writer& w, const ChromaMetadata& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteValue(w, v);
  }
  w.EndObject();
}

void WriteVector(base::json::Writer& w, const std::vector<float>& v) {
  w.BeginArray();
  for (float f : v) w.Float(f, 32);
  w.EndArray();
}

// {"error": "NotFoundError", "message": "..."} -> "404 Not Found: NotFoundError: ..."
base::Error ChromaError(int status, std::string_view body) {
  // A body that is not valid JSON parses as discarded, so the object branch is skipped and the
  // trimmed raw body is used instead. For example, 500 with " oops " gives "500 Internal Server
  // Error: oops", and an empty body gives just "500 Internal Server Error".
  json j = base::json::ParseOrDiscarded(base::utf8::ReplaceInvalid(body));
  std::vector<std::string> parts;
  if (j.is_object()) {
    // "error" is taken before "message", so both present join as "NotFoundError: ..."; empty or
    // non-string values are skipped.
    for (const char* key : {"error", "message"})
      if (auto it = j.find(key); it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        parts.push_back(it->get<std::string>());
  }
  if (parts.empty() && !base::TrimSpace(body).empty()) parts.emplace_back(base::TrimSpace(body));
  if (parts.empty()) return base::Error(StatusText(status));
  return base::Errorf("{}: {}", StatusText(status), base::Join(parts, ": "));
}

// Only a string "id" is required; "name" is optional, and "metadata" is kept as raw JSON,
// including a JSON null.
base::Result<ChromaCollection> DecodeCollection(std::string_view body) {
  json j = base::json::ParseOrDiscarded(base::utf8::ReplaceInvalid(body));
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string())
    return base::Err("failed to decode collection: no id in the reply");
  ChromaCollection c;
  c.id = j["id"].get<std::string>();
  if (auto it = j.find("name"); it != j.end() && it->is_string()) c.name = it->get<std::string>();
  if (auto it = j.find("metadata"); it != j.end()) c.metadata = *it;
  return c;
}

// A missing or null key leaves `out` untouched and succeeds. Each group, even a null one, appends
// an inner vector, so group i stays aligned with query embedding i. The first element that `one`
// rejects stops decoding and leaves `out` partly filled.
template <class T, class F>
base::Status DecodeGroups(const json& j, const char* key, std::vector<std::vector<T>>& out, F one) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Err(base::Errorf("failed to decode query result: \"{}\" is not a list", key));
  for (const auto& group : *it) {
    auto& g = out.emplace_back();
    if (group.is_null()) continue;
    if (!group.is_array())
      return base::Err(base::Errorf("failed to decode query result: a group of \"{}\" is not a list", key));
    for (const auto& e : group) {
      auto v = one(e);
      if (!v) return base::Err(v.error());
      g.push_back(std::move(*v));
    }
  }
  return {};
}

}  // namespace

// Checks only that the address is non-empty, parses, and uses http or https; no request is sent.
base::Result<std::shared_ptr<ChromaAPI>> ChromaAPI::New(std::string base_url, std::string tenant,
                                                        std::string database) {
  if (base_url.empty()) return base::Err("baseUrl cannot be empty");
  auto parsed = http::ParseUrl(base_url);
  if (!parsed) return base::Err(base::Wrapf(parsed.error(), "invalid base URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return base::Err(base::Errorf("invalid base URL: unsupported scheme \"{}\"", parsed->scheme));
  return std::shared_ptr<ChromaAPI>(new ChromaAPI(std::move(base_url), std::move(tenant), std::move(database)));
}

ChromaAPI::ChromaAPI(std::string base, std::string tenant, std::string database)
    : base_(std::move(base)), tenant_(std::move(tenant)), database_(std::move(database)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  http::ClientOptions o;
  o.timeout = std::chrono::milliseconds(0);  // the caller's context is the only limit
  http_ = std::make_shared<http::Client>(o);
}

// Tenant and database are escaped as path segments, so a slash in either cannot add a level to the
// path.
std::string ChromaAPI::CollectionsUrl() const {
  return fmt::format("{}/api/v2/tenants/{}/databases/{}/collections", base_, http::PathSegmentEscape(tenant_),
                     http::PathSegmentEscape(database_));
}

// Content-Type is sent only with a non-empty body, so GET and DELETE carry none. Transport
// failures pass through unchanged; statuses outside 200–299 become ChromaError; otherwise the body
// is moved out to the caller.
base::Result<std::string> ChromaAPI::Exchange(const base::Context& ctx, std::string method, std::string url,
                                              std::string body) const {
  http::Headers h{{"Accept", "application/json"}};
  if (!body.empty()) h.emplace_back("Content-Type", "application/json");
  auto resp = http_->Do(ctx, http::Request::Make(std::move(method), std::move(url), std::move(body), std::move(h)));
  if (!resp) return base::Err(resp.error());
  if (resp->status < 200 || resp->status >= 300) return base::Err(ChromaError(resp->status, resp->body));
  return std::move(resp->body);
}

base::Result<ChromaCollection> ChromaAPI::GetCollection(const base::Context& ctx, std::string_view name) const {
  auto body = Exchange(ctx, "GET", CollectionsUrl() + "/" + http::PathSegmentEscape(name), {});
  if (!body) return base::Err(body.error());
  return DecodeCollection(*body);
}

base::Result<ChromaCollection> ChromaAPI::GetOrCreateCollection(const base::Context& ctx, std::string_view name,
                                                                const ChromaMetadata& metadata) const {
  base::json::Writer w;
  // get_or_create asks the server to return an existing collection of that name instead of
  // creating a second one; the metadata key is left out entirely when there is none.
  w.BeginObject().Key("name").String(name);
  if (!metadata.empty()) {
    w.Key("metadata");
    WriteMetadata(w, metadata);
  }
  w.Key("get_or_create").Bool(true).EndObject();
  auto body = Exchange(ctx, "POST", CollectionsUrl(), w.Take());
  if (!body) return base::Err(body.error());
  return DecodeCollection(*body);
}

base::Status ChromaAPI::DeleteCollection(const base::Context& ctx, std::string_view name) const {
  auto body = Exchange(ctx, "DELETE", CollectionsUrl() + "/" + http::PathSegmentEscape(name), {});
  if (!body) return base::Err(body.error());
  return {};
}

base::Status ChromaAPI::Add(const base::Context& ctx, const ChromaCollection& c, const ChromaRecords& r) const {
  // The four parallel lists are checked before any request, so a length mismatch fails without a
  // round trip and reports the first list that differs, in the order embeddings, documents,
  // metadatas.
  const std::size_t n = r.ids.size();
  if (n == 0) return base::Err("at least one id is required");
  if (r.embeddings.size() != n)
    return base::Err(base::Errorf("embeddings ({}) must match the number of ids ({})", r.embeddings.size(), n));
  if (r.documents.size() != n)
    return base::Err(base::Errorf("documents ({}) must match the number of ids ({})", r.documents.size(), n));
  if (r.metadatas.size() != n)
    return base::Err(base::Errorf("metadatas ({}) must match the number of ids ({})", r.metadatas.size(), n));

  base::json::Writer w;
  w.BeginObject();
  w.Key("ids").StringList(r.ids, false);
  w.Key("embeddings").BeginArray();
  for (const auto& v : r.embeddings) WriteVector(w, v);
  w.EndArray();
  w.Key("documents").StringList(r.documents, false);
  w.Key("metadatas").BeginArray();
  for (const auto& m : r.metadatas) WriteMetadata(w, m);
  w.EndArray();
  w.EndObject();
  // Records are added by collection id rather than name; the reply body is read only to detect
  // failure.
  auto body = Exchange(ctx, "POST", CollectionsUrl() + "/" + http::PathSegmentEscape(c.id) + "/add", w.Take());
  if (!body) return base::Err(body.error());
  return {};
}

base::Result<ChromaGetResult> ChromaAPI::Get(const base::Context& ctx, const ChromaCollection& c,
                                             const std::vector<std::string>& ids,
                                             const std::vector<std::string>& include) const {
  // An empty id list returns an empty result without contacting the server.
  if (ids.empty()) return ChromaGetResult{};
  base::json::Writer w;
  w.BeginObject();
  w.Key("ids").StringList(ids, false);
  w.Key("include").StringList(include, false);
  w.EndObject();
  auto body = Exchange(ctx, "POST", CollectionsUrl() + "/" + http::PathSegmentEscape(c.id) + "/get", w.Take());
  if (!body) return base::Err(body.error());

  json j = base::json::ParseOrDiscarded(base::utf8::ReplaceInvalid(*body));
  if (!j.is_object()) return base::Err("failed to decode get result: not a JSON object");
  ChromaGetResult out;
  // A missing or null "ids" leaves out.ids empty; any non-string id fails the whole decode.
  if (auto it = j.find("ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Err("failed to decode get result: \"ids\" is not a list");
    for (const auto& e : *it) {
      if (!e.is_string()) return base::Err("failed to decode get result: an id is not a text");
      out.ids.push_back(e.get<std::string>());
    }
  }
  if (auto it = j.find("metadatas"); it != j.end() && !it->is_null()) {
    // "metadatas" must have exactly one entry per decoded id; entries are copied as raw JSON, so a
    // record without metadata stays null.
    if (!it->is_array() || it->size() != out.ids.size())
      return base::Err("failed to decode get result: \"metadatas\" does not match the ids");
    for (const auto& e : *it) out.metadatas.push_back(e);
  }
  return out;
}

base::Result<std::int64_t> ChromaAPI::MaxBatchSize(const base::Context& ctx) const {
  // The pre-flight endpoint hangs off the base URL directly, not off the tenant and database path.
  auto body = Exchange(ctx, "GET", base_ + "/api/v2/pre-flight-checks", {});
  if (!body) return base::Err(body.error());
  json j = base::json::ParseOrDiscarded(base::utf8::ReplaceInvalid(*body));
  auto it = j.is_object() ? j.find("max_batch_size") : j.end();
  // The value must be a JSON integer of at least 1, so 0, -5 or 100.0 are all refused.
  if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() < 1)
    return base::Err("failed to decode pre-flight checks: no positive \"max_batch_size\"");
  return it->get<std::int64_t>();
}

base::Result<ChromaQueryResult> ChromaAPI::Query(const base::Context& ctx, const ChromaCollection& c,
                                                 const std::vector<std::vector<float>>& query_embeddings,
                                                 int n_results, const std::vector<std::string>& include) const {
  // Both inputs are checked before any request is built.
  if (n_results < 1) return base::Err("nResults must be greater than 0");
  if (query_embeddings.empty()) return base::Err("at least one query embedding is required");
  base::json::Writer w;
  w.BeginObject();
  w.Key("query_embeddings").BeginArray();
  for (const auto& v : query_embeddings) WriteVector(w, v);
  w.EndArray();
  w.Key("n_results").Int(n_results);
  w.Key("include").StringList(include, false);
  w.EndObject();
  auto body = Exchange(ctx, "POST", CollectionsUrl() + "/" + http::PathSegmentEscape(c.id) + "/query", w.Take());
  if (!body) return base::Err(body.error());

  json j = base::json::ParseOrDiscarded(base::utf8::ReplaceInvalid(*body));
  if (!j.is_object()) return base::Err("failed to decode query result: not a JSON object");
  ChromaQueryResult out;
  // Each part is decoded only if the previous ones succeeded, so `s` carries the first failure and
  // later parts stay empty.
  auto s = DecodeGroups(j, "ids", out.ids, [](const json& e) -> base::Result<std::string> {
    if (!e.is_string()) return base::Err("failed to decode query result: an id is not a text");
    return e.get<std::string>();
  });
  if (s) {
    s = DecodeGroups(j, "documents", out.documents, [](const json& e) -> base::Result<std::optional<std::string>> {
      // A null document becomes an empty optional, which keeps a missing document distinct from an
      // empty text.
      if (e.is_null()) return std::optional<std::string>();
      if (!e.is_string()) return base::Err("failed to decode query result: a document is not a text");
      return std::optional<std::string>(e.get<std::string>());
    });
  }
  // Metadata entries are copied as raw JSON without any check.
  if (s) s = DecodeGroups(j, "metadatas", out.metadatas, [](const json& e) -> base::Result<json> { return e; });
  if (s) {
    s = DecodeGroups(j, "distances", out.distances, [](const json& e) -> base::Result<std::optional<double>> {
      if (e.is_null()) return std::optional<double>();
      if (!e.is_number()) return base::Err("failed to decode query result: a distance is not a number");
      return std::optional<double>(e.get<double>());
    });
  }
  if (!s) return base::Err(s.error());
  return out;
}

}  // namespace orvane::chat

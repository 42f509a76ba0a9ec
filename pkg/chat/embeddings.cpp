/*
 * Sends embedding requests to two kinds of server and turns their JSON replies into float vectors.
 * Both exchanges build the body with base::json::Writer and derive a context bounded by `limit`
 * from the caller's context. They cancel that context once the response is back, then parse the
 * body after replacing invalid UTF-8. DecodeVector is the shared step that turns one JSON number
 * list into floats.
 */
#include "pkg/chat/embeddings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/base/json_reader.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/utf8.h"

namespace orvane::chat {

namespace http = platform::http;
namespace obs = observability;
using json = nlohmann::json;

namespace {

std::string TrimSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Integers are accepted as well as floats; each value is read as a double and narrowed to float,
// and an empty list yields an empty vector.
base::Result<Vector> DecodeVector(const json& v) {
  if (!v.is_array()) return base::Err("an embedding is not a list of numbers");
  Vector out;
  out.reserve(v.size());
  for (const auto& x : v) {
    if (!x.is_number()) return base::Err("an embedding value is not a number");
    out.push_back(static_cast<float>(x.get<double>()));
  }
  return out;
}

}  // namespace

std::shared_ptr<const http::Client> NewUnlimitedHttpClient() {
  http::ClientOptions o;
  o.timeout = std::chrono::milliseconds(0);
  return std::make_shared<http::Client>(o);
}

base::Result<std::vector<Vector>> NVEmbedExchange(const base::Context& ctx, const http::Client& client,
                                                  std::string_view base_url, const std::vector<std::string>& texts,
                                                  const std::string* instruction, std::chrono::milliseconds limit,
                                                  const obs::Logger& log) {
  base::json::Writer w;
  w.BeginObject().Key("texts").StringList(texts, false).Key("normalize").Bool(true);
  if (instruction != nullptr) w.Key("instruction").String(*instruction);
  w.EndObject();

  // `cancel` runs right after Do returns, which releases the derived context whether or not the
  // request succeeded.
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  auto resp = client.Do(c, http::Request::Make("POST", TrimSlash(base_url) + "/embed", w.Take(),
                                               {{"Content-Type", "application/json"}}));
  cancel();
  if (!resp) return base::Err(base::Wrapf(resp.error(), "nvembed request failed"));
  if (resp->status != 200) return base::Err(base::Errorf("nvembed returned status {}: {}", resp->status, resp->body));

  json j = base::json::ParseOrDiscarded(base::utf8::ReplaceInvalid(resp->body));
  auto decode_error = [](std::string why) {
    return base::Err(base::Wrapf(base::Error(std::move(why)), "failed to decode nvembed response"));
  };
  if (j.is_discarded()) return decode_error("invalid JSON");
  if (!j.is_object()) return decode_error("not a JSON object");
  std::vector<Vector> out;
  // A missing or null "embeddings" gives an empty list rather than an error; one bad vector fails
  // the whole reply.
  if (auto it = j.find("embeddings"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return decode_error("\"embeddings\" is not a list");
    for (const auto& v : *it) {
      auto vec = DecodeVector(v);
      if (!vec) return decode_error(vec.error().message());
      out.push_back(std::move(*vec));
    }
  }
  // "dimensions" is only logged; it is not compared with the lengths of the decoded vectors.
  std::int64_t dims = 0;
  if (auto it = j.find("dimensions"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return decode_error("\"dimensions\" is not an integer");
    dims = it->get<std::int64_t>();
  }
  log.Debug("NV-Embed embeddings generated",
            {obs::Int("texts", static_cast<std::int64_t>(texts.size())), obs::Int("dimensions", dims)});
  return out;
}

base::Result<Vector> OllamaEmbeddingExchange(const base::Context& ctx, const http::Client& client,
                                             std::string_view base_url, std::string_view model, std::string_view text,
                                             std::chrono::milliseconds limit, bool body_in_error) {
  base::json::Writer w;
  w.BeginObject().Key("model").String(model).Key("prompt").String(text).EndObject();
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  auto resp = client.Do(c, http::Request::Make("POST", TrimSlash(base_url) + "/api/embeddings", w.Take(),
                                               {{"Content-Type", "application/json"}}));
  cancel();
  if (!resp) return base::Err(resp.error());
  if (resp->status != 200) {
    if (body_in_error) return base::Err(base::Errorf("ollama returned status {}: {}", resp->status, resp->body));
    return base::Err(base::Errorf("ollama returned status {}", resp->status));
  }
  // `body_in_error` affects only the status error above; decode failures never include the body.
  json j = base::json::ParseOrDiscarded(base::utf8::ReplaceInvalid(resp->body));
  if (j.is_discarded() || !j.is_object()) return base::Err("invalid JSON in the embeddings reply");
  auto it = j.find("embedding");
  // A missing or null "embedding" gives an empty vector rather than an error, so callers must
  // check its length.
  if (it == j.end() || it->is_null()) return Vector{};
  return DecodeVector(*it);
}

}  // namespace orvane::chat

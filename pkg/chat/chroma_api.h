// Our client for the Chroma vector database's HTTP interface, version 2:
// get a collection, get or create one, add records, query by embedding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/http/client.h"

namespace orvane::chat {

// A metadata value as the server keeps it.
using ChromaValue = std::variant<std::string, std::int64_t, double, bool>;
// Keys in the order they are written.
using ChromaMetadata = std::vector<std::pair<std::string, ChromaValue>>;

struct ChromaCollection {
  std::string id;
  std::string name;
  nlohmann::json metadata;  // as the server returned it (null when none)
};

struct ChromaRecords {
  std::vector<std::string> ids;
  std::vector<std::string> documents;
  std::vector<ChromaMetadata> metadatas;
  std::vector<std::vector<float>> embeddings;
};

// One group per query embedding, nearest first; parts that were not asked
// for are empty, single values the server left out are null.
struct ChromaQueryResult {
  std::vector<std::vector<std::string>> ids;
  std::vector<std::vector<std::optional<std::string>>> documents;
  std::vector<std::vector<nlohmann::json>> metadatas;
  std::vector<std::vector<std::optional<double>>> distances;
};

// The records that a get found, in the server's order; parts that were not
// asked for are empty.
struct ChromaGetResult {
  std::vector<std::string> ids;
  std::vector<nlohmann::json> metadatas;  // null where a record has none
};

class ChromaAPI {
 public:
  static constexpr std::string_view kDefaultTenant = "default_tenant";
  static constexpr std::string_view kDefaultDatabase = "default_database";

  // Refuses an empty address ("baseUrl cannot be empty"); contacts no server.
  static base::Result<std::shared_ptr<ChromaAPI>> New(std::string base_url,
                                                      std::string tenant = std::string(kDefaultTenant),
                                                      std::string database = std::string(kDefaultDatabase));

  base::Result<ChromaCollection> GetCollection(const base::Context& ctx, std::string_view name) const;
  base::Result<ChromaCollection> GetOrCreateCollection(const base::Context& ctx, std::string_view name,
                                                       const ChromaMetadata& metadata) const;
  base::Status DeleteCollection(const base::Context& ctx, std::string_view name) const;
  // Every part must hold as many entries as there are ids.
  base::Status Add(const base::Context& ctx, const ChromaCollection& c, const ChromaRecords& records) const;
  // The records among ids that exist, with the parts in include ("documents",
  // "metadatas", ...); only ids and metadatas are decoded.
  base::Result<ChromaGetResult> Get(const base::Context& ctx, const ChromaCollection& c,
                                    const std::vector<std::string>& ids, const std::vector<std::string>& include) const;
  // The most records the server takes in one request ("max_batch_size" of
  // its pre-flight checks).
  base::Result<std::int64_t> MaxBatchSize(const base::Context& ctx) const;
  // include: any of "documents", "metadatas", "distances", "embeddings".
  base::Result<ChromaQueryResult> Query(const base::Context& ctx, const ChromaCollection& c,
                                        const std::vector<std::vector<float>>& query_embeddings, int n_results,
                                        const std::vector<std::string>& include) const;

  const std::string& base_url() const { return base_; }

 private:
  ChromaAPI(std::string base, std::string tenant, std::string database);
  std::string CollectionsUrl() const;
  base::Result<std::string> Exchange(const base::Context& ctx, std::string method, std::string url,
                                     std::string body) const;

  std::string base_, tenant_, database_;
  std::shared_ptr<platform::http::Client> http_;
};

}  // namespace orvane::chat

// Knowledge-base retrieval: the question's embedding, the nearest passages
// of the Chroma collection, and their texts for the system prompt. Retrieval
// never fails its caller: every problem is logged and yields no passages.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/chat/chroma_api.h"
#include "pkg/chat/embeddings.h"
#include "pkg/chat/provider.h"
#include "pkg/observability/logger.h"

namespace orvane::chat {

using EmbeddingBackend = std::string;
// Compared exactly; NewEmbeddingFunction treats any value other than kBackendNVEmbed as Ollama.
inline constexpr std::string_view kBackendNVEmbed = "nvembed";
inline constexpr std::string_view kBackendOllama = "ollama";

// The member initialisers are the defaults DefaultRAGConfig returns. An empty ChromaDBURL makes
// client creation fail at the first query, which Retrieve only logs.
struct RAGConfig {
  std::string ChromaDBURL = "http://localhost:8000";
  std::string OllamaURL = "http://localhost:11434";
  std::string NVEmbedURL = "http://localhost:8001";
  // "nvembed" selects NV-Embed; any other string falls back to Ollama.
  chat::EmbeddingBackend EmbeddingBackend = "nvembed";
  std::string Collection = "insurance_onboarding_kb";
  // Read only on the Ollama path; the NV-Embed function is built with an empty model.
  std::string EmbeddingModel = "all-minilm";
  // Passed as the Chroma result count, so at most this many passages come back. The Chroma server
  // rejects 0, and Retrieve turns that into an empty list.
  int TopK = 3;
  // 0 turns filtering off. Otherwise chunks need Score at or above it, so 0.5 keeps distances of
  // at most 1, and chunks without a distance score 0.
  float ScoreThreshold = 0;
  // When false, Retrieve returns nothing without contacting any server and Available reports
  // false.
  bool Enabled = true;
};

RAGConfig DefaultRAGConfig();

// One retrieved passage; Source and Metadata["source"] hold the same value when set.
struct RAGChunk {
  std::string Content;
  std::string Source;
  // 1/(1+distance) when Chroma reports a distance, otherwise 0.
  float Score = 0;
  // QueryCollection fills only "source"; FilterByDomain reads "domain".
  std::map<std::string, nlohmann::json> Metadata;
};

// Sent with query embeddings on the NV-Embed path only; document batches go without it.
inline constexpr std::string_view kQueryInstruction = "Given a question, retrieve passages that answer the question";

// Turns texts into vectors through the embedding service or Ollama.
class EmbeddingFunction {
 public:
  // limit bounds each embedding exchange, and the constructor creates the HTTP client itself.
  EmbeddingFunction(EmbeddingBackend backend, std::string base_url, std::string model, std::string instruction,
                    std::chrono::milliseconds limit, observability::Logger log = observability::EventLogger());

  base::Result<Vector> EmbedQuery(const base::Context& ctx, std::string_view text) const;
  base::Result<std::vector<Vector>> EmbedDocuments(const base::Context& ctx,
                                                   const std::vector<std::string>& texts) const;

  const EmbeddingBackend& backend() const { return backend_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  // Exact match with kBackendNVEmbed; every other backend_ takes the Ollama path.
  bool nvembed() const { return backend_ == kBackendNVEmbed; }
  EmbeddingBackend backend_;
  std::string base_url_, model_, instruction_;
  std::chrono::milliseconds limit_;
  // Shared and const, so both Embed calls can use it from a const method.
  std::shared_ptr<const platform::http::Client> http_;
  observability::Logger log_;
};

std::shared_ptr<EmbeddingFunction> NewNVEmbedFunction(std::string url,
                                                      observability::Logger log = observability::EventLogger());
std::shared_ptr<EmbeddingFunction> NewOllamaEmbeddingFunction(std::string url, std::string model,
                                                              observability::Logger log = observability::EventLogger());
std::shared_ptr<EmbeddingFunction> NewEmbeddingFunction(const RAGConfig& config,
                                                        observability::Logger log = observability::EventLogger());

// Stateful: the first successful query stores the Chroma client and collection, and later calls
// reuse them, which is why Retrieve is not const.
class RAGService {
 public:
  // Settings and provider only, without an embedding function: retrieval off.
  RAGService(std::optional<RAGConfig> config, std::shared_ptr<const Provider> provider,
             observability::Logger log = observability::EventLogger());

  // Never an error; problems are logged and give no passages.
  base::Result<std::vector<RAGChunk>> Retrieve(const base::Context& ctx, std::string_view query);
  base::Result<std::vector<RAGChunk>> RetrieveForDomain(const base::Context& ctx, std::string_view query,
                                                        std::string_view domain);
  std::vector<RAGChunk> FilterByScore(const std::vector<RAGChunk>& chunks) const;
  std::vector<RAGChunk> FilterByDomain(const std::vector<RAGChunk>& chunks, std::string_view domain) const;
  bool Available(const base::Context& ctx) const;

  const std::optional<RAGConfig>& config() const { return config_; }
  const EmbeddingFunction* embedding_function() const { return embed_.get(); }

 private:
  // A friend because it sets embed_ after construction; without it the service stays disabled.
  friend std::unique_ptr<RAGService> NewRAGService(std::optional<RAGConfig>, std::shared_ptr<const Provider>,
                                                   observability::Logger);
  // Stores nothing unless both the client and the collection are obtained, so it can be retried.
  base::Status InitClient(const base::Context& ctx);
  // Calls InitClient first while collection_ is empty.
  base::Result<std::vector<RAGChunk>> QueryCollection(const base::Context& ctx, const Vector& embedding);

  // Empty only when the constructor is given nullopt directly; Retrieve and Available then treat
  // retrieval as off, and FilterByScore keeps everything.
  std::optional<RAGConfig> config_;
  std::shared_ptr<const Provider> provider_;  // held, not used
  // Null until InitClient succeeds; set together with collection_.
  std::shared_ptr<ChromaAPI> client_;
  std::optional<ChromaCollection> collection_;
  // Null after direct construction, which Retrieve reports as disabled.
  std::shared_ptr<EmbeddingFunction> embed_;
  observability::Logger log_;
};

// None means DefaultRAGConfig. Logs the embedding back end; contacts no server.
std::unique_ptr<RAGService> NewRAGService(std::optional<RAGConfig> config, std::shared_ptr<const Provider> provider,
                                          observability::Logger log = observability::EventLogger());

// "[Source: %s]\n%s" per passage, in order.
std::vector<std::string> FormatContext(const std::vector<RAGChunk>& chunks);

}  // namespace orvane::chat

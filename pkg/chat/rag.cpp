/*
 * Builds embedding functions for two back ends and a retrieval service that embeds a question,
 * looks up its nearest passages in a Chroma collection and filters them. NewRAGService fills in
 * the config and the embedding function, but the Chroma client and collection are fetched only on
 * the first query, by QueryCollection through InitClient, and kept for later calls. Retrieve runs
 * embed, then query, then score filter, and turns every failure into a logged error and an empty
 * list. RetrieveForDomain adds a domain filter on top, and FormatContext renders passages as
 * prompt text.
 */
#include "pkg/chat/rag.h"

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace orvane::chat {

namespace obs = observability;

// Only the member defaults: Chroma on localhost:8000, the nvembed back end, TopK 3, threshold 0
// and retrieval enabled.
RAGConfig DefaultRAGConfig() { return RAGConfig{}; }

// Each instance builds its own HTTP client; the time limit is not set on that client but passed to
// every exchange call.
EmbeddingFunction::EmbeddingFunction(EmbeddingBackend backend, std::string base_url, std::string model,
                                     std::string instruction, std::chrono::milliseconds limit, obs::Logger log)
    : backend_(std::move(backend)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      instruction_(std::move(instruction)),
      limit_(limit),
      http_(NewUnlimitedHttpClient()),
      log_(std::move(log)) {}

// The nvembed path sends a one-text batch with instruction_ and keeps the first vector, and its
// errors come back unwrapped. The Ollama path makes one request without the instruction and
// prefixes errors with "failed to embed query".
base::Result<Vector> EmbeddingFunction::EmbedQuery(const base::Context& ctx, std::string_view text) const {
  if (nvembed()) {
    auto r = NVEmbedExchange(ctx, *http_, base_url_, {std::string(text)}, &instruction_, limit_, log_);
    if (!r) return base::Err(r.error());
    // Guards the front() below when the service answers with an empty batch.
    if (r->empty()) return base::Err("nvembed returned no embeddings");
    return std::move(r->front());
  }
  auto r = OllamaEmbeddingExchange(ctx, *http_, base_url_, model_, text, limit_, false);
  if (!r) return base::Err(base::Wrapf(r.error(), "failed to embed query"));
  return r;
}

// The nvembed path sends all texts in one batch with no instruction. The Ollama path makes one
// request per text and stops at the first failure, discarding earlier vectors; a failure on the
// third text reads "failed to embed document 2".
base::Result<std::vector<Vector>> EmbeddingFunction::EmbedDocuments(const base::Context& ctx,
                                                                    const std::vector<std::string>& texts) const {
  if (nvembed()) return NVEmbedExchange(ctx, *http_, base_url_, texts, nullptr, limit_, log_);
  std::vector<Vector> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto r = OllamaEmbeddingExchange(ctx, *http_, base_url_, model_, texts[i], limit_, false);
    if (!r) return base::Err(base::Wrapf(r.error(), "failed to embed document {}", i));
    out.push_back(std::move(*r));
  }
  return out;
}

// Empty model and a 60 s limit per exchange.
std::shared_ptr<EmbeddingFunction> NewNVEmbedFunction(std::string url, obs::Logger log) {
  return std::make_shared<EmbeddingFunction>(std::string(kBackendNVEmbed), std::move(url), "",
                                             std::string(kQueryInstruction), std::chrono::seconds(60), std::move(log));
}

// Same instruction as the NV-Embed function, but the Ollama exchange is not given it; 10 s limit.
std::shared_ptr<EmbeddingFunction> NewOllamaEmbeddingFunction(std::string url, std::string model, obs::Logger log) {
  return std::make_shared<EmbeddingFunction>(std::string(kBackendOllama), std::move(url), std::move(model),
                                             std::string(kQueryInstruction), std::chrono::seconds(10), std::move(log));
}

// Only an exact "nvembed" picks NV-Embed; any other value, including "" or "NVEmbed", builds the
// Ollama function.
std::shared_ptr<EmbeddingFunction> NewEmbeddingFunction(const RAGConfig& c, obs::Logger log) {
  if (c.EmbeddingBackend == kBackendNVEmbed) return NewNVEmbedFunction(c.NVEmbedURL, std::move(log));
  return NewOllamaEmbeddingFunction(c.OllamaURL, c.EmbeddingModel, std::move(log));
}

RAGService::RAGService(std::optional<RAGConfig> config, std::shared_ptr<const Provider> provider, obs::Logger log)
    : config_(std::move(config)), provider_(std::move(provider)), log_(std::move(log)) {}

std::unique_ptr<RAGService> NewRAGService(std::optional<RAGConfig> config, std::shared_ptr<const Provider> provider,
                                          obs::Logger log) {
  RAGConfig c = config ? std::move(*config) : DefaultRAGConfig();
  // c is copied, not moved, because it is read again below to build the embedding function and
  // choose the log line.
  auto svc = std::make_unique<RAGService>(c, std::move(provider), log);
  svc->embed_ = NewEmbeddingFunction(c, log);
  if (c.EmbeddingBackend == kBackendNVEmbed) {
    log.Info("RAG: Using NV-Embed-v2 for embeddings", {obs::String("backend", "nvembed"), obs::String("url", c.NVEmbedURL)});
  } else {
    log.Info("RAG: Using Ollama for embeddings", {obs::String("backend", "ollama"), obs::String("model", c.EmbeddingModel)});
  }
  return svc;
}

// Members are assigned only after both steps succeed, so a failure leaves collection_ empty and
// the next query tries again; the tests rely on this when the collection appears after a 404. It
// dereferences config_, which Retrieve has already checked.
base::Status RAGService::InitClient(const base::Context& ctx) {
  auto client = ChromaAPI::New(config_->ChromaDBURL);
  if (!client) return base::Err(base::Wrapf(client.error(), "failed to create ChromaDB client"));
  auto coll = (*client)->GetCollection(ctx, config_->Collection);
  if (!coll) return base::Err(base::Wrapf(coll.error(), "failed to get collection"));
  client_ = std::move(*client);
  collection_ = std::move(*coll);
  log_.Debug("ChromaDB client initialized", {obs::String("collection", config_->Collection)});
  return {};
}

// A single query vector is sent, so each list in the reply holds one inner list per query and only
// the first is read.
base::Result<std::vector<RAGChunk>> RAGService::QueryCollection(const base::Context& ctx, const Vector& embedding) {
  if (!collection_) {
    if (auto s = InitClient(ctx); !s) return base::Err(base::Wrapf(s.error(), "failed to init ChromaDB client"));
  }
  auto r = client_->Query(ctx, *collection_, {embedding}, config_->TopK, {"documents", "metadatas"});
  if (!r) return base::Err(base::Wrapf(r.error(), "failed to query ChromaDB"));
  std::vector<RAGChunk> out;
  // No document lists means no hits, which is not an error.
  if (r->documents.empty()) return out;
  const auto& docs = r->documents.front();
  // Metadatas and distances are optional in the reply, and either may be shorter than the
  // documents, hence the null pointers and per-index bounds checks.
  const auto* metas = r->metadatas.empty() ? nullptr : &r->metadatas.front();
  const auto* dists = r->distances.empty() ? nullptr : &r->distances.front();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    RAGChunk c;
    // A null document becomes empty content rather than skipping the hit.
    c.Content = docs[i].value_or("");
    if (metas && i < metas->size() && (*metas)[i].is_object()) {
      const auto& m = (*metas)[i];
      // Only a string "source" is kept, copied to both Source and Metadata; other keys such as
      // page_number are dropped.
      if (auto it = m.find("source"); it != m.end() && it->is_string()) {
        c.Source = it->get<std::string>();
        c.Metadata["source"] = c.Source;
      }
    }
    // Turns a distance d into a score in (0, 1]: d=0 gives 1.0, d=1 gives 0.5, d=3 gives 0.25.
    // Without a distance the score stays 0, and the include list above names only documents and
    // metadatas.
    if (dists && i < dists->size() && (*dists)[i]) c.Score = static_cast<float>(1.0 / (1.0 + *(*dists)[i]));
    out.push_back(std::move(c));
  }
  log_.Debug("ChromaDB query complete", {obs::Int("results", static_cast<std::int64_t>(out.size()))});
  return out;
}

// The disabled check comes before the empty-query check, so a disabled service logs even for an
// empty query. An enabled one returns an empty query silently, before any network call.
base::Result<std::vector<RAGChunk>> RAGService::Retrieve(const base::Context& ctx, std::string_view query) {
  std::vector<RAGChunk> none;
  if (!config_ || !config_->Enabled || !embed_) {
    log_.Info("RAG is disabled");
    return none;
  }
  if (query.empty()) return none;
  log_.Info("RAG: Retrieving context", {obs::String("query", query), obs::String("collection", config_->Collection),
                                         obs::String("backend", config_->EmbeddingBackend)});
  auto vec = embed_->EmbedQuery(ctx, query);
  if (!vec) {
    log_.Error("RAG: Failed to generate query embedding", {obs::ErrorField(vec.error())});
    return none;
  }
  log_.Info("RAG: Generated query embedding", {obs::Int("embedding_dims", static_cast<std::int64_t>(vec->size()))});
  auto chunks = QueryCollection(ctx, *vec);
  if (!chunks) {
    log_.Error("RAG: Failed to query ChromaDB", {obs::ErrorField(chunks.error())});
    return none;
  }
  log_.Info("RAG: Query complete", {obs::Int("chunks_found", static_cast<std::int64_t>(chunks->size()))});
  std::vector<RAGChunk> kept = FilterByScore(*chunks);
  log_.Info("RAG: Retrieval complete", {obs::Int("total_chunks", static_cast<std::int64_t>(chunks->size())),
                                         obs::Int("filtered_chunks", static_cast<std::int64_t>(kept.size())),
                                         obs::Float("threshold", config_->ScoreThreshold)});
  return kept;
}

base::Result<std::vector<RAGChunk>> RAGService::RetrieveForDomain(const base::Context& ctx, std::string_view query,
                                                                  std::string_view domain) {
  // Retrieve never returns an error in this code, but one would be passed through unfiltered.
  auto r = Retrieve(ctx, query);
  if (!r) return r;
  return FilterByDomain(*r, domain);
}

// The comparison is inclusive: with threshold 0.5, scores 0.9 and 0.5 are kept, 0.2 is dropped,
// and order is preserved. A threshold of 0 returns a full copy.
std::vector<RAGChunk> RAGService::FilterByScore(const std::vector<RAGChunk>& chunks) const {
  if (!config_ || config_->ScoreThreshold == 0) return chunks;
  std::vector<RAGChunk> out;
  for (const auto& c : chunks)
    if (c.Score >= config_->ScoreThreshold) out.push_back(c);
  return out;
}

// Keeps chunks whose "domain" metadata is a string equal to domain, ignoring case. A chunk with no
// domain or a non-string one, such as the number 7, is dropped, and an empty domain keeps all.
std::vector<RAGChunk> RAGService::FilterByDomain(const std::vector<RAGChunk>& chunks, std::string_view domain) const {
  if (domain.empty()) return chunks;
  std::vector<RAGChunk> out;
  for (const auto& c : chunks) {
    auto it = c.Metadata.find("domain");
    if (it != c.Metadata.end() && it->second.is_string() && base::EqualFold(it->second.get<std::string>(), domain))
      out.push_back(c);
  }
  return out;
}

// Looks only at the config; it ignores a missing embedding function and contacts no server.
bool RAGService::Available(const base::Context&) const { return config_ && config_->Enabled; }

// An empty Source still gives a header, "[Source: ]", so the output has exactly one entry per
// chunk.
std::vector<std::string> FormatContext(const std::vector<RAGChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(fmt::format("[Source: {}]\n{}", c.Source, c.Content));
  return out;
}

}  // namespace orvane::chat

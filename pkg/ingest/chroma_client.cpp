#include "pkg/ingest/chroma_client.h"

#include <fmt/format.h>

#include "pkg/base/utf8.h"

namespace orvane::ingest {

namespace obs = observability;

namespace {

constexpr std::size_t kBatchSize = 32;
constexpr std::size_t kMaxTextBytes = 8000;

}  // namespace

ChromaConfig DefaultChromaConfig() { return ChromaConfig{}; }

std::string sanitizeID(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = base::utf8::DecodeRune(s, i, &n);
    bool keep = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '_' || r == '-';
    out.push_back(keep ? static_cast<char>(r) : '_');
    i += n;
  }
  return out;
}

std::string sanitizeText(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size(), kMaxTextBytes));
  for (std::size_t i = 0; i < s.size() && out.size() < kMaxTextBytes;) {
    std::size_t n;
    char32_t r = base::utf8::DecodeRune(s, i, &n);
    bool drop = r == 0 || r == base::utf8::kRuneError || (r < 0x20 && r != '\t' && r != '\n' && r != '\r');
    if (!drop) out.append(s.substr(i, n));
    i += n;
  }
  // The cut may split a character; the JSON encoder sends its bytes as U+FFFD.
  if (out.size() > kMaxTextBytes) out.resize(kMaxTextBytes);
  return out;
}

ChromaClient::ChromaClient(ChromaConfig config, std::shared_ptr<chat::ChromaAPI> client, obs::Logger log)
    : config_(std::move(config)), client_(std::move(client)), http_(chat::NewUnlimitedHttpClient()), log_(std::move(log)) {}

base::Result<std::unique_ptr<ChromaClient>> NewChromaClient(std::optional<ChromaConfig> config, obs::Logger log) {
  ChromaConfig c = config ? std::move(*config) : DefaultChromaConfig();
  auto api = chat::ChromaAPI::New(c.URL);
  if (!api) return base::Err(base::Wrapf(api.error(), "failed to create ChromaDB client"));
  return std::make_unique<ChromaClient>(std::move(c), std::move(*api), std::move(log));
}

base::Status ChromaClient::EnsureCollection(const base::Context& ctx) {
  if (!client_) return base::Err("failed to get/create collection: the client is closed");
  auto coll = client_->GetOrCreateCollection(
      ctx, config_.Collection,
      {{"description", std::string("Insurance onboarding knowledge base")}, {"hnsw:space", std::string("l2")}});
  if (!coll) return base::Err(base::Wrapf(coll.error(), "failed to get/create collection"));
  collection_ = std::move(*coll);
  log_.Info("Collection ready", {obs::String("collection", config_.Collection)});
  return {};
}

base::Result<std::vector<chat::Vector>> ChromaClient::Embed(const base::Context& ctx,
                                                            const std::vector<std::string>& docs) {
  std::vector<chat::Vector> out;
  if (config_.EmbeddingBackend == "nvembed") {
    std::vector<std::string> texts;
    for (const auto& d : docs) {
      std::string t = sanitizeText(d);
      if (!t.empty()) texts.push_back(std::move(t));
    }
    if (texts.empty()) return base::Err("no valid texts after sanitization");
    for (std::size_t start = 0; start < texts.size(); start += kBatchSize) {
      std::size_t end = std::min(start + kBatchSize, texts.size());
      std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                     texts.begin() + static_cast<std::ptrdiff_t>(end));
      auto r = chat::NVEmbedExchange(ctx, *http_, config_.NVEmbedURL, batch, nullptr, std::chrono::seconds(60), log_);
      if (!r) return base::Err(base::Wrapf(r.error(), "failed to embed batch {}-{}", start, end));
      for (auto& v : *r) out.push_back(std::move(v));
      log_.Debug("NV-Embed batch processed",
                 {obs::Int("batch_start", static_cast<std::int64_t>(start)),
                  obs::Int("batch_end", static_cast<std::int64_t>(end)),
                  obs::Int("total", static_cast<std::int64_t>(texts.size()))});
    }
    return out;
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::string t = sanitizeText(docs[i]);
    if (t.empty()) return base::Err(base::Wrapf(base::Error("empty text after sanitization"), "failed to embed text {}", i));
    auto r = chat::OllamaEmbeddingExchange(ctx, *http_, config_.OllamaURL, config_.EmbeddingModel, t,
                                           std::chrono::seconds(30), true);
    if (!r) return base::Err(base::Wrapf(r.error(), "failed to embed text {}", i));
    out.push_back(std::move(*r));
  }
  return out;
}

base::Status ChromaClient::AddChunks(const base::Context& ctx, const std::vector<Chunk>& chunks) {
  if (!collection_) {
    if (auto s = EnsureCollection(ctx); !s) return s;
  }
  if (chunks.empty()) return {};
  chat::ChromaRecords r;
  for (const auto& c : chunks) {
    r.ids.push_back(fmt::format("{}_chunk_{}", sanitizeID(c.Source), c.ChunkIndex));
    r.documents.push_back(c.Content);
    r.metadatas.push_back({{"source", c.Source},
                           {"page_number", std::int64_t{c.PageNumber}},
                           {"chunk_index", std::int64_t{c.ChunkIndex}}});
  }
  auto vectors = Embed(ctx, r.documents);
  if (!vectors) return base::Err(base::Wrapf(vectors.error(), "failed to generate embeddings"));
  r.embeddings = std::move(*vectors);
  if (auto s = client_->Add(ctx, *collection_, r); !s) return base::Err(base::Wrapf(s.error(), "failed to add chunks"));
  log_.Info("Added chunks to ChromaDB",
            {obs::Int("chunks", static_cast<std::int64_t>(chunks.size())), obs::String("source", chunks.front().Source)});
  return {};
}

void ChromaClient::Close() {
  collection_.reset();
  client_.reset();
}

}  // namespace orvane::ingest

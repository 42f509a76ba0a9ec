/*
 * Writes document chunks into a Chroma collection. Each chunk gets an identifier from its
 * sanitized source name and chunk index; identifiers already stored are checked against the
 * chunk's source file and skipped, and only the rest are embedded and added in batches of the size
 * the server reports. AddChunks makes the collection on first use through EnsureCollection, and
 * the batch size is asked once and kept until Close. Embeddings come from NV-Embed in batches or
 * from Ollama one text at a time, chosen by EmbeddingBackend. A failed add is checked against the
 * collection before it is reported.
 */
#include "pkg/ingest/chroma_client.h"

#include <fmt/format.h>

#include <map>

#include "pkg/base/utf8.h"

namespace orvane::ingest {

namespace obs = observability;

namespace {

// Texts per NV-Embed request; the Ollama path sends one text at a time.
constexpr std::size_t kBatchSize = 32;
// Upper bound on the bytes of a sanitized text; longer chunk content is cut.
constexpr std::size_t kMaxTextBytes = 8000;
// Records per request when the server does not say how many it takes.
constexpr std::size_t kDefaultMaxBatch = 1000;

// Copies the elements in [start, end); callers keep start <= end <= v.size().
std::vector<std::string> Slice(const std::vector<std::string>& v, std::size_t start, std::size_t end) {
  return {v.begin() + static_cast<std::ptrdiff_t>(start), v.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace

ChromaConfig DefaultChromaConfig() { return ChromaConfig{}; }

// Decodes the input rune by rune and writes one byte per rune: ASCII letters, digits, '_' and '-'
// as they are, anything else as '_'. So "a b.md" and "a_b.md" both give "a_b_md", and a two-byte
// character becomes a single '_'.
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
  // Drops NUL, undecodable bytes and control characters other than tab, newline and carriage
  // return. Whole runes are appended while the output is under the limit, so the last one can
  // carry it up to three bytes past the limit before the cut below.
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

// http_ is an HTTP client without limits, used only for the embedding calls; collection operations
// go through client_.
ChromaClient::ChromaClient(ChromaConfig config, std::shared_ptr<chat::ChromaAPI> client, obs::Logger log)
    : config_(std::move(config)), client_(std::move(client)), http_(chat::NewUnlimitedHttpClient()), log_(std::move(log)) {}

base::Result<std::unique_ptr<ChromaClient>> NewChromaClient(std::optional<ChromaConfig> config, obs::Logger log) {
  // With no config the defaults are used; if the API client cannot be created, the error is
  // wrapped and no ChromaClient is made.
  ChromaConfig c = config ? std::move(*config) : DefaultChromaConfig();
  auto api = chat::ChromaAPI::New(c.URL);
  if (!api) return base::Err(base::Wrapf(api.error(), "failed to create ChromaDB client"));
  return std::make_unique<ChromaClient>(std::move(c), std::move(*api), std::move(log));
}

base::Status ChromaClient::EnsureCollection(const base::Context& ctx) {
  // client_ is null after Close, so a closed client refuses here instead of calling through it.
  if (!client_) return base::Err("failed to get/create collection: the client is closed");
  // Gets the collection or creates it with L2 distance and a fixed description; the handle is kept
  // in collection_ for later lookups and adds.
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
  // The NV-Embed path drops texts that sanitize to nothing rather than failing, so it can return
  // fewer vectors than docs, and it fails only when every text is empty. Batches go out in order:
  // 70 texts are sent as 0-32, 32-64 and 64-70.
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
  // Any other backend sends one Ollama request per text and stops at the first empty or failed
  // one, naming its index.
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

std::size_t ChromaClient::BatchSize(const base::Context& ctx) {
  // The server's limit is asked only once. When the server cannot say, 1000 is kept instead and
  // the failure logged at debug level; later calls reuse either value until Close clears it.
  if (!batch_size_) {
    auto n = client_->MaxBatchSize(ctx);
    if (n) {
      batch_size_ = static_cast<std::size_t>(*n);
    } else {
      batch_size_ = kDefaultMaxBatch;
      log_.Debug("Using default max batch size",
                 {obs::ErrorField(n.error()), obs::Int("max_batch_size", static_cast<std::int64_t>(kDefaultMaxBatch))});
    }
  }
  return *batch_size_;
}

// Identifiers come from file names with every unusual character replaced,
// so two files ("a b.md", "a_b.md") can map to the same ones. The server
// would keep the records already there and drop the new ones, so such a
// file is refused before anything of it is written.
base::Result<std::set<std::string>> ChromaClient::ExistingIDs(const base::Context& ctx,
                                                              const std::vector<std::string>& ids,
                                                              const std::vector<Chunk>& chunks, std::size_t batch) {
  std::set<std::string> existing;
  // Lookups go in batches of the server's size, with each identifier mapped to its chunk's source
  // file. A returned record whose source is missing, not a string, or another file stops the whole
  // add before anything is written; one from the same file is marked as existing.
  for (std::size_t start = 0; start < ids.size(); start += batch) {
    std::size_t end = std::min(start + batch, ids.size());
    std::map<std::string_view, std::string_view> mine;  // identifier -> its chunk's file
    for (std::size_t i = start; i < end; ++i) mine.emplace(ids[i], chunks[i].Source);
    auto found = client_->Get(ctx, *collection_, Slice(ids, start, end), {"metadatas"});
    if (!found) return base::Err(base::Wrapf(found.error(), "failed to look up existing records"));
    for (std::size_t i = 0; i < found->ids.size(); ++i) {
      auto own = mine.find(found->ids[i]);
      if (own == mine.end()) continue;
      const nlohmann::json& m = found->metadatas.at(i);
      auto it = m.is_object() ? m.find("source") : m.end();
      if (it == m.end() || !it->is_string()) {
        return base::Err(base::Errorf("record \"{}\" already exists and names no source file; \"{}\" is not added",
                                      found->ids[i], own->second));
      }
      if (it->get_ref<const std::string&>() != own->second) {
        return base::Err(base::Errorf(
            "record \"{}\" already holds a chunk of \"{}\", and \"{}\" gets the same identifiers: rename one "
            "of the two files",
            found->ids[i], it->get_ref<const std::string&>(), own->second));
      }
      existing.insert(found->ids[i]);
    }
  }
  return existing;
}

base::Result<AddResult> ChromaClient::AddChunks(const base::Context& ctx, const std::vector<Chunk>& chunks) {
  if (!collection_) {
    if (auto s = EnsureCollection(ctx); !s) return base::Err(s.error());
  }
  // The collection is ensured first, so even an empty chunk list makes or fetches it, and then
  // returns a zero result.
  if (chunks.empty()) return AddResult{};
  std::vector<std::string> all_ids;
  // The identifier is the sanitized source, "_chunk_" and the index: chunk 3 of "a b.md" is
  // "a_b_md_chunk_3".
  for (const auto& c : chunks) all_ids.push_back(fmt::format("{}_chunk_{}", sanitizeID(c.Source), c.ChunkIndex));
  const std::size_t batch = BatchSize(ctx);
  auto existing = ExistingIDs(ctx, all_ids, chunks, batch);
  if (!existing) return base::Err(existing.error());

  // Only what the collection lacks is embedded and added: the server keeps a
  // record it has and drops a new one under the same identifier.
  chat::ChromaRecords r;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (existing->contains(all_ids[i])) continue;
    const Chunk& c = chunks[i];
    r.ids.push_back(all_ids[i]);
    r.documents.push_back(c.Content);
    r.metadatas.push_back({{"source", c.Source},
                           {"page_number", std::int64_t{c.PageNumber}},
                           {"chunk_index", std::int64_t{c.ChunkIndex}}});
  }
  // Added starts at 0 and the second field at the number of identifiers already stored; with
  // nothing new the call returns here without embedding.
  AddResult result{0, existing->size()};
  if (r.ids.empty()) {
    log_.Info("Records already in ChromaDB, kept as they are",
              {obs::Int("chunks", static_cast<std::int64_t>(chunks.size())), obs::String("source", chunks.front().Source)});
    return result;
  }
  // All new documents are embedded before the first add, so an embedding failure writes nothing.
  auto vectors = Embed(ctx, r.documents);
  if (!vectors) return base::Err(base::Wrapf(vectors.error(), "failed to generate embeddings"));
  r.embeddings = std::move(*vectors);
  // Checked here for the whole file, so that a short count writes nothing.
  if (r.embeddings.size() != r.ids.size()) {
    return base::Err(base::Wrapf(
        base::Errorf("embeddings ({}) must match the number of ids ({})", r.embeddings.size(), r.ids.size()),
        "failed to add chunks"));
  }
  // Records are added in slices of the server's batch size, and Added holds the end of the last
  // slice stored. With 2500 new records and a batch of 1000 it goes 1000, 2000, 2500, and an error
  // in a later slice reports how many came before it.
  for (std::size_t start = 0; start < r.ids.size(); start += batch) {
    std::size_t end = std::min(start + batch, r.ids.size());
    chat::ChromaRecords part;
    part.ids = Slice(r.ids, start, end);
    part.documents = Slice(r.documents, start, end);
    part.metadatas.assign(r.metadatas.begin() + static_cast<std::ptrdiff_t>(start),
                          r.metadatas.begin() + static_cast<std::ptrdiff_t>(end));
    part.embeddings.assign(r.embeddings.begin() + static_cast<std::ptrdiff_t>(start),
                           r.embeddings.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto s = client_->Add(ctx, *collection_, part); !s) {
      // The request may have reached the server and only its answer been
      // lost: the records it stored are not a failure.
      auto stored = Stored(ctx, part.ids, chunks.front().Source);
      // A slice counts as stored only when every identifier comes back with the first chunk's
      // source file. Otherwise the error names the slice and the records before it, e.g. "failed
      // to add chunks 1000-2000 (the 1000 before them are stored)".
      if (!stored || !*stored) {
        // When the collection cannot be asked either, the records may be
        // there all the same: say so rather than that they are not.
        base::Error e = start == 0 ? base::Wrapf(s.error(), "failed to add chunks")
                                   : base::Wrapf(s.error(), "failed to add chunks {}-{} (the {} before them are stored)",
                                                 start, end, start);
        if (!stored) {
          // The add's error stays the cause, with the lookup's failure added to the message.
          e = base::Error::WithCause(
              fmt::format("{} (they may be stored all the same: asking the collection failed too: {})", e.message(),
                          stored.error().message()),
              s.error());
        }
        return base::Err(e);
      }
      // Records that are in fact stored despite a lost answer are logged as a warning, and the
      // loop goes on to the next slice.
      log_.Warn("Adding chunks failed, but the records are stored",
                {obs::ErrorField(s.error()), obs::Int("batch_start", static_cast<std::int64_t>(start)),
                 obs::Int("batch_end", static_cast<std::int64_t>(end))});
    }
    result.Added = end;
    log_.Debug("Added batch to ChromaDB",
               {obs::Int("batch_start", static_cast<std::int64_t>(start)),
                obs::Int("batch_end", static_cast<std::int64_t>(end)),
                obs::Int("total", static_cast<std::int64_t>(r.ids.size()))});
  }
  log_.Info("Added chunks to ChromaDB",
            {obs::Int("chunks", static_cast<std::int64_t>(r.ids.size())), obs::String("source", chunks.front().Source)});
  return result;
}

// Returns false if any identifier is missing or any returned record's source is absent, not a
// string, or different. It returns an error only when the lookup itself fails.
base::Result<bool> ChromaClient::Stored(const base::Context& ctx, const std::vector<std::string>& ids,
                                        const std::string& source) {
  auto found = client_->Get(ctx, *collection_, ids, {"metadatas"});
  if (!found) return base::Err(found.error());
  if (found->ids.size() != ids.size()) return false;
  for (const nlohmann::json& m : found->metadatas) {
    auto it = m.is_object() ? m.find("source") : m.end();
    if (it == m.end() || !it->is_string() || it->get_ref<const std::string&>() != source) return false;
  }
  return true;
}

// Drops the collection handle, the kept batch size and the API client; afterwards EnsureCollection
// refuses, as client_ is null.
void ChromaClient::Close() {
  collection_.reset();
  batch_size_.reset();
  client_.reset();
}

}  // namespace orvane::ingest

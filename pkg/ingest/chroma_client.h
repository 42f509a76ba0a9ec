// The knowledge-base writer: embeds the chunks of a document and adds one
// record per chunk to the Chroma collection that retrieval reads.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/chat/chroma_api.h"
#include "pkg/chat/embeddings.h"
#include "pkg/observability/logger.h"

namespace orvane::ingest {

using EmbeddingBackend = std::string;

struct ChromaConfig {
  std::string URL = "http://localhost:8000";
  std::string Collection = "insurance_onboarding_kb";
  std::string EmbeddingModel = "all-minilm";
  std::string OllamaURL = "http://localhost:11434";
  std::string NVEmbedURL = "http://localhost:8001";
  ingest::EmbeddingBackend EmbeddingBackend = "nvembed";  // any other value selects Ollama
};

ChromaConfig DefaultChromaConfig();

struct Chunk {
  std::string Content;
  std::string Source;  // the file's base name
  int PageNumber = 1;
  int ChunkIndex = 0;
};

// Every character other than A-Z a-z 0-9 _ - becomes "_".
std::string sanitizeID(std::string_view source);
// Drops NUL, control characters other than tab, line feed and carriage
// return, and U+FFFD (invalid bytes count as U+FFFD); keeps the first 8000
// bytes.
std::string sanitizeText(std::string_view text);

// What AddChunks did with a file's chunks.
struct AddResult {
  std::size_t Added = 0;  // records written now
  std::size_t Kept = 0;   // records that were in the collection already and stay as they were
};

class ChromaClient {
 public:
  ChromaClient(ChromaConfig config, std::shared_ptr<chat::ChromaAPI> client, observability::Logger log);

  base::Status EnsureCollection(const base::Context& ctx);
  // Refuses chunks whose identifiers already hold records of another file
  // (two names that sanitize alike), before anything is embedded or written.
  // Records of this file already there are kept as they are (the server
  // would not replace them); the others are added once every vector is
  // known, in requests no larger than the server takes. A request that fails
  // after its records may have reached the server is checked with a lookup
  // before the file is called failed.
  base::Result<AddResult> AddChunks(const base::Context& ctx, const std::vector<Chunk>& chunks);
  void Close();

  const ChromaConfig& config() const { return config_; }

 private:
  base::Result<std::vector<chat::Vector>> Embed(const base::Context& ctx, const std::vector<std::string>& docs);
  std::size_t BatchSize(const base::Context& ctx);
  // Which of ids the collection holds already for these chunks' file; an
  // error when one of them holds another file's chunk.
  base::Result<std::set<std::string>> ExistingIDs(const base::Context& ctx, const std::vector<std::string>& ids,
                                                  const std::vector<Chunk>& chunks, std::size_t batch);

  // Whether the collection holds every one of ids for this source file; an
  // error when the collection cannot be asked.
  base::Result<bool> Stored(const base::Context& ctx, const std::vector<std::string>& ids, const std::string& source);

  ChromaConfig config_;
  std::shared_ptr<chat::ChromaAPI> client_;
  std::optional<chat::ChromaCollection> collection_;
  std::optional<std::size_t> batch_size_;  // asked of the server once
  std::shared_ptr<const platform::http::Client> http_;
  observability::Logger log_;
};

// None means DefaultChromaConfig. Contacts no server.
base::Result<std::unique_ptr<ChromaClient>> NewChromaClient(std::optional<ChromaConfig> config = std::nullopt,
                                                            observability::Logger log = observability::EventLogger());

}  // namespace orvane::ingest

// Document ingestion: PDF, Markdown and text files cut into overlapping
// windows of words and handed, one file at a time, to the knowledge-base
// writer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/ingest/chroma_client.h"
#include "pkg/observability/logger.h"

namespace orvane::ingest {

struct PDFConfig {
  int ChunkSize = 300;    // words per chunk
  int ChunkOverlap = 100; // words shared by consecutive chunks
};

PDFConfig DefaultPDFConfig();

struct PipelineConfig {
  std::optional<PDFConfig> PDF;
  std::optional<ChromaConfig> Chroma;
};

PipelineConfig DefaultPipelineConfig();

struct Stats {
  int FilesProcessed = 0;
  int FilesFailed = 0;
  int TotalChunks = 0;                // records added
  std::vector<std::string> Errors;    // "%s: %v" with the file's path and its error
  // Files whose every record was in the collection already: nothing of them
  // was added or replaced.
  int FilesKept = 0;
  std::vector<std::string> Kept;      // "%s: %s" with the path and how many records were kept
  // Entries of a folder that are not regular files (a named pipe, a socket,
  // a device) and were not read: "%s: %s" with the path and what it is.
  std::vector<std::string> Skipped;
};

struct pageText {
  int PageNumber = 0;
  std::string Text;
};

// A chunk size below 1 or a negative overlap cannot make windows.
base::Status ValidatePDFConfig(const PDFConfig& c);

// What a file of this mode is, for a document that is not a regular file:
// "not a regular file (a named pipe)".
std::string NotRegularReason(unsigned mode);

// Runs of white space become one blank; none at either end.
std::string cleanText(std::string_view text);
// By the lower-cased name: ".pdf", ".md", ".markdown", ".txt".
bool isSupportedFile(std::string_view name);

class PDFExtractor {
 public:
  explicit PDFExtractor(PDFConfig config) : config_(config) {}
  // Only a regular file is read; the context is looked at between pages.
  base::Result<std::vector<Chunk>> ExtractChunks(const std::string& path,
                                                 const base::Context& ctx = base::Context::Background()) const;
  // The windows of the joined page texts, each attributed to the page of its first word.
  base::Result<std::vector<Chunk>> ChunkPages(const std::vector<pageText>& pages, const std::string& source) const;

 private:
  PDFConfig config_;
};

class MarkdownExtractor {
 public:
  explicit MarkdownExtractor(PDFConfig config) : config_(config) {}
  // Only a regular file is read; the context is looked at between reads.
  base::Result<std::vector<Chunk>> ExtractChunks(const std::string& path,
                                                 const base::Context& ctx = base::Context::Background()) const;
  base::Result<std::vector<Chunk>> ChunkText(std::string_view text, const std::string& source) const;

 private:
  PDFConfig config_;
};

class Pipeline {
 public:
  Pipeline(PipelineConfig config, std::unique_ptr<ChromaClient> chroma, observability::Logger log);

  // The statistics come back also with an error.
  std::pair<Stats, base::Status> IngestFile(const base::Context& ctx, const std::string& path);
  std::pair<Stats, base::Status> IngestDirectory(const base::Context& ctx, const std::string& dir);
  void Close();

  ChromaClient& chroma() { return *chroma_; }

 private:
  PipelineConfig config_;
  PDFExtractor pdf_;
  MarkdownExtractor markdown_;
  std::unique_ptr<ChromaClient> chroma_;
  observability::Logger log_;
};

// None means DefaultPipelineConfig. A chunk size below 1 or a negative
// overlap is refused. Contacts no server.
base::Result<std::unique_ptr<Pipeline>> NewPipeline(std::optional<PipelineConfig> config = std::nullopt,
                                                    observability::Logger log = observability::EventLogger());

}  // namespace orvane::ingest

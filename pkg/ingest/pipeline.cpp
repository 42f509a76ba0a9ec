/*
 * Runs document ingestion. NewPipeline checks the window settings and builds the Chroma writer
 * without contacting a server. IngestDirectory makes sure the collection exists, lists the
 * folder's supported regular files and passes them in name order to IngestFile. IngestFile picks
 * the PDF or the text extractor by extension and hands the chunks to AddChunks. Every call returns
 * Stats together with its status. A folder run adds up each file's Stats, and only a folder error,
 * an empty folder or a cancellation fails the run itself.
 */
#include "pkg/ingest/pipeline.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orvane::ingest {

namespace obs = observability;
namespace fs = std::filesystem;

PDFConfig DefaultPDFConfig() { return PDFConfig{}; }

PipelineConfig DefaultPipelineConfig() { return PipelineConfig{DefaultPDFConfig(), DefaultChromaConfig()}; }

// The extractors read config_, which is declared before them and so already holds the moved
// settings; both share one window configuration.
Pipeline::Pipeline(PipelineConfig config, std::unique_ptr<ChromaClient> chroma, obs::Logger log)
    : config_(std::move(config)),
      pdf_(config_.PDF.value_or(DefaultPDFConfig())),
      markdown_(config_.PDF.value_or(DefaultPDFConfig())),
      chroma_(std::move(chroma)),
      log_(std::move(log)) {}

base::Result<std::unique_ptr<Pipeline>> NewPipeline(std::optional<PipelineConfig> config, obs::Logger log) {
  PipelineConfig c = config ? std::move(*config) : DefaultPipelineConfig();
  // Only settings that were given are checked, since the defaults are valid; the error goes back
  // unwrapped.
  if (c.PDF) {
    if (auto s = ValidatePDFConfig(*c.PDF); !s) return base::Err(s.error());
  }
  // An absent Chroma config is passed on as it is and means the writer's defaults.
  auto chroma = NewChromaClient(c.Chroma, log);
  if (!chroma) return base::Err(base::Wrapf(chroma.error(), "failed to create ChromaDB client"));
  return std::make_unique<Pipeline>(std::move(c), std::move(*chroma), std::move(log));
}

std::pair<Stats, base::Status> Pipeline::IngestFile(const base::Context& ctx, const std::string& path) {
  Stats stats;
  // Stats stay all zero here: an unsupported name is not counted as a failed file.
  if (!isSupportedFile(path)) return {stats, base::Err(base::Errorf("unsupported file type: {}", path))};
  log_.Info("Processing document", {obs::String("file", path)});

  // A failed file always reports FilesFailed 1 and one "path: message" entry along with the error.
  auto fail = [&](const base::Error& e) -> std::pair<Stats, base::Status> {
    stats.FilesFailed = 1;
    stats.Errors.push_back(fmt::format("{}: {}", path, e.message()));
    return {stats, base::Err(e)};
  };
  std::string lower = path;
  // isSupportedFile has already passed, so a name without a lower-cased ".pdf" ending is Markdown
  // or text, e.g. "b_guide.PDF" goes to poppler.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto chunks = lower.ends_with(".pdf") ? pdf_.ExtractChunks(path, ctx) : markdown_.ExtractChunks(path, ctx);
  if (!chunks) return fail(chunks.error());
  log_.Info("Extracted chunks", {obs::String("file", path), obs::Int("chunks", static_cast<std::int64_t>(chunks->size()))});
  auto added = chroma_->AddChunks(ctx, *chunks);
  if (!added) return fail(added.error());
  // An empty text file arrives with no chunks; with Added and Kept both 0 it falls through and
  // counts as processed with 0 chunks.
  if (added->Kept > 0) {
    // The collection keeps what it has: a revised document under the same
    // name does not replace the records of the earlier one.
    stats.Kept.push_back(fmt::format("{}: {} of its {} records were in the collection already and were kept as they were",
                                     path, added->Kept, chunks->size()));
    // Only a file with nothing new counts as kept; a file with some new records counts as
    // processed, and its Kept line still names the old ones.
    if (added->Added == 0) {
      stats.FilesKept = 1;
      return {stats, {}};
    }
  }
  stats.FilesProcessed = 1;
  stats.TotalChunks = static_cast<int>(added->Added);
  return {stats, {}};
}

std::pair<Stats, base::Status> Pipeline::IngestDirectory(const base::Context& ctx, const std::string& dir) {
  Stats stats;
  // The collection is checked before the folder is listed, so an unreachable server fails the run
  // before any file is read.
  if (auto s = chroma_->EnsureCollection(ctx); !s)
    return {stats, base::Err(base::Wrapf(s.error(), "failed to ensure collection"))};

  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec), end;
  std::vector<std::pair<std::string, std::string>> skipped;  // name, what it is
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Through links, as the file will be opened.
    const fs::file_status st = it->status(type_ec);
    // A folder with a supported name, like "f_sub.md", is skipped silently.
    if (fs::is_directory(st)) continue;
    std::string name = it->path().filename().string();
    if (!isSupportedFile(name)) continue;
    // A named pipe, a socket or a device is no document, whatever its name;
    // one that cannot be looked up (a dangling link) is tried and fails.
    if (!type_ec && fs::exists(st) && !fs::is_regular_file(st)) {
      struct stat lst {};
      // The raw mode feeds the reason text; if stat fails, mode 0 gives "special file".
      unsigned mode = ::stat(it->path().c_str(), &lst) == 0 ? lst.st_mode : 0;
      skipped.emplace_back(std::move(name), NotRegularReason(mode));
      continue;
    }
    names.push_back(std::move(name));
  }
  if (ec) return {stats, base::Err(base::Wrapf(base::Errorf("open {}: {}", dir, ec.message()), "failed to read directory"))};
  // Names are sorted bytewise, so processing and log order do not depend on the listing and
  // capitals come first.
  std::sort(names.begin(), names.end());
  std::sort(skipped.begin(), skipped.end());
  for (const auto& [name, what] : skipped) {
    std::string path = (fs::path(dir) / name).string();
    log_.Warn("Skipping a document that is not a regular file", {obs::String("file", path), obs::String("reason", what)});
    stats.Skipped.push_back(fmt::format("{}: {}", path, what));
  }
  // Skipped entries are still reported when no document is left, yet the run fails.
  if (names.empty()) return {stats, base::Err(base::Errorf("no supported documents found in {}", dir))};
  log_.Info("Found documents to ingest",
            {obs::String("directory", dir), obs::Int("files", static_cast<std::int64_t>(names.size()))});

  for (const auto& name : names) {
    // Checked before each file, so no file starts after a cancellation.
    if (auto e = ctx.Err()) return {stats, base::Err(*e)};
    std::string path = (fs::path(dir) / name).string();
    auto [file, err] = IngestFile(ctx, path);
    // A false status means failure; the run keeps only the file's error lines and counts one more
    // failed file.
    if (!err) {
      log_.Error("Failed to process document", {obs::ErrorField(err.error()), obs::String("file", path)});
      stats.FilesFailed += 1;
      stats.Errors.insert(stats.Errors.end(), file.Errors.begin(), file.Errors.end());
    } else {
      stats.FilesProcessed += file.FilesProcessed;
      stats.TotalChunks += file.TotalChunks;
      stats.FilesKept += file.FilesKept;
      stats.Kept.insert(stats.Kept.end(), file.Kept.begin(), file.Kept.end());
    }
  }
  // A cancellation that cut the last file is the run's outcome too, not one
  // more failed file.
  if (auto e = ctx.Err()) return {stats, base::Err(*e)};
  return {stats, {}};
}

void Pipeline::Close() {
  if (chroma_) chroma_->Close();
}

}  // namespace orvane::ingest

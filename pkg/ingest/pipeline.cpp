#include "pkg/ingest/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orvane::ingest {

namespace obs = observability;
namespace fs = std::filesystem;

PDFConfig DefaultPDFConfig() { return PDFConfig{}; }

PipelineConfig DefaultPipelineConfig() { return PipelineConfig{DefaultPDFConfig(), DefaultChromaConfig()}; }

Pipeline::Pipeline(PipelineConfig config, std::unique_ptr<ChromaClient> chroma, obs::Logger log)
    : config_(std::move(config)),
      pdf_(config_.PDF.value_or(DefaultPDFConfig())),
      markdown_(config_.PDF.value_or(DefaultPDFConfig())),
      chroma_(std::move(chroma)),
      log_(std::move(log)) {}

base::Result<std::unique_ptr<Pipeline>> NewPipeline(std::optional<PipelineConfig> config, obs::Logger log) {
  PipelineConfig c = config ? std::move(*config) : DefaultPipelineConfig();
  if (c.PDF) {
    if (auto s = ValidatePDFConfig(*c.PDF); !s) return base::Err(s.error());
  }
  auto chroma = NewChromaClient(c.Chroma, log);
  if (!chroma) return base::Err(base::Wrapf(chroma.error(), "failed to create ChromaDB client"));
  return std::make_unique<Pipeline>(std::move(c), std::move(*chroma), std::move(log));
}

std::pair<Stats, base::Status> Pipeline::IngestFile(const base::Context& ctx, const std::string& path) {
  Stats stats;
  if (!isSupportedFile(path)) return {stats, base::Err(base::Errorf("unsupported file type: {}", path))};
  log_.Info("Processing document", {obs::String("file", path)});

  auto fail = [&](const base::Error& e) -> std::pair<Stats, base::Status> {
    stats.FilesFailed = 1;
    stats.Errors.push_back(fmt::format("{}: {}", path, e.message()));
    return {stats, base::Err(e)};
  };
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto chunks = lower.ends_with(".pdf") ? pdf_.ExtractChunks(path) : markdown_.ExtractChunks(path);
  if (!chunks) return fail(chunks.error());
  log_.Info("Extracted chunks", {obs::String("file", path), obs::Int("chunks", static_cast<std::int64_t>(chunks->size()))});
  if (auto s = chroma_->AddChunks(ctx, *chunks); !s) return fail(s.error());
  stats.FilesProcessed = 1;
  stats.TotalChunks = static_cast<int>(chunks->size());
  return {stats, {}};
}

std::pair<Stats, base::Status> Pipeline::IngestDirectory(const base::Context& ctx, const std::string& dir) {
  Stats stats;
  if (auto s = chroma_->EnsureCollection(ctx); !s)
    return {stats, base::Err(base::Wrapf(s.error(), "failed to ensure collection"))};

  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (isSupportedFile(name)) names.push_back(std::move(name));
  }
  if (ec) return {stats, base::Err(base::Wrapf(base::Errorf("open {}: {}", dir, ec.message()), "failed to read directory"))};
  std::sort(names.begin(), names.end());
  if (names.empty()) return {stats, base::Err(base::Errorf("no supported documents found in {}", dir))};
  log_.Info("Found documents to ingest",
            {obs::String("directory", dir), obs::Int("files", static_cast<std::int64_t>(names.size()))});

  for (const auto& name : names) {
    if (auto e = ctx.Err()) return {stats, base::Err(*e)};
    std::string path = (fs::path(dir) / name).string();
    auto [file, err] = IngestFile(ctx, path);
    if (!err) {
      log_.Error("Failed to process document", {obs::ErrorField(err.error()), obs::String("file", path)});
      stats.FilesFailed += 1;
      stats.Errors.insert(stats.Errors.end(), file.Errors.begin(), file.Errors.end());
    } else {
      stats.FilesProcessed += file.FilesProcessed;
      stats.TotalChunks += file.TotalChunks;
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

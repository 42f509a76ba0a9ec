/*
 * Defines the `ingest` command, which sends one PDF file or a folder of them through the ingest
 * pipeline into a ChromaDB collection. runIngest reads the flags into a PipelineConfig and watches
 * for interrupt and terminate on a helper thread that cancels a shared context. It then creates
 * the pipeline, checks the folder and runs the ingest with that context. Once the ingest has run,
 * the summary is always printed; the status then reflects a pipeline error, an interrupt or any
 * failed file.
 */
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cmd/orvane-sync/commands.h"
#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/ingest/pipeline.h"
#include "pkg/platform/signals/signals.h"

namespace orvane::cli {

Command ingestCmd() {
  Command c;
  c.use = "ingest";
  c.short_text = "Ingest PDFs into ChromaDB for RAG";
  c.long_text =
      "Parse PDF documents and store them in a ChromaDB collection, from which the\n"
      "assistant retrieves passages for retrieval-augmented generation (RAG).\n"
      "\n"
      "Embedding backends:\n"
      "  nvembed  an NV-Embed-v2 server (default): higher quality; needs that server running\n"
      "  ollama   a local Ollama model: faster, lower quality\n"
      "\n"
      "Examples:\n"
      "  orvane-sync ingest -d ./intel\n"
      "  orvane-sync ingest -d ./intel --embedding-backend ollama";
  // chunk-size and overlap are narrowed to int by the words helper below.
  c.flags = {StringFlag("dir", 'd', "", "Directory containing PDF files to ingest"),
             StringFlag("file", 'f', "", "Single PDF file to ingest"),
             StringFlag("collection", 0, "insurance_onboarding_kb", "ChromaDB collection name"),
             StringFlag("chroma-url", 0, "http://localhost:8000", "ChromaDB server URL"),
             StringFlag("ollama-url", 0, "http://localhost:11434", "Ollama server URL"),
             StringFlag("nvembed-url", 0, "http://localhost:8001", "NV-Embed-v2 server URL"),
             StringFlag("embedding-backend", 0, "nvembed", "Embedding backend to use: ollama or nvembed"),
             StringFlag("embedding-model", 0, "all-minilm", "Ollama embedding model to use (only for ollama backend)"),
             IntFlag("chunk-size", 0, 300, "Target tokens per chunk"),
             IntFlag("overlap", 0, 100, "Overlap tokens between chunks")};
  c.run = runIngest;
  return c;
}

namespace {

// Flushed at once so each line shows while the pipeline is still working.
void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The whole summary is built into one string and written by a single Print. The kept count appears
// when it is positive or the Kept list has entries; lists with no entries are left out, and each
// entry passes through Printable.
void PrintSummary(const ingest::Stats& stats) {
  std::string out = "\n=== Ingestion Summary ===\n";
  out += fmt::format("Files processed: {}\n", stats.FilesProcessed);
  out += fmt::format("Files failed:    {}\n", stats.FilesFailed);
  out += fmt::format("Total chunks:    {}\n", stats.TotalChunks);
  if (stats.FilesKept > 0 || !stats.Kept.empty()) out += fmt::format("Files kept:      {}\n", stats.FilesKept);
  auto list = [&](const char* title, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    out += fmt::format("\n{}:\n", title);
    for (const auto& e : lines) out += fmt::format("  - {}\n", base::Printable(e));
  };
  list("Errors", stats.Errors);
  list("Kept (already in the collection, not replaced)", stats.Kept);
  list("Skipped", stats.Skipped);
  Print(out);
}

}  // namespace

base::Status runIngest(const Invocation& inv) {
  const std::string& dir = inv.String("dir");
  const std::string& file = inv.String("file");
  // When both are given, --file wins: the folder is neither checked nor read.
  if (dir.empty() && file.empty()) return base::Err("either --dir or --file must be specified");
  // Any backend name other than "nvembed" selects Ollama, so --embedding-backend foo runs against
  // the Ollama URL and model.
  const bool nvembed = inv.String("embedding-backend") == "nvembed";

  // The first interrupt or terminate cancels the run; the summary still follows.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopeExit cancel_on_exit(cancel);
  namespace sig = platform::signals;
  base::Channel<sig::Signal> signals(1);
  auto subscription = sig::Notify(signals, {sig::Signal::Interrupt, sig::Signal::Terminate});
  if (!subscription) return base::Err(base::Wrapf(subscription.error(), "failed to watch for interrupts"));
  // The watcher holds its own copies of the context and cancel function, and the channel by
  // reference; the stop_watcher guard keeps that channel alive until the thread is joined.
  std::jthread watcher([&signals, ctx = ctx, cancel = cancel] {
    auto got = signals.Recv(ctx);
    if (!got || !*got) return;  // the command ended first
    Print("\nInterrupted, shutting down...\n");
    cancel();
  });
  // The watcher ends when the context does, before the subscription goes.
  base::ScopeExit stop_watcher([&] {
    cancel();
    if (watcher.joinable()) watcher.join();
  });

  ingest::PipelineConfig config;
  // Word counts beyond an int mean "more than any document has".
  auto words = [&](const char* flag) {
    // For example, 5000000000 becomes 2147483647 and -5000000000 becomes INT_MIN; values inside
    // the int range, negative ones included, pass unchanged.
    return static_cast<int>(std::clamp<std::int64_t>(inv.Int(flag), INT_MIN, INT_MAX));
  };
  config.PDF = ingest::PDFConfig{words("chunk-size"), words("overlap")};
  ingest::ChromaConfig chroma;
  chroma.URL = inv.String("chroma-url");
  chroma.Collection = inv.String("collection");
  chroma.EmbeddingModel = inv.String("embedding-model");
  chroma.OllamaURL = inv.String("ollama-url");
  chroma.NVEmbedURL = inv.String("nvembed-url");
  chroma.EmbeddingBackend = nvembed ? "nvembed" : "ollama";
  config.Chroma = chroma;

  auto pipeline = ingest::NewPipeline(config);
  if (!pipeline) return base::Err(base::Wrapf(pipeline.error(), "failed to create pipeline"));
  // From here on Close runs on every return, the folder error included.
  base::ScopeExit close([&] { (*pipeline)->Close(); });
  // A folder that is not there is the first thing to say, before any server
  // is asked anything.
  if (file.empty()) {
    std::error_code ec;
    // With an error code, is_directory does not throw. The message is the error code's text when
    // one is set; otherwise exists tells a path that is not a folder ("not a folder") from a
    // missing one ("no such folder").
    if (!std::filesystem::is_directory(dir, ec))
      return base::Err(base::Errorf("failed to read directory: {}: {}", dir,
                                    ec ? ec.message() : std::string(std::filesystem::exists(dir) ? "not a folder"
                                                                                                 : "no such folder")));
  }

  if (nvembed) {
    Print(fmt::format("Using embedding backend: NV-Embed-v2 ({})\n", base::Printable(chroma.NVEmbedURL)));
  } else {
    Print(fmt::format("Using embedding backend: Ollama ({}, model: {})\n", base::Printable(chroma.OllamaURL),
                      base::Printable(chroma.EmbeddingModel)));
  }

  std::pair<ingest::Stats, base::Status> result;
  if (!file.empty()) {
    Print(fmt::format("Ingesting file: {}\n", base::Printable(file)));
    result = (*pipeline)->IngestFile(ctx, file);
  } else {
    Print(fmt::format("Ingesting directory: {}\n", base::Printable(dir)));
    result = (*pipeline)->IngestDirectory(ctx, dir);
  }
  // Printed before any error is returned, so the counts of a run that failed or was cut short
  // still show.
  PrintSummary(result.first);
  if (!result.second) return base::Err(base::Wrapf(result.second.error(), "ingestion failed"));
  // Interrupted after the work was done: still not a run that went through.
  if (auto e = ctx.Err()) return base::Err(base::Wrapf(*e, "ingestion failed"));
  // A folder run in which files failed went on to the end, but is no
  // success: its last line says so and the status is 1. The command was
  // typed right, so no usage follows.
  const ingest::Stats& st = result.first;
  if (st.FilesFailed > 0) {
    // For example, 3 processed, 1 failed and 2 kept give "1 of 6 files failed"; a single tried
    // file is called "file".
    const int tried = st.FilesProcessed + st.FilesFailed + st.FilesKept;
    return base::Err(base::Errorf("ingestion failed: {} of {} {} failed", st.FilesFailed, tried,
                                  tried == 1 ? "file" : "files")
                         .WithDetail(NoUsage{}));
  }
  Print("\nIngestion complete!\n");
  return {};
}

}  // namespace orvane::cli

#include "cmd/orvane-sync/commands.h"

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

base::Status runIngest(const Invocation& /*inv*/) {
  return base::Err("document ingestion is not part of this build yet");
}

}  // namespace orvane::cli

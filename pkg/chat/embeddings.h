// The two embedding exchanges: the embedding service's "/embed" and the
// Ollama server's "/api/embeddings". Retrieval and ingestion both use them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/observability/logger.h"
#include "pkg/platform/http/client.h"

namespace orvane::chat {

using Vector = std::vector<float>;

// A client without a limit of its own: every exchange takes its limit from
// the context it is given.
std::shared_ptr<const platform::http::Client> NewUnlimitedHttpClient();

// POST {base}/embed with {"texts", "normalize": true[, "instruction"]}, under
// `limit` on top of ctx. Failures: "nvembed request failed: %w",
// "nvembed returned status %d: %s", "failed to decode nvembed response: %w".
base::Result<std::vector<Vector>> NVEmbedExchange(const base::Context& ctx, const platform::http::Client& http,
                                                  std::string_view base_url, const std::vector<std::string>& texts,
                                                  const std::string* instruction, std::chrono::milliseconds limit,
                                                  const observability::Logger& log);

// POST {base}/api/embeddings with {"model", "prompt"}, under `limit` on top of
// ctx. Another status than 200 gives "ollama returned status %d", followed by
// ": " and the reply body when `body_in_error`; request and decoding failures
// are returned unchanged.
base::Result<Vector> OllamaEmbeddingExchange(const base::Context& ctx, const platform::http::Client& http,
                                             std::string_view base_url, std::string_view model, std::string_view text,
                                             std::chrono::milliseconds limit, bool body_in_error);

}  // namespace orvane::chat

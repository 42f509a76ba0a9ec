// Uploads a stream as one object: a stream shorter than one part goes up in
// a single request, a longer one as a multipart upload with up to
// `concurrency` parts in flight. Parts are read into buffers of a pool
// shared by every upload (see part_pool.h); each part's sender hashes it
// (the SHA-256 that the signature covers and the MD5 that the store checks),
// so the parts of one object are hashed side by side. Memory stays within
// `concurrency` part buffers per upload and within the pool's budget for all
// of them. A failed or cancelled multipart upload is aborted, so its parts
// do not stay in the bucket; its error says what became of it.
// The completion may take minutes and is not held to the transfers' stall
// limit; one whose answer was lost is recognised by the object it made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/platform/s3/client.h"
#include "pkg/platform/s3/part_pool.h"

namespace orvane::platform::s3 {

inline constexpr std::int64_t kMiB = 1024 * 1024;
inline constexpr std::int64_t kMinPartSize = 5 * kMiB;          // S3's smallest part but the last
inline constexpr std::int64_t kMaxPartSize = 5 * 1024 * kMiB;   // and its largest
inline constexpr int kMaxParts = 10'000;

struct UploaderOptions {
  std::int64_t part_size = 10 * kMiB;
  int concurrency = 5;
  // The abort of a failed upload gets a fresh context with this limit, so
  // that it still runs when the upload's own context was cancelled.
  std::chrono::milliseconds abort_timeout{30'000};
  // The limit when the upload was cancelled (the daemon's shutdown, which
  // waits 30 seconds for its jobs): short, so that the abort's outcome is
  // known and logged well before the shutdown stops waiting. A cancellation
  // that comes while a failed upload's abort runs cuts it to this limit too.
  std::chrono::milliseconds cancelled_abort_timeout{10'000};
};

struct UploadInput {
  std::string bucket;
  std::string key;
  base::Reader* body = nullptr;
  // The expected length, or -1; used to raise the part size so that the
  // object fits in 10,000 parts.
  std::int64_t size_hint = -1;
  std::string storage_class;
};

struct UploadOutput {
  std::int64_t bytes = 0;  // read from the stream
  int parts = 0;           // 0 for a single request
  std::string upload_id;   // multipart uploads only
  std::string etag;
};

// The part size used for an object of `size` bytes (or unknown, -1): the
// configured size, at least S3's minimum, raised (to whole MiB) so that the
// object needs no more than 10,000 parts.
std::int64_t EffectivePartSize(std::int64_t configured, std::int64_t size);

class Uploader {
 public:
  // Part buffers come from `pool`, or from the process's pool when null.
  Uploader(std::shared_ptr<const Client> client, UploaderOptions options,
           std::shared_ptr<PartBufferPool> pool = nullptr);

  // Told the bytes of the object the server has taken so far: after a single
  // request, and after each part it acknowledged (then from the upload's
  // part tasks, one at a time, in rising order). It must be quick.
  using SentFunc = std::function<void(std::int64_t)>;

  // Reads the stream to its end and stores it. Safe to call from many
  // threads at once.
  base::Result<UploadOutput> Upload(const base::Context& ctx, const UploadInput& in,
                                    const SentFunc& on_sent = {}) const;

  const UploaderOptions& options() const { return options_; }

  // For tests: called on an upload's reading thread each time it stops to
  // wait for one of its buffers to come back, all `concurrency` being out.
  // Set before the first upload; it must be quick.
  void SetBufferWaitHook(std::function<void()> hook) { buffer_wait_hook_ = std::move(hook); }

 private:
  base::Result<UploadOutput> UploadMultipart(const base::Context& ctx, const UploadInput& in, base::Reader& body,
                                             std::int64_t part_size, PartBuffer first, std::size_t first_len,
                                             const SentFunc& on_sent) const;
  base::Status Abort(const base::Context& ctx, const UploadInput& in, const std::string& upload_id) const;
  std::shared_ptr<const Client> client_;
  UploaderOptions options_;
  std::shared_ptr<PartBufferPool> pool_;
  std::function<void()> buffer_wait_hook_;
};

}  // namespace orvane::platform::s3

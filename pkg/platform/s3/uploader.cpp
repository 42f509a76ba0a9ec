#include "pkg/platform/s3/uploader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/duration.h"
#include "pkg/platform/s3/sigv4.h"

namespace orvane::platform::s3 {

namespace {

// A part is hashed a piece at a time, both digests over each piece while
// it is still in the cache.
constexpr std::size_t kHashChunk = 256 * 1024;
// Objects known to be smaller than this go up from a buffer of their own
// size; larger ones take a part buffer from the pool.
constexpr std::int64_t kSmallObject = 1 * kMiB;

// Reads until buf is full or the stream ends.
base::Result<std::size_t> ReadPart(base::Reader& r, char* buf, std::size_t cap) {
  std::size_t len = 0;
  while (len < cap) {
    auto n = r.Read(buf + len, cap - len);
    if (!n) return base::Err(n.error());
    if (*n == 0) break;
    len += *n;
  }
  return len;
}

// The digests a part goes up with. Each part's sender hashes its own, so
// that the parts of one large object are hashed on as many cores as there
// are senders, not on the one that reads the stream. Nothing when ctx ends
// first (a part may be gigabytes).
std::optional<BodyDigests> HashPart(const base::Context& ctx, const char* data, std::size_t len) {
  BodyDigestStream digests;
  for (std::size_t off = 0; off < len; off += kHashChunk) {
    if (ctx.Done()) return std::nullopt;
    digests.Update(data + off, std::min(kHashChunk, len - off));
  }
  return digests.Finish();
}

// Up to `limit` bytes, in a buffer that starts at `initial` and grows.
base::Result<std::string> ReadUpTo(base::Reader& r, std::size_t limit, std::size_t initial) {
  std::string out;
  std::size_t len = 0;
  std::optional<base::Error> failure;
  std::size_t cap = std::max<std::size_t>(1, std::min(limit, initial));
  for (;;) {
    bool eof = false;
    // Grown without clearing: every byte kept was just read.
    // The string may offer more room than was asked for (it grows by
    // doubling its capacity): never read past `cap`, which stays within the
    // limit, so that what comes back fits a part buffer.
    out.resize_and_overwrite(cap, [&](char* p, std::size_t n) -> std::size_t {
      const std::size_t want = std::min(n, cap);
      while (len < want) {
        auto got = r.Read(p + len, want - len);
        if (!got) {
          failure = got.error();
          break;
        }
        if (*got == 0) {
          eof = true;
          break;
        }
        len += *got;
      }
      return len;
    });
    if (failure) return base::Err(*failure);
    if (eof || len >= limit) break;
    cap = std::min(limit, cap * 2);
  }
  return out;
}

// Hands out one byte read ahead, then the rest of the stream.
class CarryReader final : public base::Reader {
 public:
  CarryReader(char first, base::Reader& rest) : first_(first), rest_(rest) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    if (!used_) {
      used_ = true;
      buf[0] = first_;
      return 1;
    }
    return rest_.Read(buf, n);
  }

 private:
  char first_;
  bool used_ = false;
  base::Reader& rest_;
};

base::Error ReadError(const base::Error& e) { return base::Wrapf(e, "failed to read the data to upload"); }

}  // namespace

std::int64_t EffectivePartSize(std::int64_t configured, std::int64_t size) {
  std::int64_t ps = std::clamp(configured, kMinPartSize, kMaxPartSize);
  if (size > 0 && (size + ps - 1) / ps > kMaxParts) {
    std::int64_t need = (size + kMaxParts - 1) / kMaxParts;
    ps = std::min(kMaxPartSize, (need + kMiB - 1) / kMiB * kMiB);
  }
  return ps;
}

Uploader::Uploader(std::shared_ptr<const Client> client, UploaderOptions options,
                   std::shared_ptr<PartBufferPool> pool)
    : client_(std::move(client)), options_(options), pool_(pool ? std::move(pool) : PartBufferPool::Shared()) {
  if (options_.concurrency < 1) options_.concurrency = 1;
}

base::Result<UploadOutput> Uploader::Upload(const base::Context& ctx, const UploadInput& in,
                                            const SentFunc& on_sent) const {
  if (in.body == nullptr) return base::Err("nothing to upload: no stream given");
  if (auto e = ctx.Err()) return base::Err(*e);
  const std::int64_t ps = EffectivePartSize(options_.part_size, in.size_hint);
  const auto part_size = static_cast<std::size_t>(ps);
  auto put = [&](std::string_view body, const BodyDigests* digests) -> base::Result<UploadOutput> {
    auto etag = client_->PutObject(ctx, in.bucket, in.key, body, in.storage_class, digests);
    if (!etag) return base::Err(etag.error());
    UploadOutput out;
    out.bytes = static_cast<std::int64_t>(body.size());
    out.etag = *etag;
    if (on_sent) on_sent(out.bytes);
    return out;
  };

  PartBuffer first;
  std::size_t first_len = 0;
  if (in.size_hint >= 0 && in.size_hint < std::min(ps, kSmallObject)) {
    // A small object: a buffer of its own size, not a whole part's.
    auto small = ReadUpTo(*in.body, part_size, static_cast<std::size_t>(in.size_hint) + 1);
    if (!small) return base::Err(ReadError(small.error()));
    if (small->size() < part_size) return put(*small, nullptr);
    // The size was wrong and the stream holds a part or more: go on as for
    // a large object.
    auto b = pool_->Acquire(ctx, part_size);
    if (!b) return base::Err(b.error());
    first = std::move(*b);
    std::memcpy(first.data(), small->data(), small->size());
    first_len = small->size();
  } else {
    auto b = pool_->Acquire(ctx, part_size);
    if (!b) return base::Err(b.error());
    first = std::move(*b);
    auto n = ReadPart(*in.body, first.data(), part_size);
    if (!n) return base::Err(ReadError(n.error()));
    first_len = *n;
  }

  bool single = first_len < part_size;
  char carry = 0;
  if (!single) {
    // A stream of exactly one part still goes up in one request.
    auto n = in.body->Read(&carry, 1);
    if (!n) return base::Err(ReadError(n.error()));
    single = *n == 0;
  }
  if (single) {
    auto digests = HashPart(ctx, first.data(), first_len);
    if (!digests) return base::Err(*ctx.Err());
    return put(std::string_view(first.data(), first_len), &*digests);
  }
  CarryReader rest(carry, *in.body);
  return UploadMultipart(ctx, in, rest, ps, std::move(first), first_len, on_sent);
}

base::Status Uploader::Abort(const base::Context& ctx, const UploadInput& in, const std::string& upload_id) const {
  // The upload's own context may be cancelled: abort on a fresh one.
  const bool was_cancelled = ctx.Done();
  auto [abort_ctx, cancel_abort] = base::WithTimeout(
      base::Context::Background(), was_cancelled ? options_.cancelled_abort_timeout : options_.abort_timeout);
  base::ScopeExit release([&] { cancel_abort(); });
  std::atomic<bool> shortened{false};
  std::jthread shorten;
  if (!was_cancelled) {
    // A cancellation while the abort runs leaves it the short limit, counted
    // from then.
    shorten = std::jthread([&ctx, &shortened, cancel_abort = cancel_abort,
                            limit = options_.cancelled_abort_timeout](std::stop_token abort_ended) {
      std::mutex mu;
      std::condition_variable_any cv;
      bool cancelled = false;
      auto hook = ctx.OnCancel([&] {
        std::lock_guard l(mu);
        cancelled = true;
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      if (!cv.wait(lk, abort_ended, [&] { return cancelled; })) return;
      cv.wait_for(lk, abort_ended, limit, [] { return false; });
      if (abort_ended.stop_requested()) return;
      shortened = true;
      cancel_abort();
    });
  }
  auto st = client_->AbortMultipartUpload(abort_ctx, in.bucket, in.key, upload_id);
  if (shorten.joinable()) {
    shorten.request_stop();
    shorten.join();
  }
  if (!st && abort_ctx.Done()) {
    const auto limit = was_cancelled || shortened ? options_.cancelled_abort_timeout : options_.abort_timeout;
    return base::Err(base::Error::WithCause(
        fmt::format("abort multipart upload {}/{}: no answer within {}", in.bucket, in.key, base::FormatDuration(limit)),
        base::ErrDeadlineExceeded()));
  }
  return st;
}

base::Result<UploadOutput> Uploader::UploadMultipart(const base::Context& ctx, const UploadInput& in,
                                                     base::Reader& body, std::int64_t part_size, PartBuffer first,
                                                     std::size_t first_len, const SentFunc& on_sent) const {
  auto id = client_->CreateMultipartUpload(ctx, in.bucket, in.key, in.storage_class);
  if (!id) return base::Err(id.error());

  struct Part {
    int number;
    PartBuffer buf;
    std::size_t len;
  };
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Part> queue;  // read, waiting for a worker
    int buffers = 1;         // held by this upload (the first part's included)
    bool reading_done = false;
    std::optional<base::Error> failure;
    std::vector<CompletedPart> done;
    std::int64_t acknowledged = 0;  // bytes of the parts in `done`
  } st;
  auto [run, stop] = base::WithCancel(ctx);
  auto fail = [&st, &stop](base::Error e) {
    std::lock_guard lk(st.mu);
    if (!st.failure) st.failure = std::move(e);
    stop();
    st.cv.notify_all();
  };

  std::int64_t total = static_cast<std::int64_t>(first_len);
  st.queue.push_back(Part{1, std::move(first), first_len});
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < options_.concurrency; ++i) {
      workers.emplace_back([&, run = run] {
        for (;;) {
          Part p;
          {
            std::unique_lock lk(st.mu);
            run.Wait(st.cv, lk, [&] { return !st.queue.empty() || st.reading_done || st.failure; });
            if (st.failure || run.Done() || st.queue.empty()) return;
            p = std::move(st.queue.front());
            st.queue.pop_front();
          }
          auto digests = HashPart(run, p.buf.data(), p.len);
          if (!digests) return;  // cancelled, or another part failed
          auto etag = client_->UploadPart(run, in.bucket, in.key, *id, p.number, std::string_view(p.buf.data(), p.len),
                                          &*digests);
          p.buf.Release();  // back to the pool before anyone is woken for it
          if (!etag) {
            fail(etag.error());
            return;
          }
          std::lock_guard lk(st.mu);
          st.done.push_back(CompletedPart{p.number, *etag});
          --st.buffers;
          st.acknowledged += static_cast<std::int64_t>(p.len);
          if (on_sent) on_sent(st.acknowledged);
          st.cv.notify_all();
        }
      });
    }

    // Read the rest of the stream part by part, never holding more than
    // `concurrency` buffers. Only the reading is in order; the senders hash
    // and send their parts side by side.
    for (int number = 2;; ++number) {
      {
        std::unique_lock lk(st.mu);
        bool told = false;  // the test hook hears of each wait once
        run.Wait(st.cv, lk, [&] {
          const bool go = st.failure || st.buffers < options_.concurrency;
          if (!go && !told && buffer_wait_hook_) buffer_wait_hook_();
          told = true;
          return go;
        });
        if (st.failure || run.Done()) break;
        ++st.buffers;
      }
      auto buf = pool_->Acquire(run, static_cast<std::size_t>(part_size));
      if (!buf) {
        fail(buf.error());
        break;
      }
      auto got = ReadPart(body, buf->data(), static_cast<std::size_t>(part_size));
      if (!got) {
        fail(ReadError(got.error()));
        break;
      }
      if (*got == 0) break;
      if (number > kMaxParts) {
        fail(base::Errorf("the data needs more than {} parts of {} bytes", kMaxParts, part_size));
        break;
      }
      total += static_cast<std::int64_t>(*got);
      bool last = *got < static_cast<std::size_t>(part_size);
      {
        std::lock_guard lk(st.mu);
        st.queue.push_back(Part{number, std::move(*buf), *got});
        st.cv.notify_all();
      }
      if (last) break;
    }
    {
      std::lock_guard lk(st.mu);
      st.reading_done = true;
      if (st.failure) st.queue.clear();  // their buffers go back now
      st.cv.notify_all();
    }
  }  // the workers are joined here

  std::optional<base::Error> failure = st.failure;
  if (!failure) {
    if (auto e = ctx.Err()) failure = *e;
  }
  bool completion_sent = false;
  if (!failure) {
    completion_sent = true;
    std::sort(st.done.begin(), st.done.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    auto complete = client_->CompleteMultipartUpload(ctx, in.bucket, in.key, *id, st.done, total);
    if (complete) {
      UploadOutput out;
      out.bytes = total;
      out.parts = static_cast<int>(st.done.size());
      out.upload_id = *id;
      return out;
    }
    failure = complete.error();
  }

  // A cancellation that comes while the abort runs does not make a failed
  // upload a cancelled one.
  const bool cancelled = ctx.Done();
  auto aborted = Abort(ctx, in, *id);
  // Say what became of the upload: the log is all a user has to go on.
  const std::string what = fmt::format("multipart upload {} (upload {})", cancelled ? "cancelled" : "failed", *id);
  if (!aborted) {
    const auto* d = aborted.error().As<ResponseError>();
    if (d != nullptr && d->code == "NoSuchUpload") {
      // Completed, aborted already (by an earlier try whose answer was
      // lost) or expired: nothing of it is left to remove.
      return base::Err(
          base::Error::WithCause(fmt::format("{}: {}; the upload no longer exists", what, failure->message()), *failure));
    }
    // A completion that went out may have been carried out all the same.
    return base::Err(base::Error::WithCause(
        fmt::format("{}: {}; aborting it failed too, so its parts {} in the bucket: {}", what, failure->message(),
                    completion_sent ? "may stay" : "stay", aborted.error().message()),
        *failure));
  }
  if (cancelled)
    return base::Err(base::Error::WithCause(
        fmt::format("{}: {}; it was aborted, so none of its parts stay in the bucket", what, failure->message()),
        *failure));
  return base::Err(base::Wrapf(*failure, "{}", what));
}

}  // namespace orvane::platform::s3

#include "pkg/platform/s3/uploader.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvane::platform::s3 {

namespace {

// Reads until buf is full or the stream ends.
base::Result<std::size_t> ReadFull(base::Reader& r, char* buf, std::size_t cap) {
  std::size_t len = 0;
  while (len < cap) {
    auto n = r.Read(buf + len, cap - len);
    if (!n) return base::Err(n.error());
    if (*n == 0) break;
    len += *n;
  }
  return len;
}

// Up to `limit` bytes, in a buffer that starts at `initial` and grows, so
// that a small object does not cost a whole part's memory.
base::Result<std::string> ReadUpTo(base::Reader& r, std::size_t limit, std::size_t initial) {
  std::string out;
  out.resize(std::max<std::size_t>(1, std::min(limit, initial)));
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (len >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    auto n = r.Read(out.data() + len, out.size() - len);
    if (!n) return base::Err(n.error());
    if (*n == 0) break;
    len += *n;
  }
  out.resize(len);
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

Uploader::Uploader(std::shared_ptr<const Client> client, UploaderOptions options)
    : client_(std::move(client)), options_(options) {
  if (options_.concurrency < 1) options_.concurrency = 1;
}

base::Result<UploadOutput> Uploader::Upload(const base::Context& ctx, const UploadInput& in) const {
  if (in.body == nullptr) return base::Err("nothing to upload: no stream given");
  if (auto e = ctx.Err()) return base::Err(*e);
  const std::int64_t ps = EffectivePartSize(options_.part_size, in.size_hint);
  const std::size_t initial = in.size_hint >= 0 ? static_cast<std::size_t>(std::min(ps, in.size_hint + 1))
                                                : static_cast<std::size_t>(std::min<std::int64_t>(ps, 64 * 1024));
  auto first = ReadUpTo(*in.body, static_cast<std::size_t>(ps), initial);
  if (!first) return base::Err(ReadError(first.error()));

  bool single = first->size() < static_cast<std::size_t>(ps);
  char carry = 0;
  if (!single) {
    // A stream of exactly one part still goes up in one request.
    auto n = in.body->Read(&carry, 1);
    if (!n) return base::Err(ReadError(n.error()));
    single = *n == 0;
  }
  if (single) {
    auto etag = client_->PutObject(ctx, in.bucket, in.key, *first, in.storage_class);
    if (!etag) return base::Err(etag.error());
    UploadOutput out;
    out.bytes = static_cast<std::int64_t>(first->size());
    out.etag = *etag;
    return out;
  }
  CarryReader rest(carry, *in.body);
  return UploadMultipart(ctx, in, rest, ps, std::move(*first));
}

base::Result<UploadOutput> Uploader::UploadMultipart(const base::Context& ctx, const UploadInput& in,
                                                     base::Reader& body, std::int64_t part_size,
                                                     std::string first) const {
  auto id = client_->CreateMultipartUpload(ctx, in.bucket, in.key, in.storage_class);
  if (!id) return base::Err(id.error());

  struct Part {
    int number;
    std::string data;
  };
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Part> queue;         // read, waiting for a worker
    std::vector<std::string> spare; // buffers handed back by workers
    int buffers = 1;                // allocated so far (the first part's included)
    bool reading_done = false;
    std::optional<base::Error> failure;
    std::vector<CompletedPart> done;
  } st;
  auto [run, stop] = base::WithCancel(ctx);
  auto fail = [&st, &stop](base::Error e) {
    std::lock_guard lk(st.mu);
    if (!st.failure) st.failure = std::move(e);
    stop();
    st.cv.notify_all();
  };

  std::int64_t total = static_cast<std::int64_t>(first.size());
  st.queue.push_back(Part{1, std::move(first)});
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
          auto etag = client_->UploadPart(run, in.bucket, in.key, *id, p.number, p.data);
          if (!etag) {
            fail(etag.error());
            return;
          }
          std::lock_guard lk(st.mu);
          st.done.push_back(CompletedPart{p.number, *etag});
          st.spare.push_back(std::move(p.data));
          st.cv.notify_all();
        }
      });
    }

    // Read the rest of the stream part by part, never holding more than
    // `concurrency` buffers.
    for (int number = 2;; ++number) {
      std::string buf;
      {
        std::unique_lock lk(st.mu);
        run.Wait(st.cv, lk, [&] { return st.failure || !st.spare.empty() || st.buffers < options_.concurrency; });
        if (st.failure || run.Done()) break;
        if (!st.spare.empty()) {
          buf = std::move(st.spare.back());
          st.spare.pop_back();
        } else {
          ++st.buffers;
        }
      }
      std::optional<base::Error> read_error;
      buf.resize_and_overwrite(static_cast<std::size_t>(part_size), [&](char* p, std::size_t n) -> std::size_t {
        auto got = ReadFull(body, p, n);
        if (!got) {
          read_error = got.error();
          return 0;
        }
        return *got;
      });
      if (read_error) {
        fail(ReadError(*read_error));
        break;
      }
      if (buf.empty()) break;
      if (number > kMaxParts) {
        fail(base::Errorf("the data needs more than {} parts of {} bytes", kMaxParts, part_size));
        break;
      }
      total += static_cast<std::int64_t>(buf.size());
      bool last = buf.size() < static_cast<std::size_t>(part_size);
      {
        std::lock_guard lk(st.mu);
        st.queue.push_back(Part{number, std::move(buf)});
        st.cv.notify_all();
      }
      if (last) break;
    }
    {
      std::lock_guard lk(st.mu);
      st.reading_done = true;
      st.cv.notify_all();
    }
  }  // the workers are joined here

  std::optional<base::Error> failure = st.failure;
  if (!failure) {
    if (auto e = ctx.Err()) failure = *e;
  }
  if (!failure) {
    std::sort(st.done.begin(), st.done.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    auto complete = client_->CompleteMultipartUpload(ctx, in.bucket, in.key, *id, st.done);
    if (complete) {
      UploadOutput out;
      out.bytes = total;
      out.parts = static_cast<int>(st.done.size());
      out.upload_id = *id;
      return out;
    }
    failure = complete.error();
  }

  // The upload's own context may be cancelled: abort on a fresh one.
  auto [abort_ctx, cancel_abort] = base::WithTimeout(base::Context::Background(), options_.abort_timeout);
  auto aborted = client_->AbortMultipartUpload(abort_ctx, in.bucket, in.key, *id);
  cancel_abort();
  if (!aborted) {
    return base::Err(base::Error::WithCause(
        fmt::format("multipart upload failed (upload {}): {}; aborting it failed too, so its parts stay in the "
                    "bucket: {}",
                    *id, failure->message(), aborted.error().message()),
        *failure));
  }
  return base::Err(base::Wrapf(*failure, "multipart upload failed (upload {})", *id));
}

}  // namespace orvane::platform::s3

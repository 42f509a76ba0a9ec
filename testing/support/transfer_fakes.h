// Scripted in-memory sides of a transfer, for tests of the engine and of what
// runs it. They are the engine's own interfaces, not mocks of a peer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/core/transfer.h"
#include "testing/support/event.h"

namespace orvane::testing {

// Records the order of Close calls across both sides.
struct CloseLog {
  std::mutex mu;
  std::vector<std::string> closed;
  void Add(const std::string& who) {
    std::lock_guard lk(mu);
    closed.push_back(who);
  }
};

// Yields `size` bytes of a repeating pattern without holding them in memory.
class PatternReader final : public base::ReadCloser {
 public:
  explicit PatternReader(std::int64_t size) : left_(size) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = left_ < static_cast<std::int64_t>(n) ? static_cast<std::size_t>(left_) : n;
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (i % 26));
    left_ -= static_cast<std::int64_t>(k);
    return k;
  }
  base::Status Close() override { return {}; }

 private:
  std::int64_t left_;
};

class FakeSource : public core::Source {
 public:
  std::vector<core::FileInfo> items;
  std::optional<base::Error> connect_error;
  std::optional<base::Error> list_error;      // sent after every item, just before the queues close
  std::map<std::string, base::Error> read_errors;
  std::map<std::string, std::int64_t> content_size;  // defaults to the listed size
  bool block_listing = false;                 // lists nothing until cancelled
  Event listing_blocked;                      // set once a blocked listing waits
  bool writes_to_destination = false;
  CloseLog* close_log = nullptr;
  std::atomic<int> reads{0};

  base::Status Close() override {
    if (close_log) close_log->Add("source");
    return {};
  }
  base::Status Connect(const base::Context&) override {
    if (connect_error) return base::Err(*connect_error);
    return {};
  }
  std::string GetType() const override { return "fake"; }
  std::unique_ptr<core::Listing> ListFiles(const base::Context& ctx) override {
    return core::Listing::Start(ctx, [this](core::Listing::Emitter& out) -> base::Status {
      if (block_listing) {
        listing_blocked.Set();
        out.context().SleepFor(std::chrono::hours(1));
        return {};
      }
      for (const auto& f : items) {
        if (!out.Emit(f)) return {};
      }
      if (list_error) return base::Err(*list_error);
      return {};
    });
  }
  base::Result<std::unique_ptr<base::ReadCloser>> ReadFile(const base::Context&, const std::string& path) override {
    ++reads;
    if (auto it = read_errors.find(path); it != read_errors.end()) return base::Err(it->second);
    std::int64_t size = 0;
    if (auto it = content_size.find(path); it != content_size.end()) {
      size = it->second;
    } else {
      for (const auto& f : items) {
        if (f.Path == path) size = f.Size;
      }
    }
    return std::unique_ptr<base::ReadCloser>(std::make_unique<PatternReader>(size));
  }
  bool WritesToDestination() const override { return writes_to_destination; }
};

class FakeDestination : public core::Destination {
 public:
  std::optional<base::Error> connect_error;
  std::map<std::string, base::Error> write_errors;
  std::optional<std::int64_t> report_bytes;  // claims this many bytes per write
  CloseLog* close_log = nullptr;
  // When set, each write waits until Release() (or the context ends, unless
  // the gate ignores it).
  bool gated = false;
  bool gate_ignores_context = false;

  base::Status Close() override {
    if (close_log) close_log->Add("destination");
    return {};
  }
  base::Status Connect(const base::Context&) override {
    if (connect_error) return base::Err(*connect_error);
    return {};
  }
  std::string GetType() const override { return "fake"; }
  base::Result<std::int64_t> WriteFile(const base::Context& ctx, const std::string& path, base::Reader& stream,
                                       std::int64_t) override {
    {
      std::unique_lock lk(mu_);
      ++waiting_;
      cv_.notify_all();
      if (gated && gate_ignores_context) {
        cv_.wait(lk, [&] { return released_; });
      } else if (gated && !ctx.Wait(cv_, lk, [&] { return released_; })) {
        --waiting_;
        return base::Err(*ctx.Err());
      }
      --waiting_;
    }
    std::int64_t n = 0;
    char buf[65536];
    for (;;) {
      auto got = stream.Read(buf, sizeof buf);
      if (!got) return base::Err(got.error());
      if (*got == 0) break;
      n += static_cast<std::int64_t>(*got);
    }
    if (auto it = write_errors.find(path); it != write_errors.end()) return base::Err(it->second);
    std::lock_guard lk(mu_);
    written_[path] += 1;
    bytes_ += n;
    return report_bytes ? *report_bytes : n;
  }

  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until at least n writes are blocked at the gate.
  void WaitForWaiting(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return waiting_ >= n; });
  }
  std::map<std::string, int> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  std::int64_t Bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
  int waiting_ = 0;
  std::map<std::string, int> written_;
  std::int64_t bytes_ = 0;
};

// Hands the executor a destination whose fake outlives the run, so that a
// test can still open its gate after the run has dropped its side.
class SharedDestination final : public core::Destination {
 public:
  explicit SharedDestination(std::shared_ptr<FakeDestination> d) : d_(std::move(d)) {}
  base::Status Close() override { return d_->Close(); }
  base::Status Connect(const base::Context& ctx) override { return d_->Connect(ctx); }
  std::string GetType() const override { return d_->GetType(); }
  base::Result<std::int64_t> WriteFile(const base::Context& ctx, const std::string& path, base::Reader& stream,
                                       std::int64_t size) override {
    return d_->WriteFile(ctx, path, stream, size);
  }

 private:
  std::shared_ptr<FakeDestination> d_;
};

// n items "f0000" ... of the given size.
inline std::vector<core::FileInfo> MakeItems(int n, std::int64_t size) {
  std::vector<core::FileInfo> v;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d", i);
    v.push_back(core::FileInfo{name, size, false, 1700000000});
  }
  return v;
}

}  // namespace orvane::testing

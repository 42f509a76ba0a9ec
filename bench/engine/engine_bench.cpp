// Pushes many small in-memory items through the real engine into a
// destination that discards them, and reports items per second and peak RSS.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/executor/file_executor.h"

using namespace orvane;

namespace {

// Every item is this many bytes, both in the size its listing gives and in the bytes its reader
// yields.
constexpr std::size_t kItemBytes = 64;

// Yields kItemBytes bytes of 'x' and then end of data; a 256-byte read gets 64 bytes first and 0
// after.
class MemoryItem final : public base::ReadCloser {
 public:
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // pos_ never passes kItemBytes, so the subtraction cannot wrap.
    std::size_t k = std::min(n, kItemBytes - pos_);
    std::memset(buf, 'x', k);
    pos_ += k;
    return k;
  }
  base::Status Close() override { return {}; }

 private:
  std::size_t pos_ = 0;
};

// Lists n items named item-0 up to item-(n-1); ReadFile ignores the name and hands each call a
// fresh MemoryItem.
class MemorySource final : public core::Source {
 public:
  explicit MemorySource(int n) : n_(n) {}
  base::Status Close() override { return {}; }
  base::Status Connect(const base::Context&) override { return {}; }
  std::string GetType() const override { return "memory"; }
  std::unique_ptr<core::Listing> ListFiles(const base::Context& ctx) override {
    // The emitter captures a copy of n_.
    return core::Listing::Start(ctx, [n = n_](core::Listing::Emitter& out) -> base::Status {
      for (int i = 0; i < n; ++i) {
        // A false from Emit ends the listing early, still with a success status.
        if (!out.Emit(core::FileInfo{"item-" + std::to_string(i), kItemBytes, false, 0})) break;
      }
      return {};
    });
  }
  base::Result<std::unique_ptr<base::ReadCloser>> ReadFile(const base::Context&, const std::string&) override {
    return std::unique_ptr<base::ReadCloser>(std::make_unique<MemoryItem>());
  }

 private:
  int n_;
};

class DiscardDestination final : public core::Destination {
 public:
  base::Status Close() override { return {}; }
  base::Status Connect(const base::Context&) override { return {}; }
  std::string GetType() const override { return "discard"; }
  // Counts the bytes in 256-byte reads, so a 64-byte item takes two reads (64, then 0) and returns
  // 64.
  base::Result<std::int64_t> WriteFile(const base::Context&, const std::string&, base::Reader& r, std::int64_t) override {
    char buf[256];
    std::int64_t total = 0;
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n) return base::Err(n.error());
      if (*n == 0) return total;
      total += static_cast<std::int64_t>(*n);
    }
  }
};

// Progress lines are part of the engine's work; they go to a file, not the
// terminal, so the terminal's speed is not measured.
class NullSink final : public observability::Sink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  // A missing argument takes the default; a non-numeric one makes atoi give 0.
  int items = argc > 1 ? std::atoi(argv[1]) : 100'000;
  int workers = argc > 2 ? std::atoi(argv[2]) : 16;
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // The affinity mask gives the CPU count in the report, which is the cores allowed under taskset.
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::vector<double> rates;
  for (int r = 0; r < runs; ++r) {
    // A new logger, engine, source, destination and job for each run, so no run carries state into
    // the next.
    auto logger = observability::NewLoggerWithOutputs(observability::LogConfig{},
                                                      {{std::make_shared<NullSink>(), false}});
    executor::FileExecutor engine(logger, workers);
    MemorySource src(items);
    DiscardDestination dst;
    auto job = models::NewMigrationJob("bench", models::MigrationMode::InitialMigration, "s", "d");
    (void)job->Start();
    std::atomic<long> callbacks{0};
    auto start = std::chrono::steady_clock::now();
    auto st = engine.ExecuteFileMigration(base::Context::Background(), job, src, dst, [&] { ++callbacks; });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st) {
      std::fprintf(stderr, "run failed: %s\n", st.error().message().c_str());
      return 1;
    }
    rusage ru{};
    // ru_maxrss is the process's peak in KiB over all runs so far, so each run's figure is at
    // least the one before.
    getrusage(RUSAGE_SELF, &ru);
    auto d = job->Snapshot();
    std::printf("items=%d workers=%d cpus=%d files=%lld seconds=%.3f items_per_second=%.0f peak_rss_mib=%.1f "
                "callbacks=%ld\n",
                items, workers, CPU_COUNT(&cpus), static_cast<long long>(d.FilesTransferred), secs, items / secs,
                static_cast<double>(ru.ru_maxrss) / 1024.0, callbacks.load());
    // A run that moved fewer or more items than listed ends the program with failure.
    if (d.FilesTransferred != items) return 1;
    rates.push_back(items / secs);
  }
  // After sorting, index size/2 is the middle run of three (index 1); with an even count it takes
  // the upper middle.
  std::sort(rates.begin(), rates.end());
  std::printf("median items_per_second=%.0f on %d cpus (goal: 100000 on 2, under taskset -c 0,1)\n",
              rates[rates.size() / 2], CPU_COUNT(&cpus));
  return 0;
}

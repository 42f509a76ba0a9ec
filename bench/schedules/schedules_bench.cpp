// Reloads a configuration of many schedules through the daemon (the load,
// the check of each schedule against the sources and destinations, the
// scheduler's removal of the old entries and its batch of new ones) and
// prints the time per reload for growing counts: the cost per schedule
// should stay flat.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/daemon/daemon.h"
#include "testing/support/service_env.h"

using namespace orvane;

namespace {

class DiscardSink final : public observability::Sink {
 public:
  void Write(std::string_view) override {}
};

// n schedules, each with a source of its own (the check of a schedule looks
// its source up among all of them), one destination; half cron expressions,
// half intervals.
config::ConfigData Document(int n) {
  config::ConfigData doc;
  core::DestinationConfig d;
  d.ID = "dst";
  d.Name = "bucket";
  d.DestType = core::kDestinationS3;
  d.BucketName = "b";
  doc.Destinations.push_back(d);
  for (int i = 0; i < n; ++i) {
    core::DataSourceConfig s;
    s.ID = fmt::format("src-{}", i);
    s.Name = s.ID;
    s.SourceType = core::kDataSourceFileSystem;
    s.Path = "/srv/data";
    doc.Sources.push_back(s);
    core::ScheduleConfig c;
    c.ID = fmt::format("sch-{}", i);
    c.Name = c.ID;
    c.SourceID = s.ID;
    c.DestinationID = d.ID;
    c.CronExpression = i % 2 == 0 ? fmt::format("0 {} * * * *", i % 60) : "@every 1h";
    c.Enabled = true;
    doc.Schedules.push_back(c);
  }
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  orvane::testing::TempDir logs;
  std::printf("schedules  median reload ms  us per schedule\n");
  for (int n : {2'500, 5'000, 10'000, 20'000}) {
    const config::ConfigData doc = Document(n);
    daemon::Seams seams;
    seams.load_config = [&doc]() -> base::Result<config::ConfigData> { return doc; };
    seams.logs_dir = [&logs]() -> base::Result<std::string> { return logs.str(); };
    seams.logger = observability::NewLoggerWithOutputs({}, {{std::make_shared<DiscardSink>(), false}});
    auto d = daemon::New({}, std::move(seams));
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().message().c_str());
      return 1;
    }
    // The first load fills the scheduler; each timed reload replaces all.
    if (auto st = (*d)->ReloadConfig(); !st) return 1;
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      if (auto st = (*d)->ReloadConfig(); !st) return 1;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%9d  %16.1f  %15.2f\n", n, median, median * 1000.0 / n);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %ld MiB\n", ru.ru_maxrss / 1024);
  return 0;
}

// Copies the same directory trees into the local S3 server with our engine
// (directory source, 16 workers, S3 destination), with `aws s3 cp
// --recursive` and with `rclone copy`, side by side, and prints the median
// wall time of each, the ratios and the peak memory of each process.
//
//   s3_copy_bench [runs]            (the test services' env file sourced)
//   s3_copy_bench --engine DIR PREFIX   one run of our engine (used by the above)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pkg/destinations/s3_destination.h"
#include "pkg/executor/file_executor.h"
#include "pkg/sources/filesystem_source.h"

extern char** environ;

using namespace orvane;
namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: source /tmp/orvane-test-services/env\n", name);
    std::exit(2);
  }
  return v;
}

class NullSink final : public observability::Sink {
 public:
  void Write(std::string_view) override {}
};

int RunEngine(const std::string& dir, const std::string& prefix) {
  auto logger = observability::NewLoggerWithOutputs(observability::LogConfig{}, {{std::make_shared<NullSink>(), false}});
  executor::FileExecutor engine(logger, 16);
  sources::FileSystemSource src(dir);
  auto dst = destinations::NewS3Destination(Env("ORVANE_TEST_S3_BUCKET"), prefix, "", "", "");
  auto job = models::NewMigrationJob("bench", models::MigrationMode::InitialMigration, "s", "d");
  (void)job->Start();
  auto st = engine.ExecuteFileMigration(base::Context::Background(), job, src, *dst, {});
  auto d = job->Snapshot();
  if (!st || d.State != models::MigrationState::Completed) {
    std::fprintf(stderr, "run failed: %s\n", d.ErrorMessage.value_or(st ? "" : st.error().message()).c_str());
    return 1;
  }
  return 0;
}

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
  int status = 0;
};

// Runs a command with extra variables set (and some unset), as a whole
// process, and measures its wall time and peak resident memory.
Measured Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
             const std::vector<std::string>& unset) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (set.count(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    env_text.push_back(kv);
  }
  for (const auto& [k, v] : set) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

// Written a piece at a time: a spawned child starts out sharing this
// process's memory, which would count towards its peak.
void WriteRandom(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string piece(std::min<std::size_t>(size, 1u << 20), '\0');
  for (std::size_t done = 0; done < size; done += piece.size()) {
    for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(piece.data() + i, &v, 8);
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - done)));
  }
}

// The i-th file of a tree, spread over 20 folders.
std::string RelPath(int i) { return "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin"; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--engine") return RunEngine(argv[2], argv[3]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string endpoint = Env("ORVANE_TEST_S3_ENDPOINT");
  const std::string access = Env("ORVANE_TEST_S3_ACCESS_KEY");
  const std::string secret = Env("ORVANE_TEST_S3_SECRET_KEY");
  const std::string bucket = Env("ORVANE_TEST_S3_BUCKET");
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string tag = "bench-s3-" + std::to_string(::getpid());

  fs::path root = fs::temp_directory_path() / tag;
  std::mt19937_64 rng(42);
  struct Tree {
    std::string name;
    fs::path dir;
    int files;
    std::size_t size;
  };
  std::vector<Tree> trees = {{"2000 files of 4 KiB", root / "small", 2000, 4096},
                             {"4 files of 64 MiB", root / "large", 4, 64u << 20}};
  for (const auto& t : trees) {
    for (int i = 0; i < t.files; ++i) WriteRandom(t.dir / RelPath(i), t.size, rng);
  }

  // Every tool gets the same credentials and endpoint through its standard settings.
  const std::map<std::string, std::string> aws_env = {{"AWS_ACCESS_KEY_ID", access},
                                                      {"AWS_SECRET_ACCESS_KEY", secret},
                                                      {"AWS_DEFAULT_REGION", "us-east-1"},
                                                      {"AWS_ENDPOINT_URL_S3", endpoint},
                                                      {"AWS_CONFIG_FILE", "/dev/null"},
                                                      {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
  const std::map<std::string, std::string> rclone_env = {{"RCLONE_CONFIG_BENCH_TYPE", "s3"},
                                                         {"RCLONE_CONFIG_BENCH_PROVIDER", "Other"},
                                                         {"RCLONE_CONFIG_BENCH_ACCESS_KEY_ID", access},
                                                         {"RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY", secret},
                                                         {"RCLONE_CONFIG_BENCH_ENDPOINT", endpoint},
                                                         {"RCLONE_CONFIG_BENCH_REGION", "us-east-1"},
                                                         {"RCLONE_CONFIG", "/dev/null"}};
  const std::vector<std::string> unset = {"AWS_CA_BUNDLE", "AWS_PROFILE", "AWS_ENDPOINT_URL"};
  // By the keys we know: the local server fails to list a prefix that holds
  // more than one page of objects, so `aws s3 rm --recursive` cannot be used.
  const std::string batch_file = (root / "delete.json").string();
  auto cleanup = [&](const Tree& t, const std::string& prefix) {
    for (int first = 0; first < t.files; first += 1000) {
      std::string doc = "{\"Quiet\": true, \"Objects\": [";
      for (int i = first; i < std::min(t.files, first + 1000); ++i) {
        if (i > first) doc += ",";
        doc += "{\"Key\": \"" + prefix + "/" + RelPath(i) + "\"}";
      }
      doc += "]}";
      std::ofstream(batch_file) << doc;
      Measured m = Run({"aws", "--endpoint-url", endpoint, "s3api", "delete-objects", "--bucket", bucket, "--delete",
                        "file://" + batch_file},
                       aws_env, unset);
      if (m.status != 0) std::fprintf(stderr, "could not remove the objects under %s\n", prefix.c_str());
    }
  };

  struct Tool {
    std::string name;
    std::function<Measured(const Tree&, const std::string&)> run;
    bool large_only = false;
  };
  std::vector<Tool> tools = {
      {"orvane-sync",
       [&](const Tree& t, const std::string& prefix) {
         return Run({self, "--engine", t.dir.string(), prefix}, aws_env, unset);
       }},
      {"aws s3 cp",
       [&](const Tree& t, const std::string& prefix) {
         return Run({"aws", "s3", "cp", "--quiet", "--recursive", t.dir.string(), "s3://" + bucket + "/" + prefix + "/"},
                    aws_env, unset);
       }},
      {"rclone copy",
       [&](const Tree& t, const std::string& prefix) {
         return Run({"rclone", "copy", t.dir.string(), "bench:" + bucket + "/" + prefix}, rclone_env, unset);
       }},
      // For reference: rclone sends files below 200 MiB in one request; here
      // it uploads in 10 MiB parts, as our engine does.
      {"rclone 10M parts",
       [&](const Tree& t, const std::string& prefix) {
         return Run({"rclone", "copy", "--s3-upload-cutoff", "10M", "--s3-chunk-size", "10M", t.dir.string(),
                     "bench:" + bucket + "/" + prefix},
                    rclone_env, unset);
       },
       true},
  };

  std::printf("%d runs per tool and tree, alternating; wall seconds are medians\n", runs);
  int failures = 0;
  for (const auto& t : trees) {
    std::map<std::string, std::vector<double>> secs, mem;
    for (int r = 0; r < runs; ++r) {
      for (const auto& tool : tools) {
        if (tool.large_only && t.files > 100) continue;
        std::string prefix = tag + "/" + t.dir.filename().string() + "-" + std::to_string(r) + "-" +
                             std::to_string(&tool - tools.data());
        Measured m = tool.run(t, prefix);
        if (m.status != 0) {
          std::fprintf(stderr, "%s failed on %s (status %d)\n", tool.name.c_str(), t.name.c_str(), m.status);
          ++failures;
        }
        secs[tool.name].push_back(m.seconds);
        mem[tool.name].push_back(m.peak_mib);
        cleanup(t, prefix);
      }
    }
    double ours = Median(secs["orvane-sync"]);
    std::printf("\n%s\n", t.name.c_str());
    std::printf("  %-17s %9s %10s %14s\n", "tool", "seconds", "its/ours", "peak RSS MiB");
    for (const auto& tool : tools) {
      if (secs[tool.name].empty()) continue;
      double s = Median(secs[tool.name]);
      std::printf("  %-17s %9.2f %10.2f %14.1f\n", tool.name.c_str(), s, s / ours,
                  *std::max_element(mem[tool.name].begin(), mem[tool.name].end()));
    }
  }
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}

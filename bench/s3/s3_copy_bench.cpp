// Copies the same directory trees into the local S3 server, or into the
// loopback sink (bench/sink) where the server must not be the limit, with
// our engine (directory source, 16 workers, S3 destination), with curl (one
// signed PUT per file, 16 and 64 at once: the raw limit), with `aws s3 cp
// --recursive` and with `rclone copy`, the order of the tools turned by one
// each round, and prints the median wall and CPU time of each, the ratios,
// the peak memory of each process, the load average and the system calls
// per file of ours and of curl. After every run each object is asked for by
// name (a HEAD: there and of the file's size) and one file per run is
// checked byte for byte: fetched and compared from the S3 server, its MD5
// (the sink's ETag) computed from the file for the sink. A run that left
// anything out or wrong counts as failed. The peers are Debian's (/usr/bin),
// and every one is given the endpoint explicitly.
//
//   s3_copy_bench [runs] [TREE ...] [--no-strace] [--sink] [--sink-no-md5]
//                 [--before PATH] [--cores LIST] [--sink-cores LIST] [--tools ID,...]
//     TREE: small, tiny, large, many-large (the default set), 10k, 4g
//     --sink         start the sink (beside this program) and copy into it
//     --sink-no-md5  the sink computes no MD5 (one stream is then not held to
//                    one core's MD5 speed); objects are checked by size only
//     --before PATH  also run the engine of another build: PATH is its
//                    s3_copy_bench, run as PATH --engine DIR PREFIX
//     --cores LIST   every tool runs under taskset -c LIST; --sink-cores the sink
//     --tools        only these: ours, before, curl16, curl64, aws, rclone, rclone10m
//                      (the test services' env file sourced: bench/s3/run.sh)
//   s3_copy_bench --engine DIR PREFIX   one run of our engine (used by the above)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sink/s3_sink.h"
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
    std::fprintf(stderr, "%s is not set: source the test services' env file (bench/s3/run.sh does)\n", name);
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
  double seconds = 0;  // wall
  double cpu = 0;      // user + system, of the process and its children
  double peak_mib = 0;
  int status = 0;
};

std::string TempFile(const std::string& name) { return (fs::temp_directory_path() / name).string(); }

// Where every tool runs (taskset -c), when set.
std::string g_cores;

// Runs a command with extra variables set (and some unset) under
// /usr/bin/time, and reads its wall time, CPU time and peak resident memory
// from there.
Measured Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
             const std::vector<std::string>& unset, const std::string& wrap_with = "",
             const std::string& stdout_file = "/dev/null", const std::string& stderr_file = "") {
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
  static std::atomic<int> seq{0};
  const std::string times = TempFile("bench-s3-time-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%e %U %S %M", "-o", times};
  if (!wrap_with.empty()) full.insert(full.begin(), {"strace", "-c", "-f", "-o", wrap_with});
  if (!g_cores.empty()) full.insert(full.end(), {"/usr/bin/taskset", "-c", g_cores});
  full.insert(full.end(), argv.begin(), argv.end());
  for (auto& s : full) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  Measured m;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // time writes "Command exited with non-zero status N" first on failure.
  std::ifstream in(times);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  double user = 0, sys = 0, kib = 0;
  if (std::sscanf(last.c_str(), "%lf %lf %lf %lf", &m.seconds, &user, &sys, &kib) == 4) {
    m.cpu = user + sys;
    m.peak_mib = kib / 1024.0;
  } else if (m.status == 0) {
    m.status = 1;
  }
  fs::remove(times);
  return m;
}

// The calls counted by `strace -c` (its "total" line).
long StraceCalls(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  long calls = -1;
  while (std::getline(in, line)) {
    if (line.find(" total") == std::string::npos) continue;
    double pct = 0, secs = 0;
    long usecs = 0, n = 0;
    if (std::sscanf(line.c_str(), "%lf %lf %ld %ld", &pct, &secs, &usecs, &n) == 4) calls = n;
  }
  return calls;
}

// The process of the S3 server: the sink's when it runs, else the test
// server's.
long g_server_pid = 0;

long ServerPid() {
  if (g_server_pid > 0) return g_server_pid;
  const char* dir = std::getenv("ORVANE_SERVICES_DIR");
  std::ifstream pid_file(std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp/orvane-test-services") +
                         "/s3rver/pid");
  long pid = 0;
  if (!(pid_file >> pid) || pid <= 0) return -1;
  return pid;
}

// CPU seconds the S3 server has used so far (-1 when it cannot be read):
// the test server works on one CPU, so its share of a run shows how much of
// the wall time is the server's own work.
double ServerCpuSeconds() {
  const long pid = ServerPid();
  if (pid <= 0) return -1;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  if (!(rest >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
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

// The peers: Debian's, whatever else comes first on PATH.
const std::string kAws = "/usr/bin/aws";
const std::string kRclone = "/usr/bin/rclone";
const std::string kCurl = "/usr/bin/curl";

// curl 7.88 draws its progress meter for --parallel transfers even when told
// to be silent: its standard error goes to a file, and only its own error
// lines ("curl: (7) ...") are passed on.
Measured RunCurl(const std::string& config, const std::string& errors, const std::string& stdout_file = "/dev/null",
                 const std::string& trace = "") {
  Measured m = Run({kCurl, "--config", config}, {}, {}, trace, stdout_file, errors);
  std::ifstream in(errors);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("curl: (");
    if (at != std::string::npos) std::fprintf(stderr, "%s\n", line.substr(at).c_str());
  }
  fs::remove(errors);
  return m;
}

// The first line a file holds ("" when none).
std::string FirstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Whether two files hold the same bytes; says where they first differ.
std::string CompareFiles(const fs::path& want, const fs::path& got) {
  std::ifstream a(want, std::ios::binary), b(got, std::ios::binary);
  if (!b) return "nothing fetched";
  std::vector<char> x(1 << 20), y(1 << 20);
  std::uint64_t offset = 0;
  for (;;) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    const auto n = a.gcount(), m = b.gcount();
    const auto same = std::min(n, m);
    for (std::streamsize i = 0; i < same; ++i) {
      if (x[i] != y[i]) return "differs at byte " + std::to_string(offset + static_cast<std::uint64_t>(i));
    }
    if (n != m) return "fetched " + std::to_string(offset + static_cast<std::uint64_t>(m)) + " bytes, the file has more or fewer";
    if (n == 0) return "";
    offset += static_cast<std::uint64_t>(n);
  }
}

// Starts the sink beside this program (on `cores` when given) and waits for
// its port; its pid goes to *pid.
std::string StartSink(const std::string& self, bool md5, const std::string& cores, const fs::path& root, pid_t* pid) {
  const std::string sink = (fs::path(self).parent_path().parent_path() / "sink" / "s3_sink").string();
  const std::string port_file = (root / "sink.port").string();
  fs::create_directories(root);
  fs::remove(port_file);
  std::vector<std::string> argv;
  if (!cores.empty()) argv = {"/usr/bin/taskset", "-c", cores};
  argv.insert(argv.end(), {sink, "--port-file", port_file});
  if (!md5) argv.push_back("--no-md5");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) return "http://127.0.0.1:" + std::to_string(port);
    int status = 0;
    if (waitpid(*pid, &status, WNOHANG) == *pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "the sink (%s) did not start\n", sink.c_str());
  std::exit(2);
}

double Median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--engine") return RunEngine(argv[2], argv[3]);
  int runs = 3;
  std::vector<std::string> only;  // tree names to run; the first four when empty
  bool strace = true, use_sink = false, sink_md5 = true;
  std::string before, sink_cores;
  std::set<std::string> tool_ids;  // all when empty
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--no-strace") {
      strace = false;
    } else if (a == "--sink") {
      use_sink = true;
    } else if (a == "--sink-no-md5") {
      use_sink = true;
      sink_md5 = false;
    } else if (a == "--before") {
      before = fs::absolute(value()).string();
    } else if (a == "--cores") {
      g_cores = value();
    } else if (a == "--sink-cores") {
      sink_cores = value();
    } else if (a == "--tools") {
      std::stringstream list(value());
      for (std::string id; std::getline(list, id, ',');) tool_ids.insert(id);
    } else if (std::all_of(a.begin(), a.end(), [](unsigned char c) { return std::isdigit(c); })) {
      runs = std::max(1, std::atoi(a.c_str()));
    } else {
      only.push_back(a);
    }
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string tag = "bench-s3-" + std::to_string(::getpid());
  fs::path root = fs::temp_directory_path() / tag;
  pid_t sink_pid = 0;
  // The sink checks no signature: any keys do.
  const std::string endpoint =
      use_sink ? StartSink(self, sink_md5, sink_cores, root, &sink_pid) : Env("ORVANE_TEST_S3_ENDPOINT");
  g_server_pid = sink_pid;
  const std::string access = use_sink ? "AKIDSINK" : Env("ORVANE_TEST_S3_ACCESS_KEY");
  const std::string secret = use_sink ? "SECRETSINK" : Env("ORVANE_TEST_S3_SECRET_KEY");
  const std::string bucket = use_sink ? "bench" : Env("ORVANE_TEST_S3_BUCKET");

  std::mt19937_64 rng(42);
  struct Tree {
    std::string id;
    std::string name;
    fs::path dir;
    int files;
    std::size_t size;
  };
  std::vector<Tree> trees = {{"small", "2,000 files of 4 KiB", root / "small", 2000, 4096},
                             {"tiny", "20,000 files of 1 KiB", root / "tiny", 20000, 1024},
                             {"large", "4 files of 64 MiB", root / "large", 4, 64u << 20},
                             {"many-large", "16 files of 64 MiB (memory bound)", root / "many-large", 16, 64u << 20},
                             {"10k", "10,000 files of 1 KiB", root / "10k", 10000, 1024},
                             {"4g", "1 file of 4 GiB", root / "4g", 1, std::size_t{4} << 30}};
  if (only.empty()) only = {"small", "tiny", "large", "many-large"};
  if (!only.empty())
    std::erase_if(trees, [&](const Tree& t) { return std::find(only.begin(), only.end(), t.id) == only.end(); });
  for (const auto& t : trees) {
    for (int i = 0; i < t.files; ++i) WriteRandom(t.dir / RelPath(i), t.size, rng);
  }

  // Every tool gets the same credentials and endpoint through its standard settings.
  const std::map<std::string, std::string> aws_env = {{"ORVANE_TEST_S3_BUCKET", bucket},
                                                      {"AWS_ACCESS_KEY_ID", access},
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
  // rclone refuses plain-http endpoints while AWS_CA_BUNDLE is set.
  const std::vector<std::string> unset = {"AWS_CA_BUNDLE", "AWS_PROFILE", "AWS_ENDPOINT_URL"};
  // By the keys we know: the local server fails to list a prefix that holds
  // more than one page of objects, so `aws s3 rm --recursive` cannot be used.
  // The batches go in parallel: each aws process takes seconds to start.
  auto cleanup = [&](const Tree& t, const std::string& prefix) {
    if (use_sink) return;  // it keeps no bodies, and every run has a prefix of its own
    std::vector<std::jthread> batches;
    for (int first = 0; first < t.files; first += 1000) {
      batches.emplace_back([&, first] {
        std::string doc = "{\"Quiet\": true, \"Objects\": [";
        for (int i = first; i < std::min(t.files, first + 1000); ++i) {
          if (i > first) doc += ",";
          doc += "{\"Key\": \"" + prefix + "/" + RelPath(i) + "\"}";
        }
        doc += "]}";
        const std::string batch_file = (root / ("delete-" + std::to_string(first) + ".json")).string();
        std::ofstream(batch_file) << doc;
        Measured m = Run({kAws, "--endpoint-url", endpoint, "s3api", "delete-objects", "--bucket", bucket,
                          "--delete", "file://" + batch_file},
                         aws_env, unset);
        if (m.status != 0) std::fprintf(stderr, "could not remove the objects under %s\n", prefix.c_str());
      });
    }
  };

  // The raw limit: curl PUTs each file in one request, signed by curl
  // itself, `parallel` at once over reused connections. Its options go
  // through a config file: 20,000 uploads do not fit on a command line.
  const std::string curl_config = (root / "curl.cfg").string();
  auto curl_signing = [&](std::ostream& cfg) {
    cfg << "user = \"" << access << ":" << secret << "\"\n"
        << "aws-sigv4 = \"aws:amz:us-east-1:s3\"\n"
        << "header = \"x-amz-content-sha256: UNSIGNED-PAYLOAD\"\n";
  };
  auto object_url = [&](const std::string& prefix, int i) { return endpoint + "/" + bucket + "/" + prefix + "/" + RelPath(i); };
  auto curl_run = [&](int parallel, const Tree& t, const std::string& prefix, const std::string& trace) {
    {
      std::ofstream cfg(curl_config);
      curl_signing(cfg);
      cfg << "parallel\nparallel-max = " << parallel << "\nsilent\nshow-error\nfail\n";
      for (int i = 0; i < t.files; ++i)
        cfg << "upload-file = \"" << (t.dir / RelPath(i)).string() << "\"\nurl = \"" << object_url(prefix, i) << "\"\n";
    }
    fs::permissions(curl_config, fs::perms::owner_read | fs::perms::owner_write);
    return RunCurl(curl_config, (root / "curl-errors.txt").string(), "/dev/null", trace);
  };

  // What a run left in the bucket: every file's object asked for by name
  // (listing breaks on this server past one page), each of the file's size,
  // and the file number `sample` fetched and compared byte for byte. Returns
  // what is wrong, "" when nothing is.
  const std::string check_config = (root / "check.cfg").string();
  const std::string check_out = (root / "check.txt").string();
  auto verify = [&](const Tree& t, const std::string& prefix, int sample) -> std::string {
    {
      std::ofstream cfg(check_config);
      curl_signing(cfg);
      cfg << "head\nparallel\nparallel-max = 32\nsilent\n"
          << "write-out = \"%{url} %{http_code} %header{content-length} %header{etag} %header{x-sink-part-sizes}\\n\"\n";
      for (int i = 0; i < t.files; ++i) cfg << "url = \"" << object_url(prefix, i) << "\"\noutput = \"/dev/null\"\n";
    }
    fs::permissions(check_config, fs::perms::owner_read | fs::perms::owner_write);
    Measured m = RunCurl(check_config, (root / "curl-errors.txt").string(), check_out);
    if (m.status != 0) return "the check's HEAD requests failed (curl status " + std::to_string(m.status) + ")";
    std::ifstream in(check_out);
    std::set<std::string> good;
    std::map<std::string, std::pair<std::string, std::string>> etags;  // url: ETag, part sizes
    std::string line, wrong;
    int bad = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      int code = 0;
      std::string length, url, etag, sizes;
      fields >> url >> code >> length >> etag >> sizes;
      etags[url] = {etag, sizes};
      if (code == 200 && length == std::to_string(t.size)) {
        good.insert(url);
      } else if (bad++ == 0) {
        wrong = url + ": status " + std::to_string(code) + ", " + (length.empty() ? "no" : length) + " bytes";
      }
    }
    if (static_cast<int>(good.size()) != t.files) {
      return std::to_string(t.files - static_cast<int>(good.size())) + " of " + std::to_string(t.files) +
             " objects missing or of the wrong size (" + (wrong.empty() ? "no answer" : "first: " + wrong) + ")";
    }
    const int i = sample % t.files;
    if (use_sink) {
      // No body to fetch: the sink's ETag is the MD5 of what arrived.
      if (!sink_md5) return "";
      auto [etag, sizes] = etags[object_url(prefix, i)];
      std::vector<std::int64_t> parts;
      std::stringstream list(sizes);
      for (std::string n; std::getline(list, n, ',');) parts.push_back(std::stoll(n));
      static std::map<std::string, std::string> known;  // the 4 GiB file's digest takes seconds
      const std::string cache_key = (t.dir / RelPath(i)).string() + " " + sizes;
      if (!known.count(cache_key)) known[cache_key] = bench::ExpectedETag((t.dir / RelPath(i)).string(), parts);
      if (etag == known[cache_key]) return "";
      return RelPath(i) + ": ETag " + etag + ", the file's bytes give " + known[cache_key];
    }
    const fs::path fetched = root / "sample.bin";
    {
      std::ofstream cfg(check_config);
      curl_signing(cfg);
      cfg << "silent\nshow-error\nfail\nurl = \"" << object_url(prefix, i) << "\"\noutput = \"" << fetched.string()
          << "\"\n";
    }
    m = RunCurl(check_config, (root / "curl-errors.txt").string());
    std::string diff = m.status != 0 ? "fetch failed" : CompareFiles(t.dir / RelPath(i), fetched);
    fs::remove(fetched);
    return diff.empty() ? "" : RelPath(i) + ": " + diff;
  };

  struct Tool {
    std::string id;
    std::string name;
    std::function<Measured(const Tree&, const std::string&, const std::string&)> run;
    std::vector<std::string> trees;  // the trees it runs on
  };
  const std::vector<std::string> all = {"small", "tiny", "large", "many-large", "10k", "4g"};
  // Without MD5 the sink's ETags are made up: rclone would call every
  // single-request upload corrupted.
  const std::vector<std::string> rclone_check =
      use_sink && !sink_md5 ? std::vector<std::string>{"--ignore-checksum"} : std::vector<std::string>{};
  auto rclone_argv = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kRclone);
    args.insert(args.end(), rclone_check.begin(), rclone_check.end());
    return args;
  };
  std::vector<Tool> tools = {
      {"ours", "orvane-sync",
       [&](const Tree& t, const std::string& prefix, const std::string& trace) {
         return Run({self, "--engine", t.dir.string(), prefix}, aws_env, unset, trace);
       },
       all},
      {"before", "orvane-sync before",
       [&](const Tree& t, const std::string& prefix, const std::string& trace) {
         return Run({before, "--engine", t.dir.string(), prefix}, aws_env, unset, trace);
       },
       before.empty() ? std::vector<std::string>{} : all},
      {"curl16", "curl 16 at once", [&](const Tree& t, const std::string& p, const std::string& trace) { return curl_run(16, t, p, trace); },
       all},
      {"curl64", "curl 64 at once", [&](const Tree& t, const std::string& p, const std::string& trace) { return curl_run(64, t, p, trace); },
       {"small", "tiny", "10k"}},
      {"aws", "aws s3 cp",
       [&](const Tree& t, const std::string& prefix, const std::string&) {
         return Run({kAws, "--endpoint-url", endpoint, "s3", "cp", "--quiet", "--recursive", t.dir.string(),
                     "s3://" + bucket + "/" + prefix + "/"},
                    aws_env, unset);
       },
       {"small", "large", "10k", "4g"}},
      {"rclone", "rclone copy",
       [&](const Tree& t, const std::string& prefix, const std::string&) {
         return Run(rclone_argv({"copy", t.dir.string(), "bench:" + bucket + "/" + prefix}), rclone_env, unset);
       },
       {"small", "large", "many-large", "10k", "4g"}},
      // For reference: rclone sends files below 200 MiB in one request; here
      // it uploads in 10 MiB parts, as our engine does.
      {"rclone10m", "rclone 10M parts",
       [&](const Tree& t, const std::string& prefix, const std::string&) {
         return Run(rclone_argv({"copy", "--s3-upload-cutoff", "10M", "--s3-chunk-size", "10M", t.dir.string(),
                                 "bench:" + bucket + "/" + prefix}),
                    rclone_env, unset);
       },
       {"large"}},
  };
  if (!tool_ids.empty()) std::erase_if(tools, [&](const Tool& x) { return !tool_ids.count(x.id); });
  auto runs_on = [](const Tool& tool, const Tree& t) {
    return std::find(tool.trees.begin(), tool.trees.end(), t.id) != tool.trees.end();
  };

  // The versions of the peers, as they name themselves.
  {
    const std::string out = (root / "version.txt").string();
    fs::create_directories(root);
    const std::vector<std::pair<std::string, std::vector<std::string>>> peers = {
        {"aws", {kAws, "--version"}}, {"rclone", {kRclone, "version"}}, {"curl", {kCurl, "--version"}}};
    for (const auto& [name, argv] : peers) {
      Measured m = Run(argv, aws_env, unset, "", out);
      std::printf("%-7s %s\n", name.c_str(), m.status == 0 ? FirstLine(out).c_str() : "(does not run)");
    }
    fs::remove(out);
  }
  std::printf("S3 server: %s, bucket %s%s\n", endpoint.c_str(), bucket.c_str(),
              !use_sink ? " (the S3 test server)"
              : sink_md5 ? " (the loopback sink, MD5 on: objects checked by size and MD5)"
                         : " (the loopback sink, MD5 off: objects checked by size)");
  std::printf("tools on cores %s, the server on cores %s\n", g_cores.empty() ? "(any)" : g_cores.c_str(),
              sink_cores.empty() || !use_sink ? "(any)" : sink_cores.c_str());
  std::printf("%d runs per tool and tree, the tools' order turned by one each round; wall and CPU seconds are "
              "medians of the runs whose objects all arrived whole, peak RSS the highest\nload average at the start: "
              "%s\n",
              runs, LoadAverage().c_str());
  int failures = 0;
  int round = 0;
  for (const auto& t : trees) {
    std::map<std::string, std::vector<double>> secs, cpu, mem, server;
    std::printf("\n%s (load average %s)\n", t.name.c_str(), LoadAverage().c_str());
    std::vector<const Tool*> order;
    for (const auto& tool : tools) {
      if (runs_on(tool, t)) order.push_back(&tool);
    }
    for (int r = 0; r < runs; ++r) {
      if (r > 0) std::rotate(order.begin(), order.begin() + 1, order.end());
      for (const Tool* tool : order) {
        std::string prefix = tag + "/" + t.id + "-" + std::to_string(round);
        const double server_before = ServerCpuSeconds();
        Measured m = tool->run(t, prefix, "");
        const double server_after = ServerCpuSeconds();
        std::string wrong = m.status != 0 ? "exit status " + std::to_string(m.status) : verify(t, prefix, round * 7919);
        ++round;
        std::printf("  round %d %-17s %8.2f s %8.2f s CPU  %s\n", r + 1, tool->name.c_str(), m.seconds, m.cpu,
                    wrong.empty() ? "objects checked" : "FAILED");
        std::fflush(stdout);
        if (!wrong.empty()) {
          std::fprintf(stderr, "%s on %s: %s\n", tool->name.c_str(), t.name.c_str(), wrong.c_str());
          ++failures;
        } else {
          if (server_before >= 0 && server_after >= 0) server[tool->name].push_back(server_after - server_before);
          secs[tool->name].push_back(m.seconds);
          cpu[tool->name].push_back(m.cpu);
          mem[tool->name].push_back(m.peak_mib);
        }
        cleanup(t, prefix);
      }
    }
    double ours = Median(secs["orvane-sync"]);
    double ours_cpu = Median(cpu["orvane-sync"]);
    std::printf("  medians, load average now %s\n", LoadAverage().c_str());
    std::printf("  %-18s %8s %9s %8s %9s %11s %13s %13s\n", "tool", "wall s", "ours/its", "CPU s", "ours/its",
                "CPU ms/file", "peak RSS MiB", "server CPU s");
    for (const auto& tool : tools) {
      if (secs[tool.name].empty()) continue;
      double s = Median(secs[tool.name]);
      double c = Median(cpu[tool.name]);
      std::printf("  %-18s %8.2f %9.2f %8.2f %9.2f %11.3f %13.1f %13.2f\n", tool.name.c_str(), s, ours / s, c,
                  ours_cpu / c, c * 1000.0 / t.files, *std::max_element(mem[tool.name].begin(), mem[tool.name].end()),
                  server[tool.name].empty() ? -1.0 : Median(server[tool.name]));
    }
    if (strace && t.files >= 1000) {
      // System calls per file, ours against curl with the engine's 16 at once.
      for (const auto* name : {"orvane-sync", "curl 16 at once"}) {
        auto tool = std::find_if(tools.begin(), tools.end(), [&](const Tool& x) { return x.name == name; });
        if (tool == tools.end()) continue;
        std::string prefix = tag + "/" + t.id + "-" + std::to_string(round++);
        const std::string trace = (root / "strace.txt").string();
        Measured m = tool->run(t, prefix, trace);
        long calls = StraceCalls(trace);
        std::string wrong = m.status != 0 ? "exit status " + std::to_string(m.status) : verify(t, prefix, round * 7919);
        cleanup(t, prefix);
        if (!wrong.empty()) {
          std::fprintf(stderr, "%s under strace on %s: %s\n", name, t.name.c_str(), wrong.c_str());
          ++failures;
          continue;
        }
        if (calls < 0) {
          std::fprintf(stderr, "%s failed under strace on %s\n", name, t.name.c_str());
          continue;
        }
        std::printf("  %-17s %8.1f system calls per file (strace -c -f, start-up included)\n", name,
                    static_cast<double>(calls) / t.files);
      }
    }
  }
  std::printf("\nload average at the end: %s\n", LoadAverage().c_str());
  if (sink_pid > 0) {
    ::kill(sink_pid, SIGTERM);
    int status = 0;
    waitpid(sink_pid, &status, 0);
  }
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}

/*
 * Writes diagnostic profiles of the running process into one output directory, and only when
 * ORVANE_PROFILE is "1". Start opens a CPU profile through gperftools and a trace file that a
 * background sampler fills with per-thread CPU intervals. Stop ends both, closing the trace's JSON
 * array only after the sampler has joined, then writes the allocator's statistics and every
 * thread's stack to new files. The files made by one call share that call's local timestamp in
 * their names, and all of them are created through CreateFile.
 */
#include "pkg/gui/shell/profiling.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#ifdef __linux__
#include <malloc.h>
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <malloc/malloc.h>
#endif

#ifdef ORVANE_HAVE_GPERFTOOLS
#include <gperftools/profiler.h>
#endif

#include "pkg/base/context.h"
#include "pkg/platform/paths/fd.h"
#include "pkg/platform/paths/paths.h"

namespace orvane::gui {

namespace {

// An empty directory or "." gives the bare name, and a slash is added only when missing: ("out",
// "cpu.prof") and ("out/", "cpu.prof") both give "out/cpu.prof".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Creates or empties the file (0666 before the umask), never through a link.
base::Result<int> CreateFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_TRUNC
  // empties a file left by an earlier run.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return base::Err(base::Errorf("open {}: {}", path, std::strerror(errno)));
  return fd;
}

using platform::paths::Fd;
using platform::paths::WriteAll;

#ifdef __linux__
// On Linux each entry in /proc/self/task is a thread of this process named by its ID; the "." and
// ".." entries are skipped. If the directory cannot be opened, the list is empty.
std::vector<int> ThreadIDs() {
  std::vector<int> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return ids;
}

// The comm file holds the thread's name on one line; a thread that has already exited gives an
// empty name.
std::string ThreadName(int tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

// User and system CPU time of a thread, in clock ticks.
long ThreadTicks(int tid) {
  // The stat file is read whole, because a single formatted read would stop at spaces inside the
  // name.
  std::ifstream in(fmt::format("/proc/self/task/{}/stat", tid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold spaces; fields are counted after its closing ")".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  // Skips the ")" and the space after it, so fields[0] is the state letter.
  std::size_t pos = close + 2;
  while (pos < stat.size()) {
    auto next = stat.find(' ', pos);
    if (next == std::string::npos) next = stat.size();
    fields.push_back(stat.substr(pos, next - pos));
    pos = next + 1;
  }
  // utime and stime are the 14th and 15th fields of the line, 12th and 13th
  // after the state.
  if (fields.size() < 13) return 0;
  // For example, utime 120 plus stime 30 gives 150 ticks. A short or unreadable line counts as 0.
  return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}
#endif

// The allocator's statistics, brought up to date first.
base::Status WriteHeapStatistics(int fd) {
#if defined(__GLIBC__)
  // Hand freed memory back first, so the statistics show what is in use.
  ::malloc_trim(0);
  // The stream gets a duplicate descriptor because fclose closes the descriptor under it, and the
  // caller's Fd still owns and closes fd.
  FILE* out = ::fdopen(::dup(fd), "w");
  if (!out) return base::Err(base::Error(std::strerror(errno)));
  const int rc = ::malloc_info(0, out);
  const bool closed = std::fclose(out) == 0;
  if (rc != 0 || !closed) return base::Err(base::Error(std::strerror(errno)));
  return {};
#elif defined(__APPLE__)
  // Passing a null zone to malloc_zone_statistics sums the statistics over all zones.
  malloc_statistics_t st{};
  ::malloc_zone_statistics(nullptr, &st);
  return WriteAll(fd, fmt::format("<malloc blocks_in_use=\"{}\" size_in_use=\"{}\" max_size_in_use=\"{}\" "
                                  "size_allocated=\"{}\"/>\n",
                                  st.blocks_in_use, st.size_in_use, st.max_size_in_use, st.size_allocated));
#else
  return WriteAll(fd, "<malloc/>\n");
#endif
}

// ---- Stacks of all threads ----

constexpr int kMaxFrames = 64;
// A single slot shared by the requesting thread and the signal handler. The requester sets state
// to 1, the handler fills frames and count and then sets 2, and the requester resets it to 0
// before asking the next thread.
struct StackRequest {
  std::atomic<int> state{0};  // 1: asked, 2: answered
  void* frames[kMaxFrames];
  int count = 0;
};
StackRequest g_request;
std::mutex g_stacksMu;

// errno is saved and restored so that the interrupted thread sees its own value after the handler
// returns.
void OnStackSignal(int) {
  const int saved = errno;
  g_request.count = ::backtrace(g_request.frames, kMaxFrames);
  // The release store publishes frames and count before the requester's acquire load sees 2.
  g_request.state.store(2, std::memory_order_release);
  errno = saved;
}

base::Status WriteThreadStacks(int fd) {
  // Only one dump at a time, because every request goes through the single g_request slot and the
  // one handler.
  std::lock_guard l(g_stacksMu);
  // The first backtrace loads the unwinder; do that outside the handler.
  void* warm[2];
  ::backtrace(warm, 2);
#ifdef __linux__
  const int self = static_cast<int>(::syscall(SYS_gettid));
  // A real-time signal is used; the previous handler is kept in old and put back once every thread
  // has been asked.
  const int sig = SIGRTMIN + 4;
  struct sigaction sa{}, old{};
  sa.sa_handler = OnStackSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(sig, &sa, &old) != 0) return base::Err(base::Errorf("sigaction: {}", std::strerror(errno)));
  const std::vector<int> ids = ThreadIDs();
#else
  const int self = 0;
  const std::vector<int> ids = {self};
#endif
  base::Status result = WriteAll(fd, fmt::format("threads: {}\n\n", ids.size()));
  for (int tid : ids) {
    if (!result) break;
#ifdef __linux__
    result = WriteAll(fd, fmt::format("thread {} ({}):\n", tid, ThreadName(tid)));
#else
    result = WriteAll(fd, fmt::format("thread {}:\n", tid));
#endif
    if (!result) break;
    void* frames[kMaxFrames];
    int count = 0;
    // The calling thread takes its own stack directly, since signalling itself would run the
    // handler on top of this loop.
    if (tid == self) {
      count = ::backtrace(frames, kMaxFrames);
    }
#ifdef __linux__
    else {
      g_request.state.store(1, std::memory_order_release);
      if (::syscall(SYS_tgkill, ::getpid(), tid, sig) == 0) {
        // A thread that blocks the signal never answers.
        for (int i = 0; i < 200 && g_request.state.load(std::memory_order_acquire) != 2; ++i) ::usleep(1000);
      }
      if (g_request.state.load(std::memory_order_acquire) == 2) {
        count = g_request.count;
        std::memcpy(frames, g_request.frames, sizeof(void*) * static_cast<std::size_t>(count));
      }
      // Reset whether or not the thread answered, so the next thread's wait starts from a cleared
      // state.
      g_request.state.store(0, std::memory_order_release);
    }
#endif
    // Symbols go straight to the descriptor, with no allocation.
    if (count > 0) {
      ::backtrace_symbols_fd(frames, count, fd);
    } else {
      result = WriteAll(fd, "  (no stack: the thread did not answer)\n");
    }
    if (result) result = WriteAll(fd, "\n");
  }
#ifdef __linux__
  ::sigaction(sig, &old, nullptr);
#endif
  return result;
}

}  // namespace

// ---- The execution trace: a per-thread CPU timeline ----

// Samples every thread's CPU time and writes, per interval in which a thread
// ran, one complete event in the trace-event JSON format (viewable in
// Perfetto or chrome://tracing).
struct ProfilingManager::Trace {
  // Owns the trace descriptor. Its writes are serialised by mu.
  Fd file;
  std::jthread sampler;
  base::CancelFunc stop;
  std::mutex mu;  // the file's writes
  bool first = true;

  // The header ends with "[", so only the first event is written without a leading comma.
  void Event(const std::string& json) {
    std::lock_guard l(mu);
    (void)WriteAll(file.get(), (first ? "\n" : ",\n") + json);
    first = false;
  }

  void Run(const base::Context& ctx) {
#ifdef __linux__
    const auto start = std::chrono::steady_clock::now();
    // The length of one clock tick in microseconds: at 100 ticks a second this is 10000, so 3 new
    // ticks are reported as cpu_us 30000.
    const long tick_us = 1'000'000 / std::max(1L, ::sysconf(_SC_CLK_TCK));
    const int pid = ::getpid();
    std::map<int, long> last;
    constexpr auto kInterval = std::chrono::milliseconds(20);
    auto prev = start;
    while (!ctx.Done()) {
      ctx.SleepFor(kInterval);
      const auto now = std::chrono::steady_clock::now();
      // ts is the start of the interval just ended, measured from the sampler's start, and dur is
      // its length, about 20 ms.
      const auto ts = std::chrono::duration_cast<std::chrono::microseconds>(prev - start).count();
      const auto dur = std::chrono::duration_cast<std::chrono::microseconds>(now - prev).count();
      for (int tid : ThreadIDs()) {
        const long ticks = ThreadTicks(tid);
        auto it = last.find(tid);
        // A thread seen for the first time gets a metadata event naming it, and its current ticks
        // become its baseline. No interval is written for it yet.
        if (it == last.end()) {
          Event(fmt::format(R"({{"name":"thread_name","ph":"M","pid":{},"tid":{},"args":{{"name":"{}"}}}})", pid,
                            tid, ThreadName(tid)));
          last[tid] = ticks;
          continue;
        }
        // An interval is written only when the thread used CPU since the last sample; idle threads
        // add nothing to the trace.
        if (ticks > it->second) {
          Event(fmt::format(R"({{"name":"running","ph":"X","pid":{},"tid":{},"ts":{},"dur":{},"args":{{"cpu_us":{}}}}})",
                            pid, tid, ts, dur, (ticks - it->second) * tick_us));
        }
        it->second = ticks;
      }
      prev = now;
    }
#else
    while (!ctx.Done()) ctx.SleepFor(std::chrono::milliseconds(100));
#endif
  }
};

ProfilingManager::ProfilingManager(bool enabled, std::string outputDir)
    : enabled_(enabled), outputDir_(std::move(outputDir)) {}

ProfilingManager::~ProfilingManager() {
  // Cancelling first lets the sampler's loop end, so the jthread's join during member destruction
  // does not wait forever.
  if (traceFile_ && traceFile_->stop) traceFile_->stop();
}

std::unique_ptr<ProfilingManager> NewProfilingManager() {
  const char* on = std::getenv("ORVANE_PROFILE");
  const char* dir = std::getenv("ORVANE_PROFILE_DIR");
  // Profiling is on only for the exact value "1"; an unset or empty directory falls back to ".".
  return std::make_unique<ProfilingManager>(on && std::string_view(on) == "1", dir && *dir ? dir : ".");
}

std::string ProfileTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  // Year, month and day, then hour, minute and second in local time: a name that sorts by time and
  // holds no characters that are invalid in a file name.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

base::Status ProfilingManager::Start() {
  if (!enabled_) return {};
  const std::string ts = ProfileTimestamp();

  const std::string cpu = JoinPath(outputDir_, fmt::format("cpu-{}.prof", ts));
  auto fd = CreateFile(cpu);
  if (!fd) return base::Err(base::Wrapf(fd.error(), "failed to create CPU profile"));
  // The profiler writes the file itself, by name.
  ::close(*fd);
#ifdef ORVANE_HAVE_GPERFTOOLS
  if (ProfilerStart(cpu.c_str()) == 0) {
    return base::Err(base::Wrapf(base::Error("the CPU profiler did not start"), "failed to start CPU profile"));
  }
#else
  // In a build without gperftools, Start reports an error here, before any trace is started.
  return base::Err(base::Wrapf(base::Error("no CPU profiler in this build"), "failed to start CPU profile"));
#endif
  cpuFile_ = true;
  cpuPath_ = cpu;

  const std::string trace = JoinPath(outputDir_, fmt::format("trace-{}.out", ts));
  auto tfd = CreateFile(trace);
  if (!tfd) return base::Err(base::Wrapf(tfd.error(), "failed to create trace file"));
  auto t = std::make_unique<Trace>();
  t->file.reset(*tfd);
  // Opens the trace-event JSON object. Stop appends "]}" to close it.
  if (auto st = WriteAll(t->file.get(), R"({"displayTimeUnit":"ms","traceEvents":[)"); !st) {
    return base::Err(base::Wrapf(st.error(), "failed to start trace"));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  t->stop = cancel;
  Trace* raw = t.get();
  // Creating a thread throws std::system_error when the system cannot start one. That error is
  // returned instead of being thrown.
  try {
    t->sampler = std::jthread([raw, ctx = ctx] { raw->Run(ctx); });
  } catch (const std::system_error& e) {
    return base::Err(base::Wrapf(base::Error(e.what()), "failed to start trace"));
  }
  traceFile_ = std::move(t);
  tracePath_ = trace;

  std::fputs("🔍 Profiling enabled:\n", stdout);
  std::fprintf(stdout, "   CPU profile: %s\n", cpu.c_str());
  std::fprintf(stdout, "   Trace: %s\n", trace.c_str());
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return {};
}

base::Status ProfilingManager::Stop() {
  if (!enabled_) return {};
  if (cpuFile_) {
#ifdef ORVANE_HAVE_GPERFTOOLS
    ProfilerStop();
#endif
    cpuFile_ = false;
    cpuPath_.clear();
    std::fputs("✅ CPU profile saved\n", stdout);
  }
  if (traceFile_) {
    // The sampler is cancelled and joined before the closing brackets are written, so no event can
    // land after them.
    traceFile_->stop();
    if (traceFile_->sampler.joinable()) traceFile_->sampler.join();
    (void)WriteAll(traceFile_->file.get(), "\n]}\n");
    traceFile_.reset();
    tracePath_.clear();
    std::fputs("✅ Trace saved\n", stdout);
  }
  std::fflush(stdout);

  // A new timestamp, so these files are named after the time Stop ran rather than the time Start
  // ran.
  const std::string ts = ProfileTimestamp();
  const std::string mem = JoinPath(outputDir_, fmt::format("mem-{}.prof", ts));
  {
    auto fd = CreateFile(mem);
    if (!fd) return base::Err(base::Wrapf(fd.error(), "failed to create memory profile"));
    // The Fd closes the descriptor when this block ends, including on the early error return.
    Fd file(*fd);
    if (auto st = WriteHeapStatistics(file.get()); !st) {
      return base::Err(base::Wrapf(st.error(), "failed to write memory profile"));
    }
  }
  std::fprintf(stdout, "✅ Memory profile saved: %s\n", mem.c_str());

  const std::string threads = JoinPath(outputDir_, fmt::format("threads-{}.prof", ts));
  {
    auto fd = CreateFile(threads);
    if (!fd) return base::Err(base::Wrapf(fd.error(), "failed to create thread stack profile"));
    Fd file(*fd);
    if (auto st = WriteThreadStacks(file.get()); !st) {
      return base::Err(base::Wrapf(st.error(), "failed to write thread stack profile"));
    }
  }
  std::fprintf(stdout, "✅ Thread stack profile saved: %s\n", threads.c_str());

  // An empty directory is shown as "." in the analysis hints.
  const std::string dir = outputDir_.empty() ? "." : outputDir_;
  std::fputs("\n📊 Analyze with:\n", stdout);
  auto exe = platform::paths::ResolvedExecutablePath();
  std::fprintf(stdout, "   google-pprof --text %s %s\n", exe ? exe->c_str() : "orvane-sync",
               JoinPath(dir, "cpu-*.prof").c_str());
  std::fprintf(stdout, "   xmllint --format %s\n", JoinPath(dir, "mem-*.prof").c_str());
  std::fprintf(stdout, "   trace_processor %s  (or open it in ui.perfetto.dev)\n", JoinPath(dir, "trace-*.out").c_str());
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace orvane::gui

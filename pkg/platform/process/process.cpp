/*
 * Runs a child program with posix_spawn and waits for it. Run builds argv and an optional
 * environment, and sets up the child's standard streams as file actions: /dev/null, inherited, or
 * close-on-exec pipes dup2'ed into place. It resets the child's signal state, spawns, then polls
 * the capture pipes and the input pipe until all are closed. A cancel hook kills the child and
 * writes to a wake pipe; the mutex and the reaped flag keep it from signalling a reaped pid. The
 * wait status then becomes the Outcome's status.
 */
#include "pkg/platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pkg/platform/paths/fd.h"

extern char** environ;

namespace orvane::platform::process {

namespace {

// For example "No such file or directory" becomes "no such file or directory".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // As system errors read elsewhere in our messages: lower-case.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

using paths::Fd;

// Both ends close on exec, so that only the ends dup2'ed into place reach the
// child (and no other child spawned meanwhile inherits ours).
base::Status MakePipe(Fd& r, Fd& w) {
  int p[2];
#ifdef __APPLE__
  if (::pipe(p) != 0) return base::Err(base::Errorf("pipe: {}", ErrnoText(errno)));
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Err(base::Errorf("pipe: {}", ErrnoText(errno)));
#endif
  // reset closes whatever r and w held before taking the new ends.
  r.reset(p[0]);
  w.reset(p[1]);
  return {};
}

// Destroys the file actions on every return from Run, including the early failures.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&a_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

std::string SignalName(int sig) {
  // Falls back to "signal N" when strsignal gives null.
  const char* s = ::strsignal(sig);
  std::string name = s ? s : fmt::format("signal {}", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Writes to a pipe whose reader may be gone, without dying of SIGPIPE: the
// signal is blocked on this thread for the write and a signal the write
// raised is taken back.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else and is left pending; only
  // one this write raised is taken.
  bool was_pending = sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t k = ::write(fd, data, n);
  int saved = errno;
  // An EPIPE write raises SIGPIPE, which stays pending while blocked. It must be taken before the
  // mask is restored, or it would be delivered then and could end the process.
  if (k < 0 && saved == EPIPE && !was_pending) {
#ifdef __APPLE__
    int sig;
    sigpending(&pending);
    // Returns at once, since the signal is known to be pending.
    if (sigismember(&pending, SIGPIPE)) sigwait(&pipe_set, &sig);
#else
    struct timespec zero{0, 0};
    // A zero timeout takes the pending signal without waiting; retries on EINTR.
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
#endif
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // Restored after the signal calls, so the caller sees the write's own error.
  errno = saved;
  return k;
}

}  // namespace

Outcome Run(const base::Context& ctx, const Spec& spec) {
  Outcome res;
  // A context that has already ended fails before anything is spawned; exit_code stays -1.
  if (auto e = ctx.Err()) {
    res.status = base::Err(*e);
    return res;
  }
  // Returns a copy of res with the status set; exit_code stays -1 because no child ran.
  auto fail_start = [&](const std::string& cause) {
    res.status = base::Err(base::Errorf("start {}: {}", spec.path, cause));
    return res;
  };

  std::vector<std::string> argv_s;
  argv_s.push_back(spec.arg0.empty() ? spec.path : spec.arg0);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // argv points into argv_s, which must outlive the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  if (spec.env) {
    // Copied because posix_spawn takes char*, not const char*; envp points into this copy.
    env_s = *spec.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  FileActions fa;
  static const char kDevNull[] = "/dev/null";

  switch (spec.stdin_mode) {
    case Input::kNull:
      ::posix_spawn_file_actions_addopen(fa.get(), 0, kDevNull, O_RDONLY, 0);
      break;
    case Input::kInherit:
      break;
    case Input::kText:
      if (auto st = MakePipe(in_r, in_w); !st) return fail_start(st.error().message());
      ::posix_spawn_file_actions_adddup2(fa.get(), in_r.get(), 0);
      break;
  }
  auto set_output = [&](Output mode, int target, Fd& r, Fd& w) -> base::Status {
    switch (mode) {
      case Output::kInherit:
        return {};
      case Output::kNull:
        ::posix_spawn_file_actions_addopen(fa.get(), target, kDevNull, O_WRONLY, 0);
        return {};
      case Output::kCapture:
        if (auto st = MakePipe(r, w); !st) return st;
        ::posix_spawn_file_actions_adddup2(fa.get(), w.get(), target);
        return {};
    }
    return {};
  };
  if (auto st = set_output(spec.stdout_mode, 1, out_r, out_w); !st) return fail_start(st.error().message());
  // fds 1 and 2 share one pipe, so output interleaves in write order and res.err stays empty. When
  // stdout is not captured, stderr uses its own mode.
  if (spec.combine_output && spec.stdout_mode == Output::kCapture) {
    ::posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 2);
  } else if (auto st = set_output(spec.stderr_mode, 2, err_r, err_w); !st) {
    return fail_start(st.error().message());
  }
  if (!spec.dir.empty()) {
    // addchdir_np returns an error number rather than setting errno.
    if (int rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), spec.dir.c_str()); rc != 0)
      return fail_start(ErrnoText(rc));
  }

  // The child starts with every signal at its default and none blocked,
  // whatever this process ignores or blocks for itself.
  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  // The disposition of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
  // On macOS, every descriptor not named in a file action is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  ::posix_spawnattr_setflags(attr.get(), flags);

  // Output already buffered by us must come before the child's.
  if (spec.stdout_mode == Output::kInherit || spec.stderr_mode == Output::kInherit) std::fflush(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.path.c_str(), fa.get(), attr.get(), argv.data(), spec.env ? envp.data() : environ);
  if (rc != 0) return fail_start(ErrnoText(rc));
  // The parent closes the child's ends; otherwise the capture pipes never reach end of file,
  // because the parent would still hold a writer.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  // Cancellation kills the child; the wake pipe stops the reading below even
  // when something the child started still holds the output pipes open.
  std::mutex mu;
  bool reaped = false;
  bool killed = false;
  Fd wake_r, wake_w;
  // Made only when the loop below will poll. If creating it fails, wake_w stays empty and the hook
  // only kills the child.
  if (out_r || err_r || in_w) (void)MakePipe(wake_r, wake_w);
  auto hook = ctx.OnCancel([&] {
    std::lock_guard lk(mu);
    // reaped is set under mu before waitpid, so once the child is reaped the hook does nothing and
    // never signals a pid that may have been reused.
    if (reaped) return;
    killed = true;
    ::kill(pid, SIGKILL);
    if (wake_w) {
      char c = 0;
      (void)!::write(wake_w.get(), &c, 1);
    }
  });

  // Non-blocking, so a full pipe never stalls the loop; partial writes advance in_pos.
  if (in_w) ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  size_t in_pos = 0;
  // Empty input is closed at once, so the child gets end of file immediately.
  if (in_w && spec.input.empty()) in_w.reset();
  char buf[65536];
  while (out_r || err_r || in_w) {
    std::vector<pollfd> fds;
    auto add = [&](const Fd& f, short ev) {
      if (f) fds.push_back(pollfd{f.get(), ev, 0});
    };
    add(out_r, POLLIN);
    add(err_r, POLLIN);
    add(in_w, POLLOUT);
    add(wake_r, POLLIN);
    // A timeout of -1 waits without limit. EINTR retries; any other poll error abandons reading.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool woken = false;
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      if (wake_r && p.fd == wake_r.get()) {
        woken = true;
      } else if (in_w && p.fd == in_w.get()) {
        ssize_t k = WriteNoSigpipe(in_w.get(), spec.input.data() + in_pos, spec.input.size() - in_pos);
        if (k > 0) in_pos += static_cast<size_t>(k);
        // Closed on a hard error, such as EPIPE after the child closed its input, or once all the
        // input is written, which gives the child end of file.
        if ((k < 0 && errno != EAGAIN && errno != EINTR) || in_pos == spec.input.size()) in_w.reset();
      } else {
        // Any other ready descriptor is out_r or err_r. POLLHUP arrives here too, and the read
        // then returns 0.
        Fd& f = (out_r && p.fd == out_r.get()) ? out_r : err_r;
        std::string& dst = (&f == &out_r) ? res.out : res.err;
        ssize_t k = ::read(f.get(), buf, sizeof buf);
        if (k > 0) {
          dst.append(buf, static_cast<size_t>(k));
        } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
          f.reset();
        }
      }
    }
    // After a cancel, stops even if a process the child started keeps the pipes open; output read
    // so far stays in res.
    if (woken) break;
  }
  out_r.reset();
  err_r.reset();
  in_w.reset();

  // Wait without reaping first, so that the cancel hook never signals a
  // process id that has been reused.
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid cannot be reused while the hook may still run.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int wstatus = 0;
  {
    std::lock_guard lk(mu);
    reaped = true;
    // Reaps under mu, with reaped already true, so the reap and the hook's kill never overlap.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  // Resets hook to an empty CancelHook before mu and the other captured locals go out of scope.
  hook = base::CancelHook();

  if (killed) {
    // A child killed by the hook reports the context's error, or ErrCanceled when the context
    // gives none, not a signal message.
    res.status = base::Err(ctx.Err().value_or(base::ErrCanceled()));
    return res;
  }
  if (WIFEXITED(wstatus)) {
    res.exit_code = WEXITSTATUS(wstatus);
    // For example, exit code 3 gives "exit status 3" with ExitStatus{3, 0}.
    if (res.exit_code != 0)
      res.status = base::Err(base::Errorf("exit status {}", res.exit_code).WithDetail(ExitStatus{res.exit_code, 0}));
  } else if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    // "signal: " plus the lower-cased strsignal text, with ExitStatus{-1, sig}; exit_code stays
    // -1.
    res.status = base::Err(base::Errorf("signal: {}", SignalName(sig)).WithDetail(ExitStatus{-1, sig}));
  }
  return res;
}

Outcome CombinedOutput(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  Spec s;
  s.path = path;
  s.args = args;
  // With stdout captured by default, both streams go into out; standard input stays /dev/null.
  s.combine_output = true;
  return Run(ctx, s);
}

}  // namespace orvane::platform::process

namespace orvane::platform::process {

std::string ToolPath(const std::string& default_path, const char* test_override) {
  const char* v = std::getenv(test_override);
  // A variable that is set but empty counts as unset, so the default path is used.
  return (v != nullptr && *v != '\0') ? std::string(v) : default_path;
}

}  // namespace orvane::platform::process

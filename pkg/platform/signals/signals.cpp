/*
 * Turns process signals into values on queues. OnSignal, the installed handler, writes the signal
 * number as one byte into a non-blocking pipe; one dispatcher thread polls the read end and sends
 * each byte to every subscribed queue that has room. The process-wide Registry counts the users of
 * each signal number, installing OnSignal for the first and restoring the saved action after the
 * last. It also starts the dispatcher with the first subscription and stops and joins it after the
 * last. Notify deduplicates the requested signals, and the Subscription destructor undoes the
 * subscription through Remove.
 */
#include "pkg/platform/signals/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace orvane::platform::signals {

namespace {

// The write end of the pipe, read by the handler; -1 until the pipe exists.
std::atomic<int> g_write_fd{-1};

// Runs inside the signal handler, so it only loads the descriptor and calls write. errno is
// restored because write may change it under the interrupted code.
extern "C" void OnSignal(int sig) {
  int saved = errno;
  int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // The byte carries the signal number; 0 is reserved for kWake.
    unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe drops the signal, which a full queue would do anyway.
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

constexpr unsigned char kWake = 0;  // no signal has the number 0

// One subscription: its id, a queue it does not own, and its deduplicated signals.
struct Sub {
  std::uint64_t id;
  base::Channel<Signal>* queue;
  std::vector<Signal> signals;
};

class Registry {
 public:
  // A function-local static, created on first use; its destructor at exit stops the dispatcher.
  static Registry& Get() {
    static Registry r;
    return r;
  }

  // When installing fails at index i, the count for that signal is undone and Release rolls back
  // signals [0, i). For example, with {Hangup, Interrupt} and sigaction failing for SIGINT,
  // users_[SIGINT] returns to 0 and SIGHUP gets its old action back if this call was its only
  // user.
  base::Result<std::uint64_t> Add(base::Channel<Signal>* queue, const std::vector<Signal>& signals) {
    std::lock_guard life(life_mu_);
    if (auto st = EnsurePipe(); !st) return base::Err(st.error());
    for (std::size_t i = 0; i < signals.size(); ++i) {
      int n = Number(signals[i]);
      // Post-increment: only the first user installs the handler; later users just add to the
      // count.
      if (users_[n]++ > 0) continue;
      struct sigaction sa {};
      sa.sa_handler = &OnSignal;
      sigemptyset(&sa.sa_mask);
      // SA_RESTART lets system calls interrupted elsewhere resume instead of failing with EINTR.
      sa.sa_flags = SA_RESTART;
      struct sigaction old {};
      if (sigaction(n, &sa, &old) != 0) {
        int e = errno;
        --users_[n];
        Release({signals.begin(), signals.begin() + static_cast<std::ptrdiff_t>(i)});
        return base::Err(base::Errorf("failed to install handler for signal {}: {}", n, std::strerror(e)));
      }
      saved_[n] = old;
    }
    std::uint64_t id = next_id_++;
    {
      std::lock_guard lk(mu_);
      subs_.push_back(Sub{id, queue, signals});
    }
    // When no dispatcher is running, bytes left in the pipe belong to an earlier, ended
    // subscription, so Drain discards them before the new thread starts.
    if (!dispatcher_.joinable()) {
      Drain();
      dispatcher_ = std::jthread([this](std::stop_token stop) { Dispatch(stop); });
    }
    return id;
  }

  void Remove(std::uint64_t id, const std::vector<Signal>& signals) {
    std::lock_guard life(life_mu_);
    Release(signals);
    bool last = false;
    {
      std::lock_guard lk(mu_);
      auto it = std::find_if(subs_.begin(), subs_.end(), [&](const Sub& s) { return s.id == id; });
      // The entry is erased under mu_, which Deliver holds while sending, so no signal reaches the
      // queue once this block ends.
      if (it != subs_.end()) subs_.erase(it);
      last = subs_.empty();
    }
    if (last && dispatcher_.joinable()) {
      dispatcher_.request_stop();
      // The wake byte makes poll return, so the thread sees the stop request and can be joined.
      unsigned char b = kWake;
      [[maybe_unused]] ssize_t n = write(write_fd_, &b, 1);
      dispatcher_.join();
      dispatcher_ = std::jthread();
    }
  }

 private:
  Registry() = default;
  ~Registry() {
    if (dispatcher_.joinable()) {
      dispatcher_.request_stop();
      unsigned char b = kWake;
      [[maybe_unused]] ssize_t n = write(write_fd_, &b, 1);
      dispatcher_.join();
    }
  }

  // Gives a signal its previous action back when no one wants it any more.
  void Release(const std::vector<Signal>& signals) {
    for (Signal s : signals) {
      int n = Number(s);
      // A count that drops to zero restores the action saved when it first rose.
      if (--users_[n] == 0) sigaction(n, &saved_[n], nullptr);
    }
  }

  base::Status EnsurePipe() {
    if (read_fd_ >= 0) return {};
    int fds[2];
    // O_NONBLOCK makes a full pipe fail the handler's write instead of blocking it, and lets the
    // read loops stop once the pipe is empty.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
      return base::Err(base::Errorf("failed to create signal pipe: {}", std::strerror(errno)));
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // Kept open for the life of the process: a handler may run at any time.
    g_write_fd.store(write_fd_);
    return {};
  }

  // Signals caught before the dispatcher ran were meant for subscriptions
  // that have gone.
  void Drain() {
    unsigned char buf[64];
    while (read(read_fd_, buf, sizeof buf) > 0) {
    }
  }

  void Dispatch(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{read_fd_, POLLIN, 0};
      // An EINTR falls through to the read and the loop; any other poll error ends the thread.
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char buf[64];
      // The read is non-blocking, so got may be -1, and then no byte is handled.
      ssize_t got = read(read_fd_, buf, sizeof buf);
      for (ssize_t i = 0; i < got; ++i) {
        // A wake byte only ends the wait; the loop condition then sees the stop request.
        if (buf[i] == kWake) continue;
        Deliver(buf[i]);
      }
    }
  }

  void Deliver(int number) {
    std::lock_guard lk(mu_);
    for (const Sub& sub : subs_) {
      for (Signal s : sub.signals) {
        // Only the dispatcher sends to these queues, so a queue with room
        // takes the value without blocking.
        if (Number(s) == number && sub.queue->Size() < sub.queue->Capacity()) {
          (void)sub.queue->Send(s);
        }
      }
    }
  }

  std::mutex life_mu_;  // subscribe and unsubscribe, one at a time
  std::mutex mu_;       // subs_, shared with the dispatcher
  std::vector<Sub> subs_;
  std::uint64_t next_id_ = 1;
  // For each signal number, how many live subscriptions include it.
  std::map<int, int> users_;
  // The action in place before the first user, restored by Release.
  std::map<int, struct sigaction> saved_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::jthread dispatcher_;
};

}  // namespace

std::string_view Name(Signal s) {
  switch (s) {
    case Signal::Hangup:
      return "hangup";
    case Signal::Interrupt:
      return "interrupt";
    case Signal::Terminate:
      return "terminated";
    case Signal::Quit:
      return "quit";
  }
  return "";
}

int Number(Signal s) {
  switch (s) {
    case Signal::Hangup:
      return SIGHUP;
    case Signal::Interrupt:
      return SIGINT;
    case Signal::Terminate:
      return SIGTERM;
    case Signal::Quit:
      return SIGQUIT;
  }
  return 0;
}

Subscription::Subscription(std::uint64_t id, std::vector<Signal> signals) : id_(id), signals_(std::move(signals)) {}

// Uses the same deduplicated list that Add counted, so each count rises and falls once.
Subscription::~Subscription() { Registry::Get().Remove(id_, signals_); }

base::Result<std::unique_ptr<Subscription>> Notify(base::Channel<Signal>& queue, std::vector<Signal> signals) {
  // With capacity 0, Deliver's Size < Capacity check could never pass, so nothing would ever
  // arrive.
  if (queue.Capacity() == 0) return base::Err("signal queue must be buffered");
  // Sorting and then unique turns {Hangup, Hangup} into {Hangup}, so users_ rises once for it.
  std::sort(signals.begin(), signals.end());
  signals.erase(std::unique(signals.begin(), signals.end()), signals.end());
  auto id = Registry::Get().Add(&queue, signals);
  if (!id) return base::Err(id.error());
  return std::unique_ptr<Subscription>(new Subscription(*id, std::move(signals)));
}

}  // namespace orvane::platform::signals

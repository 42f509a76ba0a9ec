// Process signals delivered to queues. While a subscription lives, its
// signals no longer take their default action: the handler writes the signal
// into a pipe, and one dispatcher task (started with the first subscription,
// joined after the last) hands it to every subscribed queue. A queue that is
// full drops the signal, so a queue of capacity 1 holds at most one pending.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/error.h"

namespace orvane::platform::signals {

enum class Signal { Hangup, Interrupt, Terminate, Quit };

// The names our log lines print: "hangup", "interrupt", "terminated", "quit".
std::string_view Name(Signal s);
int Number(Signal s);

class Subscription {
 public:
  // Stops delivery: no signal reaches the queue after this returns. A signal
  // that no subscription wants any longer gets its previous action back.
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  friend base::Result<std::unique_ptr<Subscription>> Notify(base::Channel<Signal>& queue,
                                                            std::vector<Signal> signals);
  Subscription(std::uint64_t id, std::vector<Signal> signals);
  std::uint64_t id_;
  std::vector<Signal> signals_;
};

// Subscribes `queue` (which must be buffered and outlive the subscription)
// to the given signals.
base::Result<std::unique_ptr<Subscription>> Notify(base::Channel<Signal>& queue, std::vector<Signal> signals);

}  // namespace orvane::platform::signals

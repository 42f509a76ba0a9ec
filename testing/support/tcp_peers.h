// Loopback TCP peers that stop answering, for the waits on a server that
// must end when their Context does: a listener that accepts connections and
// never sends a byte, and a relay to a real server that can fall silent in
// mid-stream while keeping every connection open.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

// Accepts on a free port of 127.0.0.1, reads and drops what clients send,
// and never answers. Connections stay open until it is destroyed.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // True once n connections have been accepted; false only when the safety
  // limit ran out first.
  bool WaitForConnections(std::size_t n) const;
  // The clients' own ports, in the order they connected.
  std::vector<int> ClientPorts() const;

 private:
  void Run();

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> client_ports_;
  std::jthread thread_;
};

// Passes bytes both ways between its clients and a server until Silence:
// from then on nothing passes either way, connections stay open, and new
// ones are accepted and left unanswered (as a proxy that hangs would).
class SilencingRelay {
 public:
  SilencingRelay(std::string host, int port);
  ~SilencingRelay();
  SilencingRelay(const SilencingRelay&) = delete;
  SilencingRelay& operator=(const SilencingRelay&) = delete;

  int port() const { return port_; }
  void Silence();
  // The clients' own ports, in the order they connected.
  std::vector<int> ClientPorts() const;

 private:
  struct Pair;
  void Run();

  std::string host_;
  int target_port_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  bool silent_ = false;
  bool stop_ = false;
  std::vector<int> client_ports_;
  std::jthread thread_;
};

// What the kernel shows of a TCP socket of this network namespace on
// 127.0.0.1 (/proc/net/tcp): bytes sent and not yet acknowledged, bytes
// received and not yet read, and the timer running (1 retransmit, 2
// keepalive) with the clock ticks (sysconf(_SC_CLK_TCK)) until it fires.
struct TcpSocketState {
  long tx_queue = 0;
  long rx_queue = 0;
  int timer = 0;
  long timer_ticks = 0;
};
// The socket from local_port to remote_port, if there is one.
std::optional<TcpSocketState> TcpSocket(int local_port, int remote_port);

}  // namespace orvane::testing

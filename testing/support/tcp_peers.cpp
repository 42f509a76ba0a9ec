/*
 * Provides loopback TCP peers for tests of stuck connections, plus a reader of the kernel's socket
 * table. SilentListener accepts connections on one thread, records each client's port, and reads
 * and discards whatever arrives, never answering. SilencingRelay forwards bytes between each
 * accepted client and a new connection to host_:target_port_ until Silence. After that its thread
 * stops polling those sockets, so nothing more passes but every connection stays open. Both
 * threads block in poll and are woken through an eventfd. TcpSocket lets a test see the queue
 * sizes and timer of one connection from /proc/net/tcp.
 */
#include "testing/support/tcp_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/support/event.h"

namespace orvane::testing {

namespace {

// A listening socket on a free port of 127.0.0.1.
int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding port 0 lets the system choose the port, and getsockname reads it back. Failure throws,
  // so a constructor using Listen throws before any thread starts.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("listen failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int Accept(int listen_fd, int* client_port) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // Accepted sockets are non-blocking, so Drop and the relay's reads and sends return at once when
  // there is nothing to do. The client's port identifies its connection for TcpSocket.
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0 && client_port != nullptr) *client_port = ntohs(peer.sin_port);
  return fd;
}

void Wake(int fd) {
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Drop(int fd) {
  char buf[4096];
  // Reads until the non-blocking socket is empty (-1), closed (0) or failed.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

SilentListener::SilentListener() {
  listen_fd_ = Listen(&port_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::jthread([this] { Run(); });
}

SilentListener::~SilentListener() {
  // The thread sees the eventfd readable and leaves its loop, closing every client. The listening
  // socket is closed only after the join.
  Wake(stop_fd_);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void SilentListener::Run() {
  std::vector<int> clients;
  for (;;) {
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    // The eventfd is woken only to stop, so any event on it ends the listener.
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      int port = 0;
      int c = Accept(listen_fd_, &port);
      if (c >= 0) {
        clients.push_back(c);
        {
          std::lock_guard lk(mu_);
          client_ports_.push_back(port);
        }
        // WaitForConnections re-checks the count under the lock, so the notify can come after
        // releasing it.
        cv_.notify_all();
      }
    }
    // Client sockets start at index 2. A client accepted this turn joins the poll set on the next
    // turn.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents != 0) Drop(fds[i].fd);
    }
  }
  for (int c : clients) ::close(c);
}

bool SilentListener::WaitForConnections(std::size_t n) const {
  std::unique_lock lk(mu_);
  // Gives up after kSafetyLimit, returning false if fewer than n clients have come.
  return cv_.wait_for(lk, kSafetyLimit, [&] { return client_ports_.size() >= n; });
}

std::vector<int> SilentListener::ClientPorts() const {
  std::lock_guard lk(mu_);
  return client_ports_;
}

// One client and its connection to the server, with what is on its way in
// each direction.
struct SilencingRelay::Pair {
  int client = -1;
  int server = -1;
  std::string to_server, to_client;
};

SilencingRelay::SilencingRelay(std::string host, int port) : host_(std::move(host)), target_port_(port) {
  listen_fd_ = Listen(&port_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::jthread([this] { Run(); });
}

SilencingRelay::~SilencingRelay() {
  {
    std::lock_guard lk(mu_);
    // stop_ is set before the wake, because the thread reads it after each wake to tell stopping
    // from Silence.
    stop_ = true;
  }
  Wake(stop_fd_);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void SilencingRelay::Silence() {
  {
    std::lock_guard lk(mu_);
    silent_ = true;
  }
  Wake(stop_fd_);  // the loop looks again
}

std::vector<int> SilencingRelay::ClientPorts() const {
  std::lock_guard lk(mu_);
  return client_ports_;
}

void SilencingRelay::Run() {
  std::vector<Pair> pairs;
  std::vector<int> unanswered;
  bool stopping = false;
  while (!stopping) {
    bool silent;
    {
      std::lock_guard lk(mu_);
      // Read once per turn. The poll set and the steps below follow this copy even if Silence is
      // called meanwhile.
      silent = silent_;
    }
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (!silent) {
      for (const Pair& p : pairs) {
        // Back-pressure: a side is read only when its outgoing queue is empty, and it is polled
        // for writing only while its incoming queue holds bytes. Each queue therefore holds at
        // most one read of 64 KiB.
        fds.push_back({p.client, static_cast<short>((p.to_server.empty() ? POLLIN : 0) | (p.to_client.empty() ? 0 : POLLOUT)), 0});
        fds.push_back({p.server, static_cast<short>((p.to_client.empty() ? POLLIN : 0) | (p.to_server.empty() ? 0 : POLLOUT)), 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      std::uint64_t v;
      (void)!::read(stop_fd_, &v, sizeof v);
      std::lock_guard lk(mu_);
      stopping = stop_;
      continue;
    }
    const std::size_t polled = silent ? 0 : pairs.size();  // the pairs fds holds, before any new one
    if (fds[1].revents != 0) {
      int client_port = 0;
      int c = Accept(listen_fd_, &client_port);
      if (c >= 0) {
        {
          std::lock_guard lk(mu_);
          client_ports_.push_back(client_port);
        }
        int s = -1;
        // While silent, a new client is not connected onward. It is kept open, unanswered, until
        // the relay stops.
        if (!silent) {
          s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
          ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
          // The connect blocks, and the socket becomes non-blocking only once it is connected.
          if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(s);
            s = -1;
          } else {
            ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
          }
        }
        if (s >= 0) {
          pairs.push_back(Pair{c, s, {}, {}});
        } else {
          unanswered.push_back(c);
        }
      }
    }
    // While silent no pair is polled or pumped, so their bytes wait in the kernel queues.
    if (silent) continue;
    // Moves bytes from one socket into the other's queue, then out of the queue.
    auto pump = [](int from, short from_events, std::string& queue, int to, short to_events) {
      // A read of 0 (the peer closed) or an error ends the pair. Example: with 100 bytes queued
      // and send taking 40, 60 stay queued, and this side is not read again until they are gone.
      if ((from_events & (POLLIN | POLLHUP | POLLERR)) != 0 && queue.empty()) {
        char buf[65536];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) return false;
        queue.assign(buf, static_cast<std::size_t>(n));
      }
      if ((to_events & POLLOUT) != 0 && !queue.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
        ssize_t n = ::send(to, queue.data(), queue.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) return false;
        if (n > 0) queue.erase(0, static_cast<std::size_t>(n));
      }
      return true;
    };
    std::vector<Pair> kept;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = pairs[i];
      // Pair i's client and server entries are at 2+2i and 3+2i. A pair accepted this turn has no
      // poll entry and gets no events, so its pumps do nothing until the next turn.
      short ce = i < polled ? fds[2 + 2 * i].revents : 0, se = i < polled ? fds[3 + 2 * i].revents : 0;
      // If the first direction fails, the second is skipped and the pair is closed.
      bool ok = pump(p.client, ce, p.to_server, p.server, se) && pump(p.server, se, p.to_client, p.client, ce);
      if (ok) {
        kept.push_back(std::move(p));
      } else {
        ::close(p.client);
        ::close(p.server);
      }
    }
    pairs = std::move(kept);
  }
  for (const Pair& p : pairs) {
    ::close(p.client);
    ::close(p.server);
  }
  for (int c : unanswered) ::close(c);
}

// Only the IPv4 table is read, and the first line whose two ports match is returned; addresses are
// not compared.
std::optional<TcpSocketState> TcpSocket(int local_port, int remote_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer)) continue;
    // Example: local "0100007F:1F90" gives port 0x1F90, which is 8080.
    auto port_of = [](const std::string& addr) { return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16); };
    if (port_of(local) != local_port || port_of(remote) != remote_port) continue;
    TcpSocketState st;
    // Example: queues "00000000:0000001A" give tx_queue 0 and rx_queue 26, and timer "02:000003E8"
    // gives timer 2 and timer_ticks 1000, in clock ticks.
    st.tx_queue = std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
    st.rx_queue = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    st.timer = std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
    st.timer_ticks = std::stol(timer.substr(timer.find(':') + 1), nullptr, 16);
    return st;
  }
  return std::nullopt;
}

}  // namespace orvane::testing

#include "testing/fakes/s3proxy/forward_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <strings.h>

#include <cstdint>
#include <stdexcept>

namespace orvane::testing {

namespace {

// Loops over partial sends. MSG_NOSIGNAL turns a peer that has gone into a failed send instead of
// SIGPIPE, and a send of 0 bytes counts as failure.
bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool WriteAll(int fd, const std::string& s) { return WriteAll(fd, s.data(), s.size()); }

int ConnectLoopback(const std::string& host, int port) {
  if (host != "127.0.0.1") return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether fd is readable before the proxy stops.
bool Readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // A wake from the stop fd wins even when fd is readable too. Hang-up or error on fd also counts
  // as readable, so the recv that follows is what sees it.
  return fds[1].revents == 0;
}

// Bytes both ways until either side closes or the proxy stops.
void Relay(int a, int b, int stop_fd) {
  char buf[65536];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before data, so bytes still pending are dropped once the proxy stops.
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // A recv of 0 (one side closed) or any error ends both directions at once; there is no
      // half-close.
      if (n <= 0 || !WriteAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace

ForwardProxy::ForwardProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("the proxy cannot listen");
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, once listen_fd_, port_ and stop_fd_ are set, because Accept reads them.
  acceptor_ = std::jthread([this] { Accept(); });
}

ForwardProxy::~ForwardProxy() {
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // The acceptor is joined before the connections are taken, so it cannot add a thread after the
  // swap.
  acceptor_.join();
  std::vector<std::jthread> connections;
  {
    std::lock_guard lk(mu_);
    connections.swap(connections_);
  }
  // Clearing joins each jthread. The swap lets this wait happen without holding mu_, which a Serve
  // about to record its line would need.
  connections.clear();  // joined
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void ForwardProxy::RefuseConnect(std::string status) {
  std::lock_guard lk(mu_);
  refuse_ = std::move(status);
}

std::vector<std::string> ForwardProxy::RequestLines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

void ForwardProxy::Accept() {
  while (Readable(listen_fd_, stop_fd_)) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept goes back to poll and waits again.
    if (client < 0) continue;
    std::lock_guard lk(mu_);
    connections_.emplace_back([this, client] {
      Serve(client);
      ::close(client);
    });
  }
}

void ForwardProxy::Serve(int client) {
  // The request's head, and whatever of its body came with it.
  std::string in;
  std::size_t end = std::string::npos;
  char buf[8192];
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    // A head that passes 64 KiB without its blank line, or a stop, ends the connection with no
    // answer.
    if (in.size() > 65536 || !Readable(client, stop_fd_)) return;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  const std::string line = in.substr(0, in.find("\r\n"));
  std::string refuse;
  {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    refuse = refuse_;
  }
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = line.substr(sp2 + 1);
  if (method == "CONNECT") {
    if (!refuse.empty()) {
      WriteAll(client, "HTTP/1.1 " + refuse + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const auto colon = target.rfind(':');
    int up = colon == std::string::npos ? -1 : ConnectLoopback(target.substr(0, colon), std::stoi(target.substr(colon + 1)));
    if (up < 0) {
      WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Bytes the client sent after the head, in the same reads, go on to the server before relaying
    // starts.
    if (WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && WriteAll(up, in.substr(end + 4)))
      Relay(client, up, stop_fd_);
    ::close(up);
    return;
  }
  // "http://127.0.0.1:PORT/path": the same request in origin form, on a
  // connection of its own that the server closes after its answer.
  const std::string scheme = "http://";
  if (!target.starts_with(scheme)) return;
  const auto slash = target.find('/', scheme.size());
  const std::string authority = target.substr(scheme.size(), slash - scheme.size());
  const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
  const auto colon = authority.rfind(':');
  int up = ConnectLoopback(authority.substr(0, colon), colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1)));
  if (up < 0) {
    WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string head = method + " " + path + " " + version + "\r\n";
  std::size_t pos = in.find("\r\n") + 2;
  while (pos < end) {
    const std::size_t next = in.find("\r\n", pos);
    const std::string header = in.substr(pos, next - pos);
    const std::string name = header.substr(0, header.find(':'));
    auto is = [&](const char* h) { return strcasecmp(name.c_str(), h) == 0; };
    // The client's own connection headers are dropped and a single Connection: close is added, so
    // the server ends the exchange and Relay sees that side close.
    if (!is("Proxy-Connection") && !is("Connection")) head += header + "\r\n";
    pos = next + 2;
  }
  head += "Connection: close\r\n\r\n";
  if (WriteAll(up, head) && WriteAll(up, in.substr(end + 4))) Relay(client, up, stop_fd_);
  ::close(up);
}

}  // namespace orvane::testing

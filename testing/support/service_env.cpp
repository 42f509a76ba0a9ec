/*
 * Provides scoped test fixtures: a uniquely named temporary folder, whole-file write and read
 * helpers, and loopback TCP ports that are free, refuse connections, or accept and hang up.
 * HangUpLoopbackPort runs one server thread. That thread accepts each connection, reads up to the
 * end of the request head, records the first line under a mutex for Requests, and then closes the
 * connection. Its destructor stops the thread by closing a pipe that the thread polls alongside
 * the socket.
 */
#include "testing/support/service_env.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace orvane::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    // The process id and a random number make clashes between parallel test processes unlikely. A
    // name that already exists makes create_directory return false, and the loop draws again.
    path_ = base / ("orvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are restored on the folder itself first, so a test that made it unreadable
  // or unwritable does not stop remove_all. Errors are ignored here.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  // Missing parent folders are made first, and trunc replaces any earlier content.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvane::testing

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "testing/support/http_server.h"

namespace orvane::testing {

namespace {

// A TCP socket bound to an ephemeral port of 127.0.0.1; the test fails at
// once when the system gives none.
int BindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // children the test starts do not hold it
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "bind to 127.0.0.1:0: " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // Binding port 0 lets the system pick the port, and getsockname reads it back in network byte
  // order.
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// The port is released before returning, so it is free at that moment but another socket may take
// it later; 0 means binding failed.
int UnusedLoopbackPort() {
  int port = 0;
  if (int fd = BindLoopback(port); fd >= 0) ::close(fd);
  return port;
}

// Without SO_REUSEADDR on this socket no other socket can bind the port, and
// a connection to a bound socket that does not listen is refused.
RefusedLoopbackPort::RefusedLoopbackPort() { fd_ = BindLoopback(port_); }

RefusedLoopbackPort::~RefusedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

HangUpLoopbackPort::HangUpLoopbackPort() {
  fd_ = BindLoopback(port_);
  if (fd_ < 0) return;
  // On failure no thread starts, so the destructor has nothing to join.
  if (::listen(fd_, 16) != 0 || ::pipe(wake_) != 0) {
    ADD_FAILURE() << "listen on 127.0.0.1:" << port_ << ": " << std::strerror(errno);
    return;
  }
  thread_ = std::jthread([this] { Serve(); });
}

HangUpLoopbackPort::~HangUpLoopbackPort() {
  if (wake_[1] >= 0) ::close(wake_[1]);  // wakes the thread: its end of the pipe reads EOF
  if (thread_.joinable()) thread_.join();
  // The read end is closed only after the join, because Serve polls it until it returns.
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> HangUpLoopbackPort::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool HangUpLoopbackPort::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Returns false when poll fails or the wake pipe shows any event, so both loops in Serve end
    // on shutdown. Returns true only when fd itself is ready.
    return n > 0 && fds[1].revents == 0;
  }
}

void HangUpLoopbackPort::Serve() {
  while (WaitReadable(fd_)) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the request head, until the peer closes, or until
    // shutdown.
    while (head.find("\r\n\r\n") == std::string::npos && WaitReadable(c)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      // Only the request line is kept, e.g. "GET /x HTTP/1.1". A head with no CRLF is kept whole,
      // and a connection that sent nothing stores an empty string.
      requests_.push_back(head.substr(0, head.find("\r\n")));
    }
    ::close(c);
  }
}

}  // namespace orvane::testing

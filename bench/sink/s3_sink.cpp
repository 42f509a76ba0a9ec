/*
 * Runs a loopback-only HTTP server that answers part of the S3 API and stores no bodies, only each
 * object's size, ETag, Content-MD5 state, time and part sizes, so a client's uploads can be timed
 * against it. Start binds and spawns AcceptLoop, which gives each connection a thread running
 * Serve. Serve parses each request head, reads the body through ReadBody (hashing it with MD5 when
 * options_.md5 is on) and passes the request to Handle, which picks the operation from method,
 * bucket, key and query and renders the reply. objects_, uploads_, next_upload_ and stats_ are
 * shared under mu_, and conns_ under conn_mu_. ExpectedETag computes, from a local file, the ETag
 * the sink gives with MD5 on.
 */
#include "bench/sink/s3_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string_view>

namespace orvane::bench {

namespace {

// Receive buffer for each connection. Wire::Fill fails once unconsumed bytes fill all of it.
constexpr std::size_t kBufferSize = 256 * 1024;
// A request line or header line with no CRLF within this many pending bytes ends the connection.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxDocument = 16u << 20;  // completion and delete documents
// S3's smallest part size. CompleteMultipartUpload checks it for every part but the last.
constexpr std::int64_t kMinPart = 5 * 1024 * 1024;
constexpr int kMaxPartNumber = 10'000;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Value of one hex digit in either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes. A '%' not followed by two hex digits is kept as it stands, so "%zz" stays
// "%zz". plus_is_space is used for query names and values, where '+' means a space, and is off for
// the path.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = HexValue(s[i + 1]), b = HexValue(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// As S3 encodes keys in listings asked for with encoding-type=url.
std::string UrlEncode(std::string_view s) {
  // Every byte outside letters, digits and -_.~/ becomes %XX in upper-case hex. Bytes are
  // unsigned, so UTF-8 bytes above 0x7F give two digits each.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Escapes the five XML special characters so a key or message can sit inside element text.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Turns entities back into characters: the five named ones and numeric &#NN; or &#xNN; forms. A
// '&' with no later ';' is kept as is, and an unknown named entity is copied whole, semicolon
// included.
std::string XmlUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    auto semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (!ent.empty() && ent[0] == '#') {
      unsigned code = 0;
      // A code point below 0x80 is one byte, below 0x800 two bytes, otherwise three bytes. For
      // example &#xE9; gives 0xE9, which is written as the two bytes C3 A9.
      bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      auto digits = ent.substr(hex ? 2 : 1);
      std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (code < 0x80) {
        out.push_back(static_cast<char>(code));
      } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      }
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    // Skips past the ';'. The loop's ++i then moves to the character after the entity.
    i = semi;
  }
  return out;
}

// The texts of every <tag>...</tag>, in order.
std::vector<std::string> ElementTexts(std::string_view doc, std::string_view tag) {
  // A simple scan, not a parser. Each match ends at the first closing tag after it, so nested
  // same-name elements are not supported. An opening tag with no closing tag ends the search.
  // Attributes on the tag prevent a match.
  std::vector<std::string> out;
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  std::size_t at = 0;
  for (;;) {
    auto b = doc.find(open, at);
    if (b == std::string_view::npos) break;
    auto e = doc.find(close, b + open.size());
    if (e == std::string_view::npos) break;
    out.push_back(XmlUnescape(doc.substr(b + open.size(), e - b - open.size())));
    at = e + close.size();
  }
  return out;
}

// Lower-case hex of n raw bytes, two characters per byte. This is the form ETags take.
std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// Strips one pair of surrounding double quotes, so that a client's "\"abc\"" and a stored "abc"
// compare equal.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// RFC 1123 form in UTC, used for the Date and Last-Modified headers.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// ISO 8601 UTC with zero milliseconds, as used for LastModified in listings.
std::string IsoDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// RAII wrapper around an OpenSSL MD5 context. When constructed with false it holds no context,
// Update does nothing and Finish returns "". This lets callers hash unconditionally and pay only
// when MD5 is on.
struct Md5 {
  EVP_MD_CTX* ctx = nullptr;
  explicit Md5(bool on) {
    if (!on) return;
    ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  }
  ~Md5() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
  void Update(const char* p, std::size_t n) {
    if (ctx) EVP_DigestUpdate(ctx, p, n);
  }
  std::string Finish() {  // 16 raw bytes, or "" when off
    if (!ctx) return {};
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    return std::string(reinterpret_cast<char*>(d), n);
  }
};

// The 16 bytes of a Content-MD5 header, or nothing when it is not one.
std::optional<std::string> DecodeContentMd5(std::string_view b64) {
  // 16 bytes in base64 take 24 characters with padding. EVP_DecodeBlock counts the padded bytes
  // too, so a valid value decodes to 18 bytes, and only the first 16 are the digest.
  if (b64.size() != 24) return std::nullopt;
  unsigned char out[24];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n != 18) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), 16);
}

// One connection's bytes: what has been received and not yet used.
class Wire {
 public:
  // The buffer holds bytes [start_, end_). Pending views them and Use consumes them from the
  // front.
  explicit Wire(int fd) : fd_(fd), buf_(kBufferSize) {}
  std::string_view Pending() const { return {buf_.data() + start_, end_ - start_}; }
  void Use(std::size_t n) { start_ += n; }
  // Receives more; false when the peer has closed or failed.
  bool Fill() {
    // Moves unconsumed bytes to the front so recv has the most room. A pending piece of a request
    // is never split by this, because views are taken again after each Fill.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Full buffer with nothing consumed: receiving more is impossible, so this is treated like a
    // closed peer.
    if (end_ == buf_.size()) return false;
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
  // Loops until every byte is written. MSG_NOSIGNAL turns a write to a closed peer into an error
  // return instead of SIGPIPE.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A line ended by CRLF (without it), receiving as needed.
  std::optional<std::string> Line() {
    for (;;) {
      auto p = Pending();
      auto at = p.find("\r\n");
      if (at != std::string_view::npos) {
        std::string line(p.substr(0, at));
        Use(at + 2);
        return line;
      }
      // Gives up when 64 KiB have arrived with no CRLF, or when the peer closes or fails first.
      if (p.size() >= kMaxHead || !Fill()) return std::nullopt;
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  // Read and write positions in buf_, with start_ <= end_ <= buf_.size().
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace

// One parsed request. Serve fills it and ReadBody adds the body facts; Handle reads it and does
// not change it.
struct S3Sink::Request {
  std::string method;
  std::string path;  // decoded
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  bool close = false;
  std::string bucket, key;
  // The body as read: its length, its MD5 (raw, "" when off) and, for the
  // documents the sink reads, its text.
  std::int64_t body_size = 0;
  std::string body_md5;
  std::string document;
  // Set for POST only: delete and completion documents are the only bodies Handle needs to read.
  bool keep_document = false;

  // Linear search returning the first header with this lower-case name, or null. Repeated headers
  // after the first are never seen.
  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
  // Presence test: a query name given without '=' has value "" yet still counts, as in ?uploads or
  // ?delete.
  bool Has(const std::string& q) const { return query.count(q) != 0; }
  std::string Query(const std::string& q) const {
    auto it = query.find(q);
    return it == query.end() ? "" : it->second;
  }
};

// A multipart upload in progress, keyed in uploads_ by its id. parts is ordered by part number,
// and a part sent again under the same number replaces the earlier one.
struct S3Sink::Upload {
  std::string object;  // "bucket/key"
  struct Part {
    std::int64_t size = 0;
    std::string md5;   // raw
    std::string etag;  // without quotes
    // The "absent", "unchecked" or "verified" state of the part's Content-MD5, computed in Handle.
    std::string content_md5;
  };
  std::map<int, Part> parts;
};

S3Sink::S3Sink(SinkOptions options) : options_(std::move(options)) {}

S3Sink::~S3Sink() { Stop(); }

// Returns the bound port, or -1 with errno set. Reading the port back with getsockname means a
// requested port of 0 yields the one the system picked.
int S3Sink::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return -1;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  // Accepts only a literal IPv4 address whose first octet is 127, so the sink listens on loopback
  // only.
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    errno = EADDRNOTAVAIL;  // loopback only
    return -1;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::listen(listen_fd_, 1024) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts only after port_ is set and the socket is listening.
  acceptor_ = std::jthread([this] { AcceptLoop(); });
  return port_;
}

void S3Sink::Stop() {
  // exchange makes Stop run once, whether called directly or from the destructor.
  if (stopping_.exchange(true)) return;
  // Shutting the listening socket down makes the blocked accept4 return, so AcceptLoop ends and
  // the join below can finish.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<Conn> conns;
  {
    std::lock_guard lk(conn_mu_);
    // Shutdown, not close, makes each Serve's recv fail while the descriptor stays owned by its
    // thread, which closes it itself.
    for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
    conns = std::move(conns_);
    conns_.clear();
  }
  // Joined outside conn_mu_: each thread takes conn_mu_ to close its descriptor, so joining under
  // the lock would deadlock.
  for (auto& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
}

// Called for each new connection, so threads of finished connections are joined and dropped from
// conns_ before the list grows. The joins happen after the lock is released, for the same reason
// as in Stop.
void S3Sink::Reap() {
  std::vector<Conn> finished;
  {
    std::lock_guard lk(conn_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c.thread.join();
}

void S3Sink::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED leave the listener usable. Any other error, such as the one caused
      // by Stop's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // A connection that arrives while Stop is running is closed at once, because Stop has already
    // taken or is about to take conns_.
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Held until the Conn is in conns_. The new thread's final close also takes conn_mu_, so it
    // cannot run before its entry exists.
    std::lock_guard lk(conn_mu_);
    conns_.push_back(Conn{fd, done, std::jthread([this, fd, done] {
                            Serve(fd);
                            {
                              // Closed under the lock, so that Stop never shuts down a number reused since.
                              std::lock_guard l(conn_mu_);
                              ::close(fd);
                            }
                            // Set only after the close, so Reap never joins a thread that still
                            // owns its descriptor.
                            done->store(true);
                          })});
  }
}

namespace {

// code and request_id are inserted without escaping. Every caller passes fixed text or a "SINK"
// id.
std::string ErrorDocument(std::string_view code, std::string_view message, std::string_view resource,
                          std::string_view request_id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) + "</Code><Message>" +
         XmlEscape(message) + "</Message><Resource>" + XmlEscape(resource) + "</Resource><RequestId>" +
         std::string(request_id) + "</RequestId></Error>";
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
  }
}

// A reply before rendering. status defaults to 200 with no body, which is the success reply for
// most operations.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::int64_t content_length = -1;  // for HEAD: the object's, with no body sent
};

// A HEAD answer says the length of what GET would send, and sends nothing.
std::string Render(const Answer& a, const std::string& request_id, bool close, bool head = false) {
  // The reply header always ends with a Content-Length, so keep-alive connections can frame each
  // reply.
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
  out += "x-amz-request-id: " + request_id + "\r\n";
  out += "Date: " + HttpDate(std::time(nullptr)) + "\r\n";
  out += "Server: orvane-s3-sink\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  // Content-Type is added only when there is a body. The HEAD object reply supplies its own
  // through headers.
  if (!a.body.empty()) out += "Content-Type: application/xml\r\n";
  out += "Content-Length: " + std::to_string(a.content_length >= 0 ? a.content_length
                                                                    : static_cast<std::int64_t>(a.body.size())) +
         "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // The body is sent only when content_length is unset and the request is not HEAD. A HEAD of a
  // bucket then reports the XML length, which here is 0.
  if (a.content_length < 0 && !head) out += a.body;
  return out;
}

// Whole means the body was fully consumed. Cut means the peer closed mid-body. Bad means the
// framing was malformed.
enum class BodyEnd { Whole, Cut, Bad };

// Reads the request's body to its end, hashing it and keeping it when asked.
BodyEnd ReadBody(Wire& wire, S3Sink::Request& req, bool md5_on) {
  // Each piece is hashed and counted as it passes through the Wire buffer, so memory use does not
  // grow with body size.
  Md5 md5(md5_on);
  std::int64_t total = 0;
  auto take = [&](std::string_view piece) {
    md5.Update(piece.data(), piece.size());
    total += static_cast<std::int64_t>(piece.size());
    // A piece is kept only while the document would stay within kMaxDocument.
    if (req.keep_document && req.document.size() + piece.size() <= kMaxDocument) req.document.append(piece);
  };
  const std::string* te = req.Header("transfer-encoding");
  // Chunked framing takes precedence over Content-Length when both are present.
  if (te != nullptr && Lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      auto line = wire.Line();
      if (!line) return BodyEnd::Cut;
      std::size_t size = 0;
      // The size is hex and from_chars stops at a ';' extension, so "1a;x=y" gives 26. A line with
      // no hex digit at its start is Bad.
      auto [p, ec] = std::from_chars(line->data(), line->data() + line->size(), size, 16);
      if (ec != std::errc() || p == line->data()) return BodyEnd::Bad;
      // A zero-size chunk ends the body. Any trailer lines after it are read and discarded.
      if (size == 0) {
        // Trailers, up to the empty line.
        for (;;) {
          auto t = wire.Line();
          if (!t) return BodyEnd::Cut;
          if (t->empty()) break;
        }
        break;
      }
      while (size > 0) {
        if (wire.Pending().empty() && !wire.Fill()) return BodyEnd::Cut;
        // Takes what is buffered, up to the rest of the chunk, so one chunk may span several Fill
        // calls.
        auto piece = wire.Pending().substr(0, size);
        take(piece);
        wire.Use(piece.size());
        size -= piece.size();
      }
      auto end = wire.Line();
      if (!end) return BodyEnd::Cut;
      // The CRLF after the chunk data must form an empty line. Any other bytes mean the sizes were
      // wrong.
      if (!end->empty()) return BodyEnd::Bad;
    }
  } else if (const std::string* cl = req.Header("content-length")) {
    std::int64_t left = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), left);
    // The value must be a non-negative decimal and nothing else. "12 " or "-1" is Bad.
    if (ec != std::errc() || p != cl->data() + cl->size() || left < 0) return BodyEnd::Bad;
    while (left > 0) {
      if (wire.Pending().empty() && !wire.Fill()) return BodyEnd::Cut;
      auto piece = wire.Pending().substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                                left, static_cast<std::int64_t>(wire.Pending().size()))));
      take(piece);
      wire.Use(piece.size());
      left -= static_cast<std::int64_t>(piece.size());
    }
  }
  // With neither header, the body is taken as empty: size 0 and the MD5 of no bytes.
  req.body_size = total;
  req.body_md5 = md5.Finish();
  return BodyEnd::Whole;
}

}  // namespace

// Serves requests one after another on one kept-alive connection. Any read failure, or a request
// line with fewer than two spaces, ends it without a reply.
void S3Sink::Serve(int fd) {
  Wire wire(fd);
  while (!stopping_.load()) {
    // The head: request line and headers, up to the empty line.
    Request req;
    auto first = wire.Line();
    if (!first) return;
    if (first->empty()) continue;  // stray line break between requests
    // Splits at the first and last space, so "GET /a b HTTP/1.1" gives the target "/a b".
    auto sp1 = first->find(' ');
    auto sp2 = first->rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = first->substr(0, sp1);
    std::string target = first->substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = first->substr(sp2 + 1);
    // HTTP/1.0 closes after the reply unless overridden. A "Connection: close" header also closes
    // for 1.1.
    req.close = version == "HTTP/1.0";
    for (;;) {
      auto line = wire.Line();
      if (!line) return;
      if (line->empty()) break;
      auto colon = line->find(':');
      // A header line without a colon is skipped, not refused.
      if (colon == std::string::npos) continue;
      std::string value = line->substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      req.headers.emplace_back(Lower(line->substr(0, colon)), std::move(value));
    }
    if (const std::string* c = req.Header("connection"); c != nullptr && Lower(*c) == "close") req.close = true;
    auto q = target.find('?');
    // The path is decoded before the query is split off it, so "/b/a%3Fx" keeps "a?x" in the key.
    // A repeated query name keeps its last value.
    req.path = PercentDecode(target.substr(0, q), false);
    if (q != std::string::npos) {
      std::string_view rest(target);
      rest.remove_prefix(q + 1);
      while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        req.query[PercentDecode(pair.substr(0, eq), true)] =
            eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    }
    // Path style only: "/b/k/x" gives bucket "b" and key "k/x", "/b" gives an empty key (bucket
    // request), and "/" gives an empty bucket (service request).
    std::string_view path(req.path);
    if (!path.empty() && path[0] == '/') path.remove_prefix(1);
    auto slash = path.find('/');
    req.bucket = std::string(path.substr(0, slash));
    if (slash != std::string_view::npos) req.key = std::string(path.substr(slash + 1));
    req.keep_document = req.method == "POST";

    // 100 Continue is sent only when a body is announced, so a client waiting for it starts
    // sending.
    const bool has_body = req.Header("content-length") != nullptr || req.Header("transfer-encoding") != nullptr;
    if (const std::string* e = req.Header("expect"); e != nullptr && Lower(*e) == "100-continue" && has_body) {
      if (!wire.Send("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    const std::string* sha = req.Header("x-amz-content-sha256");
    if (sha != nullptr && sha->starts_with("STREAMING-")) {
      // Never sent by the clients measured here; refused rather than
      // counted wrong.
      Answer a;
      a.status = 501;
      a.body = ErrorDocument("NotImplemented", "the sink does not read aws-chunked bodies", req.path, "sink");
      wire.Send(Render(a, "sink", true));
      return;
    }
    BodyEnd end = ReadBody(wire, req, options_.md5);
    // The connection is dropped with no reply and no state change, so a cut upload leaves no
    // object.
    if (end == BodyEnd::Cut) return;  // nothing is stored of a body that did not arrive whole
    if (end == BodyEnd::Bad) {
      Answer a;
      a.status = 400;
      a.body = ErrorDocument("InvalidRequest", "the body's framing could not be read", req.path, "sink");
      wire.Send(Render(a, "sink", true));
      return;
    }
    std::string response;
    // Handle runs only after the whole body is read, so the next request's bytes sit at the front
    // of the Wire.
    Handle(fd, req, response);
    if (!wire.Send(response) || req.close) return;
  }
}

// Chooses the operation in order: service, bucket, UploadPart, PutObject, create, complete and
// abort multipart, DeleteObject, HeadObject. Everything else gets 501. Each change to shared state
// happens under mu_.
void S3Sink::Handle(int, Request& req, std::string& response) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    // Counted before any check, so refused requests are included in requests and body_bytes.
    seq = ++stats_.requests;
    stats_.body_bytes += static_cast<std::uint64_t>(req.body_size);
  }
  char idbuf[32];
  // Upper-case hex of the sequence number padded to 12 digits: request 26 gets "SINK00000000001A".
  std::snprintf(idbuf, sizeof idbuf, "SINK%012llX", static_cast<unsigned long long>(seq));
  const std::string request_id = idbuf;
  Answer a;
  auto fail = [&](int status, std::string_view code, std::string_view message) {
    // Any headers already set are dropped, so a refusal never carries an ETag.
    a = Answer{};
    a.status = status;
    a.body = ErrorDocument(code, message, req.path, request_id);
    std::lock_guard lk(mu_);
    ++stats_.refused;
  };
  // A made-up ETag where no MD5 is computed: unique, of the usual form.
  auto made_up = [&](std::int64_t size) {
    char b[40];
    // Two 16-digit hex fields give 32 characters, the length of an MD5 hex string. Request 1 with
    // a 5-byte body gives fifteen zeros, 1, fifteen zeros, 5.
    std::snprintf(b, sizeof b, "%016llx%016llx", static_cast<unsigned long long>(seq),
                  static_cast<unsigned long long>(size));
    return std::string(b);
  };
  // Where no MD5 is computed, a body's ETag is the MD5 its Content-MD5
  // names, unchecked: a client that compares the two (as ours does) sees
  // what a store would answer for a whole body.
  auto stated_or_made_up = [&](std::int64_t size) {
    if (const std::string* cm = req.Header("content-md5")) {
      // A Content-MD5 that does not decode falls back to the made-up tag.
      if (auto md5 = DecodeContentMd5(*cm)) return Hex(reinterpret_cast<const unsigned char*>(md5->data()), md5->size());
    }
    return made_up(size);
  };
  // What a body's Content-MD5 says of it: "" when it is refused.
  std::string content_md5 = "absent";
  // With MD5 on, a header that does not decode, or that differs from the body's MD5, is refused
  // before anything is stored.
  if (const std::string* cm = req.Header("content-md5")) {
    if (!options_.md5) {
      content_md5 = "unchecked";
    } else {
      auto want = DecodeContentMd5(*cm);
      if (!want) {
        fail(400, "InvalidDigest", "The Content-MD5 you specified was invalid.");
        response = Render(a, request_id, req.close, req.method == "HEAD");
        return;
      }
      if (*want != req.body_md5) {
        fail(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
        response = Render(a, request_id, req.close, req.method == "HEAD");
        return;
      }
      content_md5 = "verified";
    }
  }
  const std::string object = req.bucket + "/" + req.key;
  const std::string& m = req.method;

  // An empty bucket means the path was "/". Only GET, an empty ListBuckets reply, is answered.
  if (req.bucket.empty()) {
    // The service: ListBuckets.
    if (m == "GET") {
      a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult><Owner><ID>sink</ID></Owner>"
               "<Buckets></Buckets></ListAllMyBucketsResult>";
    } else {
      fail(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
    }
  } else if (req.key.empty()) {
    // Every bucket exists.
    if (m == "HEAD") {
      // No list of buckets is kept. Any bucket name is answered as existing, and PUT or DELETE of
      // a bucket changes nothing.
      a.headers.emplace_back("x-amz-bucket-region", "us-east-1");
    } else if (m == "PUT") {
      a.headers.emplace_back("Location", "/" + req.bucket);
    } else if (m == "GET" && req.Has("location")) {
      a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint "
               "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></LocationConstraint>";
    } else if (m == "GET") {
      // ListObjects (V1) and ListObjectsV2.
      const bool v2 = req.Query("list-type") == "2";
      const bool url = req.Query("encoding-type") == "url";
      const std::string prefix = req.Query("prefix"), delimiter = req.Query("delimiter");
      // For V2, a continuation token is the last key or common prefix of the previous page, sent
      // as is, so it works as a start-after. V1 uses marker the same way.
      std::string after = v2 ? (req.Has("continuation-token") ? req.Query("continuation-token") : req.Query("start-after"))
                             : req.Query("marker");
      int max_keys = 1000;
      // Clamped to 0 through 1000. With 0, the first match sets truncated and nothing is listed.
      if (req.Has("max-keys")) max_keys = std::clamp(std::atoi(req.Query("max-keys").c_str()), 0, 1000);
      auto enc = [&](const std::string& s) { return XmlEscape(url ? UrlEncode(s) : s); };
      std::string contents, prefixes, last;
      int n = 0;
      bool truncated = false;
      {
        std::lock_guard lk(mu_);
        const std::string base = req.bucket + "/";
        std::string last_prefix;
        // objects_ is sorted by "bucket/key", so the scan starts at the later of prefix and after
        // and stops at the first key outside the prefix.
        for (auto it = objects_.lower_bound(base + std::max(prefix, after)); it != objects_.end(); ++it) {
          if (!it->first.starts_with(base + prefix)) break;
          std::string key = it->first.substr(base.size());
          if (key <= after) continue;
          if (!delimiter.empty()) {
            // The delimiter is searched for only after the prefix. With prefix "a/" and delimiter
            // "/", keys "a/b/1", "a/b/2" and "a/c" give the common prefix "a/b/" once and the
            // content "a/c", so n is 2.
            auto d = key.find(delimiter, prefix.size());
            if (d != std::string::npos) {
              std::string cp = key.substr(0, d + delimiter.size());
              // Keys with the same common prefix are next to each other in sorted order, so
              // comparing with the last one is enough to list each prefix once.
              if (cp == last_prefix) continue;
              // Truncation is detected only when one more entry exists beyond max_keys, so a page
              // that exactly ends the listing is not marked truncated.
              if (n == max_keys) {
                truncated = true;
                break;
              }
              last_prefix = cp;
              prefixes += "<CommonPrefixes><Prefix>" + enc(cp) + "</Prefix></CommonPrefixes>";
              last = cp;
              ++n;
              continue;
            }
          }
          if (n == max_keys) {
            truncated = true;
            break;
          }
          const SinkObject& o = it->second;
          contents += "<Contents><Key>" + enc(key) + "</Key><LastModified>" + IsoDate(o.mtime) +
                      "</LastModified><ETag>" + XmlEscape(o.etag) + "</ETag><Size>" + std::to_string(o.size) +
                      "</Size><StorageClass>STANDARD</StorageClass></Contents>";
          last = key;
          ++n;
        }
      }
      std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
                        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                        XmlEscape(req.bucket) + "</Name><Prefix>" + enc(prefix) + "</Prefix>";
      if (v2) {
        doc += "<KeyCount>" + std::to_string(n) + "</KeyCount>";
        if (req.Has("continuation-token"))
          doc += "<ContinuationToken>" + XmlEscape(req.Query("continuation-token")) + "</ContinuationToken>";
        if (truncated) doc += "<NextContinuationToken>" + XmlEscape(last) + "</NextContinuationToken>";
      } else {
        doc += "<Marker>" + enc(req.Query("marker")) + "</Marker>";
        if (truncated) doc += "<NextMarker>" + enc(last) + "</NextMarker>";
      }
      doc += "<MaxKeys>" + std::to_string(max_keys) + "</MaxKeys>";
      if (!delimiter.empty()) doc += "<Delimiter>" + enc(delimiter) + "</Delimiter>";
      if (url) doc += "<EncodingType>url</EncodingType>";
      doc += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>" + contents + prefixes +
             "</ListBucketResult>";
      a.body = std::move(doc);
    } else if (m == "POST" && req.Has("delete")) {
      // Quiet mode means exactly one Quiet element whose text is "true". Then deleted keys are not
      // listed.
      const bool quiet = ElementTexts(req.document, "Quiet") == std::vector<std::string>{"true"};
      std::string deleted;
      {
        std::lock_guard lk(mu_);
        for (const auto& key : ElementTexts(req.document, "Key")) {
          // Each named key is reported as deleted whether or not it existed.
          objects_.erase(req.bucket + "/" + key);
          if (!quiet) deleted += "<Deleted><Key>" + XmlEscape(key) + "</Key></Deleted>";
        }
      }
      a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult "
               "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + deleted + "</DeleteResult>";
    } else if (m == "DELETE") {
      a.status = 204;
    } else {
      fail(501, "NotImplemented", "The sink does not answer this bucket request.");
    }
  } else if (m == "PUT" && req.Has("uploadId")) {
    // UploadPart.
    int number = std::atoi(req.Query("partNumber").c_str());
    if (number < 1 || number > kMaxPartNumber || req.Header("x-amz-copy-source") != nullptr) {
      fail(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive");
    } else {
      std::lock_guard lk(mu_);
      auto it = uploads_.find(req.Query("uploadId"));
      // The upload id must exist and belong to this same bucket and key.
      if (it == uploads_.end() || it->second->object != object) {
        a = Answer{};
        a.status = 404;
        a.body = ErrorDocument("NoSuchUpload", "The specified upload does not exist.", req.path, request_id);
        ++stats_.refused;
      } else {
        // The ETag is the hex MD5 of the body when MD5 is on. Otherwise it is the stated or
        // made-up tag.
        Upload::Part p{req.body_size, req.body_md5, options_.md5 ? Hex(reinterpret_cast<const unsigned char*>(
                                                                            req.body_md5.data()),
                                                                        req.body_md5.size())
                                                                  : stated_or_made_up(req.body_size),
                       content_md5};
        a.headers.emplace_back("ETag", "\"" + p.etag + "\"");
        it->second->parts[number] = std::move(p);
        ++stats_.parts;
      }
    }
  } else if (m == "PUT") {
    if (req.Header("x-amz-copy-source") != nullptr) {
      fail(501, "NotImplemented", "The sink keeps no bodies to copy.");
    } else if (req.Header("content-length") == nullptr && req.Header("transfer-encoding") == nullptr) {
      fail(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
    } else {
      SinkObject o;
      o.size = req.body_size;
      o.etag = "\"" + (options_.md5 ? Hex(reinterpret_cast<const unsigned char*>(req.body_md5.data()),
                                          req.body_md5.size())
                                    : stated_or_made_up(req.body_size)) + "\"";
      o.content_md5 = content_md5;
      o.mtime = std::time(nullptr);
      a.headers.emplace_back("ETag", o.etag);
      std::lock_guard lk(mu_);
      // Replaces any earlier object with this key. objects counts every successful store,
      // overwrites included.
      objects_[object] = std::move(o);
      ++stats_.objects;
    }
  } else if (m == "POST" && req.Has("uploads")) {
    std::string id;
    {
      std::lock_guard lk(mu_);
      char b[48];
      // Ids come from a counter that is never reset, so each is unique for the life of the sink.
      std::snprintf(b, sizeof b, "sink-upload-%llu", static_cast<unsigned long long>(next_upload_++));
      id = b;
      auto u = std::make_unique<Upload>();
      u->object = object;
      uploads_[id] = std::move(u);
    }
    a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult "
             "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>" +
             XmlEscape(req.bucket) + "</Bucket><Key>" + XmlEscape(req.key) + "</Key><UploadId>" + id +
             "</UploadId></InitiateMultipartUploadResult>";
  } else if (m == "POST" && req.Has("uploadId")) {
    // CompleteMultipartUpload: every part named, in order, as uploaded.
    std::vector<std::string> parts_xml = ElementTexts(req.document, "Part");
    std::lock_guard lk(mu_);
    auto it = uploads_.find(req.Query("uploadId"));
    // Only the named parts are used. Parts uploaded but not listed are discarded with the upload.
    if (it == uploads_.end() || it->second->object != object) {
      a.status = 404;
      a.body = ErrorDocument("NoSuchUpload", "The specified upload does not exist.", req.path, request_id);
      ++stats_.refused;
    } else if (parts_xml.empty()) {
      a.status = 400;
      a.body = ErrorDocument("MalformedXML", "The XML you provided was not well-formed or did not validate against "
                                             "our published schema.", req.path, request_id);
      ++stats_.refused;
    } else {
      Upload& u = *it->second;
      SinkObject o;
      std::string md5s;
      int previous = 0;
      std::string problem, problem_code;
      bool all_verified = true, any_absent = false;
      for (std::size_t i = 0; i < parts_xml.size() && problem.empty(); ++i) {
        auto numbers = ElementTexts(parts_xml[i], "PartNumber");
        auto etags = ElementTexts(parts_xml[i], "ETag");
        int number = numbers.empty() ? 0 : std::atoi(numbers[0].c_str());
        // previous starts at 0, so a missing PartNumber, a 0, a repeat or a decrease is refused as
        // out of order.
        if (number <= previous) {
          problem_code = "InvalidPartOrder";
          problem = "The list of parts was not in ascending order. Parts must be ordered by part number.";
          break;
        }
        previous = number;
        auto p = u.parts.find(number);
        // The listed ETag, without its quotes, must equal the stored part's tag.
        if (p == u.parts.end() || etags.empty() || Unquote(etags[0]) != p->second.etag) {
          problem_code = "InvalidPart";
          problem = "One or more of the specified parts could not be found. The part may not have been uploaded, "
                    "or the specified entity tag may not match the part's entity tag.";
          break;
        }
        o.size += p->second.size;
        o.part_sizes.push_back(p->second.size);
        md5s += p->second.md5;
        if (p->second.content_md5 != "verified") all_verified = false;
        if (p->second.content_md5 == "absent") any_absent = true;
      }
      // Sizes only once every part is known to be there, as S3 does.
      for (std::size_t i = 0; problem.empty() && i + 1 < o.part_sizes.size(); ++i) {
        if (o.part_sizes[i] < kMinPart) {
          problem_code = "EntityTooSmall";
          problem = "Your proposed upload is smaller than the minimum allowed size";
        }
      }
      if (!problem.empty()) {
        a.status = 400;
        a.body = ErrorDocument(problem_code, problem, req.path, request_id);
        ++stats_.refused;
      } else {
        std::string tag;
        if (options_.md5) {
          unsigned char d[EVP_MAX_MD_SIZE];
          unsigned n = 0;
          // MD5 of the parts' raw MD5s joined together. For three parts this hashes 48 bytes, and
          // the ETag becomes "<hex>-3".
          EVP_Digest(md5s.data(), md5s.size(), d, &n, EVP_md5(), nullptr);
          tag = Hex(d, n);
        } else {
          tag = made_up(o.size);
        }
        o.etag = "\"" + tag + "-" + std::to_string(parts_xml.size()) + "\"";
        // All parts verified gives "verified". Otherwise any part without Content-MD5 gives
        // "absent", and the rest give "unchecked".
        o.content_md5 = all_verified ? "verified" : any_absent ? "absent" : "unchecked";
        o.mtime = std::time(nullptr);
        a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult "
                 "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Location>/" +
                 XmlEscape(object) + "</Location><Bucket>" + XmlEscape(req.bucket) + "</Bucket><Key>" +
                 XmlEscape(req.key) + "</Key><ETag>" + XmlEscape(o.etag) + "</ETag></CompleteMultipartUploadResult>";
        objects_[object] = std::move(o);
        // Once the object is stored, the upload id no longer exists, so completing it again gets
        // 404.
        uploads_.erase(it);
        ++stats_.objects;
      }
    }
  } else if (m == "DELETE" && req.Has("uploadId")) {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(req.Query("uploadId"));
    if (it == uploads_.end() || it->second->object != object) {
      a.status = 404;
      a.body = ErrorDocument("NoSuchUpload", "The specified upload does not exist.", req.path, request_id);
      ++stats_.refused;
    } else {
      uploads_.erase(it);
      a.status = 204;
    }
  } else if (m == "DELETE") {
    std::lock_guard lk(mu_);
    // 204 whether or not the object existed.
    objects_.erase(object);
    a.status = 204;
  } else if (m == "HEAD") {
    std::lock_guard lk(mu_);
    auto it = objects_.find(object);
    if (it == objects_.end()) {
      a.status = 404;
    } else {
      const SinkObject& o = it->second;
      // Render then reports the object's stored size as Content-Length and sends no body. A
      // missing object gets 404 with Content-Length 0.
      a.content_length = o.size;
      a.headers.emplace_back("ETag", o.etag);
      a.headers.emplace_back("Last-Modified", HttpDate(o.mtime));
      a.headers.emplace_back("Content-Type", "binary/octet-stream");
      a.headers.emplace_back("x-sink-content-md5", o.content_md5);
      if (!o.part_sizes.empty()) {
        std::string sizes;
        // Comma-separated sizes in part order, such as "5242880,1000" for two parts.
        for (auto s : o.part_sizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(s);
        a.headers.emplace_back("x-amz-mp-parts-count", std::to_string(o.part_sizes.size()));
        a.headers.emplace_back("x-sink-part-sizes", sizes);
      }
    }
  } else {
    fail(501, "NotImplemented", "The sink keeps no bodies: it cannot answer this request.");
  }
  response = Render(a, request_id, req.close, req.method == "HEAD");
}

// Computes, from a local file, the ETag the sink gives with MD5 on, in quotes. With no part sizes
// it is the MD5 of the whole file. Otherwise each part_sizes entry takes the next bytes in order
// and the "-count" form is used. Returns "" when the file cannot be opened.
std::string ExpectedETag(const std::string& file, const std::vector<std::int64_t>& part_sizes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::vector<char> buf(1 << 20);
  // The MD5 of the next n bytes (n < 0: all that is left).
  auto md5_of = [&](std::int64_t n) {
    Md5 md5(true);
    // Reads 1 MiB at a time. It stops early at end of file, so a part size larger than the rest of
    // the file hashes only what is there.
    for (std::int64_t left = n; left != 0;) {
      const auto want = left < 0 ? static_cast<std::int64_t>(buf.size())
                                 : std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()));
      in.read(buf.data(), want);
      const auto got = in.gcount();
      if (got <= 0) break;
      md5.Update(buf.data(), static_cast<std::size_t>(got));
      if (left > 0) left -= got;
    }
    return md5.Finish();
  };
  auto hex = [](const std::string& raw) { return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()); };
  if (part_sizes.empty()) return "\"" + hex(md5_of(-1)) + "\"";
  std::string md5s;
  // For sizes {5242880, 100}: the MD5 of the first 5 MiB and of the next 100 bytes are joined (32
  // raw bytes) and hashed again, then "-2" is added.
  for (auto n : part_sizes) md5s += md5_of(n);
  Md5 whole(true);
  whole.Update(md5s.data(), md5s.size());
  return "\"" + hex(whole.Finish()) + "-" + std::to_string(part_sizes.size()) + "\"";
}

// Copies the metadata under mu_ when out is given. A null out just tests existence.
bool S3Sink::Find(const std::string& bucket, const std::string& key, SinkObject* out) const {
  std::lock_guard lk(mu_);
  auto it = objects_.find(bucket + "/" + key);
  if (it == objects_.end()) return false;
  if (out) *out = it->second;
  return true;
}

// A snapshot copied under mu_, consistent across all counters at one moment.
SinkStats S3Sink::Stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

}  // namespace orvane::bench

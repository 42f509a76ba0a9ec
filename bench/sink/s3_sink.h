// A loopback S3 endpoint that keeps no bodies: it answers as S3 does to the
// requests an upload makes (PUT, CreateMultipartUpload, UploadPart,
// CompleteMultipartUpload, AbortMultipartUpload, and the HEAD, listing and
// delete requests around them), reads every body to its end and forgets it.
// What it keeps of each object is its size, its ETag (the MD5 of the body,
// or for a multipart object the MD5 of its parts' MD5s and their count) and
// its parts' sizes, so that a benchmark can check that everything arrived,
// whole, without the server being what limits the run.
//
// It checks what S3 checks of the bytes: a body shorter than its
// Content-Length stores nothing, a Content-MD5 that does not match is
// refused (BadDigest), a completion names existing parts in order with their
// ETags, every part but the last holds at least 5 MiB. Signatures and the
// payload's SHA-256 are not checked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::bench {

struct SinkOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Off: no MD5 is computed, so that one stream is not held to one core's
  // MD5 speed; Content-MD5 is then not checked, the ETag of a PUT or a part
  // is the MD5 its Content-MD5 names, and other ETags are made up.
  bool md5 = true;
};

struct SinkObject {
  std::int64_t size = 0;
  std::string etag;  // with its quotes
  std::vector<std::int64_t> part_sizes;  // multipart objects only
  // "verified": every body carried a Content-MD5 and it matched; "absent":
  // some body carried none; "unchecked": sent, but MD5 is off.
  std::string content_md5;
  std::int64_t mtime = 0;  // Unix seconds
};

struct SinkStats {
  std::uint64_t requests = 0;
  std::uint64_t body_bytes = 0;
  std::uint64_t objects = 0;   // stored by PUT or completion
  std::uint64_t parts = 0;
  std::uint64_t refused = 0;   // error answers
};

// The ETag S3 (and the sink) gives an object of the file's bytes sent in
// parts of these sizes (none: one request): the MD5, or the MD5 of the
// parts' MD5s and their count, with the quotes. Empty when the file cannot
// be read.
std::string ExpectedETag(const std::string& file, const std::vector<std::int64_t>& part_sizes);

class S3Sink {
 public:
  explicit S3Sink(SinkOptions options);
  ~S3Sink();
  S3Sink(const S3Sink&) = delete;
  S3Sink& operator=(const S3Sink&) = delete;

  // Listens; returns the port, or -1 (errno says why).
  int Start();
  // Closes every connection and joins the threads.
  void Stop();
  std::string Endpoint() const { return "http://" + options_.host + ":" + std::to_string(port_); }

  // What is stored under bucket/key, if anything.
  bool Find(const std::string& bucket, const std::string& key, SinkObject* out) const;
  SinkStats Stats() const;

  struct Request;

 private:
  struct Upload;
  void AcceptLoop();
  void Serve(int fd);
  void Handle(int fd, Request& req, std::string& response);
  void Reap();

  SinkOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::jthread acceptor_;

  mutable std::mutex conn_mu_;
  struct Conn {
    int fd;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Conn> conns_;

  mutable std::mutex mu_;
  std::map<std::string, SinkObject> objects_;  // "bucket/key", in key order for listings
  std::map<std::string, std::unique_ptr<Upload>> uploads_;
  std::uint64_t next_upload_ = 1;
  SinkStats stats_;
};

}  // namespace orvane::bench

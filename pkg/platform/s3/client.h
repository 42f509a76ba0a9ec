// Our S3 client: signed requests (SigV4, the real SHA-256 of every body),
// virtual-hosted or path-style addressing, retries with backoff for
// throttling, server errors and transport failures, cancellation through the
// Context, and readable errors. Safe for concurrent use. It never logs, and
// no error text holds a signature, a header value or a secret.
//
// A success is the answer S3 gives, never a status alone: every body the
// store keeps goes with Content-MD5, its answer must hold an ETag, and that
// ETag must be the MD5 of what was sent where it is one (outside SSE-KMS and
// SSE-C); a mismatch is sent again. A web page or a body where S3 sends none
// fails, naming what answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/http/client.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/s3/config.h"

namespace orvane::platform::s3 {

// The detail of an error answer from the server.
struct ResponseError {
  int status = 0;
  std::string code;     // "NoSuchBucket", "SignatureDoesNotMatch", ... ("" for bodiless answers)
  std::string message;  // the server's message
  std::string request_id;
  std::string bucket_region;  // from x-amz-bucket-region, when sent
};

// How failed requests are tried again. Each wait is jittered (between half
// and all of its step) so that clients that failed together do not come
// back together.
struct RetryOptions {
  // Server errors, transport failures, a body changed on the way: at most
  // this many attempts (the first try included), waits doubling from
  // base_delay up to max_delay.
  int max_attempts = 5;
  std::chrono::milliseconds base_delay{200};
  std::chrono::milliseconds max_delay{20'000};
  // Throttling (503 SlowDown, 503 Service Unavailable, 429 and the other
  // throttling codes) says "later", not "broken": it is waited out, with
  // waits doubling from throttle_base_delay up to throttle_max_delay, until
  // they add up to throttle_wait at least; only then is it given up.
  std::chrono::milliseconds throttle_base_delay{1'000};
  std::chrono::milliseconds throttle_max_delay{20'000};
  std::chrono::milliseconds throttle_wait{30'000};
  // Told before each wait between attempts (the attempt about to be waited
  // for, from 2): tests act once the client is waiting.
  std::function<void(int attempt)> on_backoff;
  // Waits between attempts; false when ctx ended first. Empty: a wait that
  // ends with ctx. Tests note the waits in place of sleeping them.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds wait)> sleep;
};

struct ClientOptions {
  std::string region = kDefaultRegion;
  // An S3-compatible service; buckets are then addressed path-style.
  std::string endpoint_url;
  // The bucket's transfer-acceleration endpoint (AWS only).
  bool use_acceleration = false;
  std::shared_ptr<CredentialsProvider> credentials;
  std::string ca_file;
  // Empty: no proxy, whatever the environment says (the settings come from
  // the loaded configuration).
  http::ProxySettings proxy;
  RetryOptions retry;
  std::chrono::milliseconds connect_timeout{10'000};
  // A request that moves no data for this long, or fewer than
  // `stall_min_bytes` in that time while bytes still trickle, is cut off
  // (and retried).
  std::chrono::seconds stall_timeout{60};
  std::size_t stall_min_bytes = 1024;
  // The completion of a multipart upload may take minutes while S3
  // assembles a large object, keeping the connection alive with a little
  // white space now and then: an attempt is given up only after this long
  // in silence...
  std::chrono::seconds complete_stall_timeout{5 * 60};
  // ...and all its attempts together after this long, so that a server that
  // never answers holds the upload no longer than one slow completion may
  // take.
  std::chrono::milliseconds complete_timeout{15 * 60 * 1000};
  // Starts that limit for one completion: a context under the caller's that
  // ends when the limit has run out, and its release. Empty: a deadline
  // complete_timeout ahead. Tests end it on an event of their own.
  std::function<std::pair<base::Context, base::CancelFunc>(const base::Context&)> complete_limit;
};

// From a loaded configuration.
ClientOptions OptionsFrom(const Config& cfg);

struct CompletedPart {
  int number = 0;
  std::string etag;
};

// What a head-object request tells of a stored object.
struct ObjectInfo {
  std::int64_t size = -1;
  std::string etag;  // as sent, quotes included
};

// The number of parts in a multipart object's ETag ("\"<hex>-<parts>\""),
// or nothing when the ETag is not of that form.
std::optional<int> MultipartETagParts(std::string_view etag);

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  base::Status HeadBucket(const base::Context& ctx, const std::string& bucket) const;
  // One request; returns the ETag. `digests` are the body's when the caller
  // has them already (hashed while reading); else they are computed here.
  base::Result<std::string> PutObject(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                      std::string_view body, const std::string& storage_class,
                                      const BodyDigests* digests = nullptr) const;
  // Returns the upload's identifier.
  base::Result<std::string> CreateMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                                  const std::string& key, const std::string& storage_class) const;
  // Returns the part's ETag.
  base::Result<std::string> UploadPart(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, int part_number, std::string_view body,
                                       const BodyDigests* digests = nullptr) const;
  // `object_size` is the bytes of all parts, or -1 when not known. When a
  // retry is answered NoSuchUpload, an earlier try whose answer was lost may
  // have completed the upload: the object is looked up, and an object of
  // `object_size` bytes whose ETag names as many parts counts as completed.
  base::Status CompleteMultipartUpload(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, const std::vector<CompletedPart>& parts,
                                       std::int64_t object_size = -1) const;
  base::Status AbortMultipartUpload(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                    const std::string& upload_id) const;
  base::Result<ObjectInfo> HeadObject(const base::Context& ctx, const std::string& bucket,
                                      const std::string& key) const;

  // Where a request for the bucket (and key) goes, and the path signed.
  struct Target {
    std::string url;   // without the query
    std::string host;  // the Host header
    std::string canonical_uri;
  };
  base::Result<Target> Resolve(const std::string& bucket, const std::string& key) const;

 private:
  struct Call;
  explicit Client(ClientOptions options);
  // `attempts`, when given, is told how many tries were made, and `last`
  // the last failure that was retried.
  base::Result<http::Response> Send(const base::Context& ctx, const Call& call, int* attempts = nullptr,
                                    std::optional<base::Error>* last = nullptr) const;

  ClientOptions options_;
  std::optional<http::Url> endpoint_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace orvane::platform::s3

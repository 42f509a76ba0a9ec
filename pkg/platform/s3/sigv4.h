// AWS Signature Version 4 for requests signed in the Authorization header.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/http/client.h"

namespace orvane::platform::s3 {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // temporary credentials only
  // When temporary credentials run out; nothing for long-term keys.
  std::optional<std::chrono::system_clock::time_point> Expires;
  // Where they came from ("environment", "profile dev", ...), for messages.
  std::string Source;
};

// Hex SHA-256 of data; the hash of an empty body is e3b0c442...b855.
std::string Sha256Hex(std::string_view data);
// The digests an upload's body goes with: the SHA-256 that the signature
// covers, and the MD5 sent as Content-MD5, which the store checks and which
// it answers as the ETag of a single PUT or a part (except under SSE-KMS and
// SSE-C).
struct BodyDigests {
  std::string sha256_hex;
  std::string md5;  // 16 raw bytes

  std::string Md5Base64() const;
  std::string Md5Hex() const;
};
BodyDigests DigestsOf(std::string_view data);
// Both digests fed piece by piece, so that a body is hashed while it is
// read (the bytes are still in the cache) instead of in a second pass.
class BodyDigestStream {
 public:
  BodyDigestStream();
  ~BodyDigestStream();
  BodyDigestStream(const BodyDigestStream&) = delete;
  BodyDigestStream& operator=(const BodyDigestStream&) = delete;
  void Update(const char* data, std::size_t n);
  // The digests of everything fed since the last Finish; starts over.
  BodyDigests Finish();

 private:
  void* sha256_;  // EVP_MD_CTX
  void* md5_;
};
// Raw HMAC-SHA256 bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
// "20130524T000000Z"
std::string AmzDate(std::chrono::system_clock::time_point t);

// What is signed: the request line, the headers to sign and the payload's hash.
struct SigningInput {
  std::string method;         // upper case
  std::string canonical_uri;  // the path exactly as sent, already percent-encoded
  // Query parameters, not encoded; "uploads" is {"uploads", ""}.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers sent and signed; must hold Host. X-Amz-Date and (with a session
  // token) X-Amz-Security-Token are added by Sign.
  http::Headers headers;
  std::string payload_hash;  // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
};

struct SigningScope {
  std::string region;
  std::string service;  // "s3"
};

// The canonical request and the string to sign, exposed for tests.
struct SigningSteps {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  std::string authorization;
};

// Adds X-Amz-Date, X-Amz-Security-Token (when the credentials have one) and
// Authorization to in.headers. Every header given is signed.
SigningSteps Sign(SigningInput& in, const Credentials& creds, const SigningScope& scope,
                  std::chrono::system_clock::time_point now);

// Encodes a query component for SigV4: unreserved characters stay, the rest
// (space included) become %XX with capital hex digits.
std::string SigV4Escape(std::string_view s);
// The query text in canonical order, as it must also be sent.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace orvane::platform::s3

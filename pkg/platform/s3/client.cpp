#include "pkg/platform/s3/client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>

#include "pkg/base/duration.h"
#include "pkg/base/text.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/s3/xml.h"

namespace orvane::platform::s3 {

namespace {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Reads a body kept in memory, so that a retry can send it again.
class SpanReader final : public base::Reader {
 public:
  explicit SpanReader(std::string_view data) : data_(data) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string StatusText(int status) {
  std::string r = Reason(status);
  return r.empty() ? std::to_string(status) : std::to_string(status) + " " + r;
}

// A bucket name that can be a DNS label under a TLS wildcard certificate.
bool VirtualHostable(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return b.front() != '-' && b.back() != '-';
}

bool ThrottlingCode(const std::string& code) {
  static const char* codes[] = {"SlowDown",         "Throttling",         "ThrottlingException",
                                "RequestThrottled", "ServiceUnavailable", "RequestLimitExceeded",
                                "TooManyRequestsException"};
  return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == c; });
}

bool RetryableCode(const std::string& code) {
  static const char* codes[] = {"RequestTimeout", "InternalError",
                                // The body that arrived is not the one sent.
                                "BadDigest", "XAmzContentSHA256Mismatch"};
  return ThrottlingCode(code) ||
         std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == c; });
}

bool ThrottlingStatus(int status) { return status == 429 || status == 503; }
bool RetryableStatus(int status) { return ThrottlingStatus(status) || status == 500 || status == 502 || status == 504; }

bool RetryableTransport(const base::Error& e) {
  const auto* t = e.As<http::TransportError>();
  if (t == nullptr) return false;
  switch (t->kind) {
    case http::TransportErrorKind::ConnectionRefused:
    case http::TransportErrorKind::ConnectTimeout:
    case http::TransportErrorKind::Timeout:
    case http::TransportErrorKind::Other:
      return true;
    default:
      return false;
  }
}

// The wait before the retry that follows the n-th failure of a kind.
std::chrono::milliseconds Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap, int n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double exp = static_cast<double>(base.count()) * static_cast<double>(1ull << std::min(n - 1, 30));
  double top = std::min(static_cast<double>(cap.count()), exp);
  // Jitter, so that clients that failed together do not retry together.
  std::uniform_real_distribution<double> d(top / 2, top);
  return std::chrono::milliseconds(static_cast<long long>(d(rng)));
}

}  // namespace

struct Client::Call {
  std::string op;  // "put object", ... (for messages)
  std::string method;
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  http::Headers headers;
  std::string_view body;
  // A body that the store keeps (a PUT of an object or a part): it goes
  // with Content-MD5, which the store checks, and its answer must hold an
  // ETag, which (outside SSE-KMS and SSE-C) is the MD5 of what it stored.
  bool stored_body = false;
  const BodyDigests* digests = nullptr;  // of the body, known already
  // A success without a body (HEAD, a PUT, an abort). An answer of another
  // kind, a web page above all, is no S3 server's: a captive portal, a
  // gateway or a web server on the wrong port that stored nothing.
  bool bodiless = false;
  // For answers that carry their result in the body: the root element of
  // the document a success must hold. S3 sends the status of a completion
  // before the work is done, so a 200 proves nothing by itself: an <Error>
  // document is that error, and an empty, cut or garbled answer is retried.
  std::string_view ok_root;
  // In place of the client's stall limits.
  std::optional<std::chrono::milliseconds> stall_timeout;
  std::optional<std::size_t> stall_min_bytes;
};

ClientOptions OptionsFrom(const Config& cfg) {
  ClientOptions o;
  o.region = cfg.region.empty() ? kDefaultRegion : cfg.region;
  o.endpoint_url = cfg.endpoint_url;
  o.credentials = cfg.credentials;
  o.ca_file = cfg.ca_file;
  o.proxy = cfg.proxy;
  return o;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}
Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  if (!options.credentials) return base::Err("no credentials given");
  if (options.region.empty()) options.region = kDefaultRegion;
  if (options.retry.max_attempts < 1) options.retry.max_attempts = 1;
  std::shared_ptr<Client> c(new Client(std::move(options)));
  if (!c->options_.endpoint_url.empty()) {
    auto u = http::ParseUrl(c->options_.endpoint_url);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
      return base::Err(base::Errorf("invalid S3 endpoint URL {}: it must look like https://host[:port]",
                                    http::RedactUrl(c->options_.endpoint_url)));
    if (!u->userinfo.empty() || !u->raw_query.empty())
      return base::Err(base::Errorf("invalid S3 endpoint URL {}: it must not hold a user name or a query",
                                    http::RedactUrl(c->options_.endpoint_url)));
    while (!u->path.empty() && u->path.back() == '/') u->path.pop_back();
    c->endpoint_ = *u;
  }
  http::ClientOptions ho;
  ho.timeout = std::chrono::milliseconds(0);  // parts take as long as they take; stalls are caught below
  ho.connect_timeout = c->options_.connect_timeout;
  ho.stall_timeout = c->options_.stall_timeout;
  ho.stall_min_bytes = c->options_.stall_min_bytes;
  ho.max_body = 16u << 20;
  ho.follow_redirects = false;
  ho.ca_file = c->options_.ca_file;
  ho.proxy = c->options_.proxy;
  c->http_ = std::make_unique<http::Client>(ho);
  return c;
}

base::Result<Client::Target> Client::Resolve(const std::string& bucket, const std::string& key) const {
  if (bucket.empty()) return base::Err("bucket name is empty");
  std::string key_path = key.empty() ? "" : "/" + http::PathEncode(key);
  Target t;
  if (endpoint_) {
    // S3-compatible stores are addressed path-style.
    t.host = endpoint_->HostPort();
    t.canonical_uri = endpoint_->path + "/" + http::PathEncode(bucket) + key_path;
    t.url = endpoint_->scheme + "://" + t.host + t.canonical_uri;
    return t;
  }
  const std::string& region = options_.region;
  const std::string domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  if (options_.use_acceleration) {
    if (!VirtualHostable(bucket))
      return base::Err(base::Errorf("bucket {} cannot use transfer acceleration: its name is not a DNS label", bucket));
    t.host = bucket + ".s3-accelerate." + domain;
    t.canonical_uri = key_path.empty() ? "/" : key_path;
  } else if (VirtualHostable(bucket)) {
    t.host = bucket + ".s3." + region + "." + domain;
    t.canonical_uri = key_path.empty() ? "/" : key_path;
  } else {
    // Dotted names would not match the certificate of a virtual host.
    t.host = "s3." + region + "." + domain;
    t.canonical_uri = "/" + http::PathEncode(bucket) + key_path;
  }
  t.url = "https://" + t.host + t.canonical_uri;
  return t;
}

namespace {

// A 2xx answer without the whole result document it must hold.
base::Error IncompleteAnswer(const http::Response& resp, std::string_view root) {
  ResponseError d;
  d.status = resp.status;
  d.request_id = resp.Header("x-amz-request-id").value_or("");
  const std::string what = base::TrimSpace(resp.body).empty()
                               ? std::string("the server sent an empty answer")
                               : fmt::format("the server's answer is cut off or not a whole {} document", root);
  return base::Error(what + " (" + StatusText(resp.status) + ")").WithDetail(d);
}

bool HtmlAnswer(const http::Response& resp) {
  const std::string type = base::ToLower(resp.Header("Content-Type").value_or(""));
  return type.starts_with("text/html") || type.starts_with("application/xhtml");
}

// What answered in place of an S3 server, in a few words: the status, the
// kind of content, a missing ETag, the server's name and the start of the
// page, so that the user can tell a sign-in page from a web server.
base::Error NotAnS3Answer(const http::Response& resp, std::string_view host, bool etag_missing) {
  std::vector<std::string> about{StatusText(resp.status)};
  if (auto type = resp.Header("Content-Type"); type && !type->empty()) about.push_back(base::Printable(*type));
  if (etag_missing) about.push_back("no ETag");
  if (auto server = resp.Header("Server"); server && !server->empty())
    about.push_back("server " + base::Printable(*server));
  std::string text = fmt::format("the server at {} did not answer as S3 does ({})", host, base::Join(about, ", "));
  // The page's first words, its white space folded.
  std::string start;
  bool cut = false;
  for (char ch : base::TrimSpace(resp.body)) {
    const bool space = ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t';
    if (space && (start.empty() || start.back() == ' ')) continue;
    // About 100 bytes, never half a character.
    if (start.size() >= 100 && (static_cast<unsigned char>(ch) & 0xC0) != 0x80) {
      cut = true;
      break;
    }
    start += space ? ' ' : ch;
  }
  if (!start.empty()) text += fmt::format(": \"{}{}\"", base::Printable(start), cut ? "…" : "");
  ResponseError d;
  d.status = resp.status;
  return base::Error(text).WithDetail(d);
}

// The ETag of a single PUT or a part is the MD5 of what the store holds,
// except under SSE-KMS and SSE-C (and their ETags say nothing of it).
bool ETagIsMd5(const http::Response& resp) {
  const std::string sse = base::ToLower(resp.Header("x-amz-server-side-encryption").value_or(""));
  if (sse.starts_with("aws:kms")) return false;
  return !resp.Header("x-amz-server-side-encryption-customer-algorithm");
}

std::string UnquotedETag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return base::ToLower(etag);
}

// S3 refuses a signature whose time is more than 15 minutes from its own.
constexpr auto kAllowedSkew = std::chrono::minutes(15);

// The server's clock as its Date header gives it, when that is more than
// the allowed skew from ours: an answer without a body (to HEAD) cannot
// say RequestTimeTooSkewed, but its Date header still tells.
std::optional<std::string> SkewedServerTime(const http::Response& resp) {
  const auto date = resp.Header("Date");
  if (!date) return std::nullopt;
  // "Wed, 17 Dec 2026 07:00:00 GMT", read without the locale's names.
  std::tm tm{};
  char month[4] = {};
  int used = 0;
  if (std::sscanf(date->c_str(), "%*3s, %d %3s %d %d:%d:%d GMT%n", &tm.tm_mday, month, &tm.tm_year, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &used) != 6 ||
      static_cast<std::size_t>(used) != date->size())
    return std::nullopt;
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto m = std::find(std::begin(kMonths), std::end(kMonths), std::string_view(month));
  if (m == std::end(kMonths)) return std::nullopt;
  tm.tm_mon = static_cast<int>(m - std::begin(kMonths));
  tm.tm_year -= 1900;
  const auto theirs = std::chrono::system_clock::from_time_t(timegm(&tm));
  const auto now = std::chrono::system_clock::now();
  if (theirs - now <= kAllowedSkew && now - theirs <= kAllowedSkew) return std::nullopt;
  return base::Printable(*date);
}

base::Error ResponseErrorOf(const std::string& bucket, const std::string& region, const http::Response& resp) {
  ResponseError d;
  d.status = resp.status;
  d.code = XmlElementText(resp.body, "Code").value_or("");
  d.message = XmlElementText(resp.body, "Message").value_or("");
  d.request_id = resp.Header("x-amz-request-id").value_or(XmlElementText(resp.body, "RequestId").value_or(""));
  d.bucket_region = resp.Header("x-amz-bucket-region").value_or(XmlElementText(resp.body, "Region").value_or(""));
  const std::string server = d.code.empty() ? "" : d.code + (d.message.empty() ? "" : ": " + d.message);
  // "what happened[: the server's words] (status)"
  auto compose = [&](std::string what) {
    if (!server.empty()) what += (what.empty() ? "" : ": ") + server;
    if (what.empty()) what = "the server answered";
    return what + " (" + StatusText(d.status) + ")";
  };
  std::string text;
  if (d.code == "RequestTimeTooSkewed") {
    // Signatures carry the time: a clock that is off is refused like a bad key.
    const std::string ours = XmlElementText(resp.body, "RequestTime").value_or("");
    const std::string theirs = XmlElementText(resp.body, "ServerTime").value_or("");
    std::string why = "this machine's clock differs from the server's by more than the server allows";
    if (!ours.empty() && !theirs.empty()) why += fmt::format(" (request time {}, server time {})", ours, theirs);
    text = compose(why + ": correct the clock");
  } else if (d.status == 301 || d.code == "PermanentRedirect" ||
      (d.code == "AuthorizationHeaderMalformed" && !d.bucket_region.empty())) {
    if (!d.bucket_region.empty() && d.bucket_region != region) {
      text = fmt::format("bucket {} is in region {}, not {}: set the region to {} ({})", bucket, d.bucket_region,
                         region, d.bucket_region, StatusText(d.status));
    } else {
      text = compose(fmt::format("bucket {} is in another region than {}: set the bucket's region", bucket, region));
    }
  } else if (auto server_time = d.status == 403 && d.code.empty() ? SkewedServerTime(resp) : std::nullopt) {
    text = compose(fmt::format(
        "this machine's clock differs from the server's by more than the server allows (server time {}): correct "
        "the clock",
        *server_time));
  } else if (d.status == 403) {
    std::string why = d.code == "SignatureDoesNotMatch" ? "the secret access key does not match the access key"
                      : d.code == "InvalidAccessKeyId"  ? "the access key is not known to the server"
                      : d.code == "ExpiredToken"        ? "the session token has expired"
                      : d.code.empty() ? "the credentials were refused or lack permission for bucket " + bucket
                                       : "";
    text = "access denied: " + compose(why);
  } else if (d.status == 404 && (d.code.empty() || d.code == "NoSuchBucket")) {
    text = compose(fmt::format("bucket {} does not exist", bucket));
  } else {
    text = compose("");
  }
  return base::Error(text).WithDetail(d);
}

}  // namespace

base::Result<http::Response> Client::Send(const base::Context& ctx, const Call& call, int* attempts,
                                          std::optional<base::Error>* last_out) const {
  std::string what = call.op + " " + call.bucket + (call.key.empty() ? "" : "/" + call.key);
  auto target = Resolve(call.bucket, call.key);
  if (!target) return base::Err(base::Wrapf(target.error(), "{}", what));
  std::optional<BodyDigests> computed;
  const BodyDigests* digests = call.digests;
  if (call.stored_body && digests == nullptr) digests = &computed.emplace(DigestsOf(call.body));
  const std::string payload_hash = digests          ? digests->sha256_hex
                                   : call.body.empty() ? std::string(kEmptySha256)
                                                       : Sha256Hex(call.body);
  const std::string md5_hex = digests ? digests->Md5Hex() : "";
  const std::string query = CanonicalQuery(call.query);
  const std::string url = query.empty() ? target->url : target->url + "?" + query;

  const RetryOptions& policy = options_.retry;
  std::optional<base::Error> last;
  int attempt = 0;
  int faults = 0, throttles = 0;  // failures of each kind so far
  std::chrono::milliseconds throttled_for{0};  // the waits after throttling
  std::chrono::milliseconds wait{0};  // before the next attempt
  bool throttled_last = false;
  // Whether another attempt follows the failure e.
  auto retry = [&](base::Error e, bool throttled) {
    last = std::move(e);
    if (last_out) *last_out = last;
    throttled_last = throttled;
    if (throttled) {
      if (throttled_for >= policy.throttle_wait) return false;
      wait = Backoff(policy.throttle_base_delay, policy.throttle_max_delay, ++throttles);
      throttled_for += wait;
      return true;
    }
    if (++faults >= policy.max_attempts) return false;
    wait = Backoff(policy.base_delay, policy.max_delay, faults);
    return true;
  };
  bool gave_up = false;
  for (;;) {
    if (++attempt > 1) {
      if (policy.on_backoff) policy.on_backoff(attempt);
      if (!(policy.sleep ? policy.sleep(ctx, wait) : ctx.SleepFor(wait))) break;
    }
    if (attempts) *attempts = attempt;
    auto creds = options_.credentials->Retrieve(ctx);
    if (!creds) return base::Err(base::Wrapf(creds.error(), "{}: failed to get credentials", what));

    SigningInput in;
    in.method = call.method;
    in.canonical_uri = target->canonical_uri;
    in.query = call.query;
    in.headers = call.headers;
    if (digests) in.headers.emplace_back("Content-MD5", digests->Md5Base64());
    in.headers.emplace_back("Host", target->host);
    in.headers.emplace_back("X-Amz-Content-Sha256", payload_hash);
    in.payload_hash = payload_hash;
    Sign(in, *creds, SigningScope{options_.region, "s3"}, std::chrono::system_clock::now());

    http::Request req;
    req.method = call.method;
    req.url = url;
    req.headers = std::move(in.headers);
    req.stall_timeout = call.stall_timeout;
    req.stall_min_bytes = call.stall_min_bytes;
    SpanReader body(call.body);
    if (!call.body.empty()) {
      req.body_reader = &body;
      req.body_size = static_cast<std::int64_t>(call.body.size());
    }
    auto resp = http_->Do(ctx, req);
    if (!resp) {
      if (ctx.Done()) return base::Err(base::Wrapf(resp.error(), "{}", what));
      if (RetryableTransport(resp.error())) {
        if (retry(resp.error(), false)) continue;
        gave_up = true;
        break;
      }
      return base::Err(base::Wrapf(resp.error(), "{}", what));
    }
    bool ok = resp->status >= 200 && resp->status < 300;
    // A web page is never S3's answer, nor one a retry would change.
    if (ok && (call.bodiless || call.stored_body || !call.ok_root.empty()) && HtmlAnswer(*resp))
      return base::Err(base::Wrapf(
          NotAnS3Answer(*resp, target->host, call.stored_body && resp->Header("ETag").value_or("").empty()), "{}",
          what));
    if (ok && !call.ok_root.empty()) {
      auto root = XmlDocumentRoot(resp->body);
      if (root == "Error") {
        ok = false;
      } else if (root != call.ok_root) {
        if (retry(IncompleteAnswer(*resp, call.ok_root), false)) continue;
        gave_up = true;
        break;
      }
    }
    if (ok && (call.bodiless || call.stored_body)) {
      const bool etag_missing = call.stored_body && resp->Header("ETag").value_or("").empty();
      if (etag_missing || (call.bodiless && !base::TrimSpace(resp->body).empty()))
        return base::Err(base::Wrapf(NotAnS3Answer(*resp, target->host, etag_missing), "{}", what));
    }
    if (ok && call.stored_body && ETagIsMd5(*resp)) {
      const std::string etag = UnquotedETag(*resp->Header("ETag"));
      if (etag != md5_hex) {
        // Changed on the way (or in the store): what it holds is not what
        // was sent, and sending it again may store it whole.
        if (retry(base::Errorf("the stored data differs from what was sent: the server's ETag {} is not the MD5 of "
                               "the data sent ({})",
                               base::Printable(*resp->Header("ETag")), md5_hex),
                  false))
          continue;
        gave_up = true;
        break;
      }
    }
    if (ok) return resp;
    base::Error err = ResponseErrorOf(call.bucket, options_.region, *resp);
    const auto* d = err.As<ResponseError>();
    if (RetryableStatus(resp->status) || RetryableCode(d->code)) {
      if (retry(err, ThrottlingStatus(resp->status) || ThrottlingCode(d->code))) continue;
      gave_up = true;
      break;
    }
    return base::Err(base::Wrapf(err, "{}", what));
  }
  if (auto e = ctx.Err(); e && !gave_up) {
    if (last) return base::Err(base::Error::WithCause(fmt::format("{}: {} (after: {})", what, e->message(), last->message()), *e));
    return base::Err(base::Wrapf(*e, "{}", what));
  }
  if (throttled_last)
    return base::Err(base::Wrapf(*last, "{}: gave up after {} attempts and {} of waiting", what, attempt,
                                 base::FormatDuration(throttled_for)));
  return base::Err(base::Wrapf(*last, "{}: gave up after {} attempts", what, attempt));
}

base::Status Client::HeadBucket(const base::Context& ctx, const std::string& bucket) const {
  Call c;
  c.op = "head bucket";
  c.method = "HEAD";
  c.bucket = bucket;
  c.bodiless = true;
  auto r = Send(ctx, c);
  if (!r) return base::Err(r.error());
  return {};
}

base::Result<std::string> Client::PutObject(const base::Context& ctx, const std::string& bucket,
                                            const std::string& key, std::string_view body,
                                            const std::string& storage_class, const BodyDigests* digests) const {
  Call c;
  c.op = "put object";
  c.method = "PUT";
  c.bucket = bucket;
  c.key = key;
  c.body = body;
  c.stored_body = true;
  c.digests = digests;
  c.bodiless = true;
  if (!storage_class.empty()) c.headers.emplace_back("X-Amz-Storage-Class", storage_class);
  auto r = Send(ctx, c);
  if (!r) return base::Err(r.error());
  return *r->Header("ETag");
}

base::Result<std::string> Client::CreateMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                                        const std::string& key,
                                                        const std::string& storage_class) const {
  Call c;
  c.op = "create multipart upload";
  c.method = "POST";
  c.bucket = bucket;
  c.key = key;
  c.query = {{"uploads", ""}};
  c.ok_root = "InitiateMultipartUploadResult";
  if (!storage_class.empty()) c.headers.emplace_back("X-Amz-Storage-Class", storage_class);
  auto r = Send(ctx, c);
  if (!r) return base::Err(r.error());
  auto id = XmlElementText(r->body, "UploadId");
  if (!id || id->empty())
    return base::Err(base::Errorf("create multipart upload {}/{}: the answer holds no UploadId", bucket, key));
  return *id;
}

base::Result<std::string> Client::UploadPart(const base::Context& ctx, const std::string& bucket,
                                             const std::string& key, const std::string& upload_id, int part_number,
                                             std::string_view body, const BodyDigests* digests) const {
  Call c;
  c.op = fmt::format("upload part {} of", part_number);
  c.method = "PUT";
  c.bucket = bucket;
  c.key = key;
  c.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  c.body = body;
  c.stored_body = true;
  c.digests = digests;
  c.bodiless = true;
  auto r = Send(ctx, c);
  if (!r) return base::Err(r.error());
  return *r->Header("ETag");
}

base::Status Client::CompleteMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                             const std::string& key, const std::string& upload_id,
                                             const std::vector<CompletedPart>& parts,
                                             std::int64_t object_size) const {
  std::string doc = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& p : parts)
    doc += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", XmlEscape(p.etag), p.number);
  doc += "</CompleteMultipartUpload>";
  // Silence only: S3 keeps a long completion alive with a little white space.
  Call c;
  c.op = "complete multipart upload";
  c.method = "POST";
  c.bucket = bucket;
  c.key = key;
  c.query = {{"uploadId", upload_id}};
  c.headers = {{"Content-Type", "application/xml"}};
  c.body = doc;
  c.ok_root = "CompleteMultipartUploadResult";
  c.stall_timeout = std::chrono::milliseconds(options_.complete_stall_timeout);
  c.stall_min_bytes = 0;
  int attempts = 0;
  std::optional<base::Error> last;
  auto [bounded, release] =
      options_.complete_limit ? options_.complete_limit(ctx) : base::WithTimeout(ctx, options_.complete_timeout);
  auto r = Send(bounded, c, &attempts, &last);
  const bool out_of_time = !r && bounded.Done() && !ctx.Done();
  release();
  if (r) return {};
  if (out_of_time) {
    // Our own bound, not the caller's cancellation.
    const std::string what = fmt::format("complete multipart upload {}/{}", bucket, key);
    const std::string limit = base::FormatDuration(options_.complete_timeout);
    if (last)
      return base::Err(base::Error::WithCause(
          fmt::format("{}: gave up after {} and {} attempt{}: {}", what, limit, attempts, attempts == 1 ? "" : "s",
                      last->message()),
          *last));
    return base::Err(base::Error::WithCause(fmt::format("{}: no answer within {}", what, limit),
                                            base::ErrDeadlineExceeded()));
  }
  const auto* d = r.error().As<ResponseError>();
  if (attempts > 1 && object_size >= 0 && d != nullptr && d->code == "NoSuchUpload") {
    // The upload is gone after a try whose answer never came: that try may
    // have completed it. The object then holds exactly what was sent, in
    // as many parts.
    auto head = HeadObject(ctx, bucket, key);
    if (head && head->size == object_size && MultipartETagParts(head->etag) == static_cast<int>(parts.size()))
      return {};
  }
  return base::Err(r.error());
}

base::Result<ObjectInfo> Client::HeadObject(const base::Context& ctx, const std::string& bucket,
                                            const std::string& key) const {
  Call c;
  c.op = "head object";
  c.method = "HEAD";
  c.bucket = bucket;
  c.key = key;
  auto r = Send(ctx, c);
  if (!r) return base::Err(r.error());
  ObjectInfo info;
  info.etag = r->Header("ETag").value_or("");
  if (auto len = r->Header("Content-Length")) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
    if (ec == std::errc() && end == len->data() + len->size() && n >= 0) info.size = n;
  }
  return info;
}

std::optional<int> MultipartETagParts(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  auto dash = etag.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == etag.size() || etag.size() - dash > 6)
    return std::nullopt;
  int n = 0;
  for (char ch : etag.substr(dash + 1)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return n;
}

base::Status Client::AbortMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                          const std::string& key, const std::string& upload_id) const {
  Call c;
  c.op = "abort multipart upload";
  c.method = "DELETE";
  c.bucket = bucket;
  c.key = key;
  c.query = {{"uploadId", upload_id}};
  c.bodiless = true;
  auto r = Send(ctx, c);
  if (!r) return base::Err(r.error());
  return {};
}

}  // namespace orvane::platform::s3

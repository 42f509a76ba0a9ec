#include "pkg/platform/s3/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "pkg/base/base64.h"
#include "pkg/base/duration.h"
#include "pkg/base/text.h"
#include "testing/support/digest.h"
#include "testing/fakes/s3proxy/forward_proxy.h"
#include "testing/support/event.h"
#include "testing/support/fake_s3_test_util.h"
#include "testing/support/service_env.h"
#include "testing/support/tls_server.h"

namespace orvane::platform::s3 {
namespace {

using base::Context;
using testing::ErrorReply;
using testing::FakeS3;
using testing::Recorded;
using testing::Reply;

using testing::TestOptions;

std::shared_ptr<Client> MakeClient(ClientOptions o) {
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return *c;
}

TEST(Client, AddressesBucketsAsAwsAndCompatibleStoresExpect) {
  struct Case {
    std::string region, endpoint;
    bool accel;
    std::string bucket, key, url, host, uri;
  };
  const Case cases[] = {
      {"eu-west-1", "", false, "my-bucket", "a/b c+d.txt", "https://my-bucket.s3.eu-west-1.amazonaws.com/a/b%20c%2Bd.txt",
       "my-bucket.s3.eu-west-1.amazonaws.com", "/a/b%20c%2Bd.txt"},
      {"us-east-1", "", false, "my-bucket", "", "https://my-bucket.s3.us-east-1.amazonaws.com/",
       "my-bucket.s3.us-east-1.amazonaws.com", "/"},
      // Dotted (and other non-DNS) names go path-style so the certificate matches.
      {"eu-west-1", "", false, "my.dotted.bucket", "k~1", "https://s3.eu-west-1.amazonaws.com/my.dotted.bucket/k~1",
       "s3.eu-west-1.amazonaws.com", "/my.dotted.bucket/k~1"},
      {"us-west-2", "", false, "Upper_Case", "k", "https://s3.us-west-2.amazonaws.com/Upper_Case/k",
       "s3.us-west-2.amazonaws.com", "/Upper_Case/k"},
      {"cn-north-1", "", false, "b-1", "k", "https://b-1.s3.cn-north-1.amazonaws.com.cn/k",
       "b-1.s3.cn-north-1.amazonaws.com.cn", "/k"},
      {"us-east-1", "", true, "fast-bucket", "k", "https://fast-bucket.s3-accelerate.amazonaws.com/k",
       "fast-bucket.s3-accelerate.amazonaws.com", "/k"},
      {"us-east-1", "http://127.0.0.1:9000", false, "my.bucket", "dir/\xc3\xbc.txt",
       "http://127.0.0.1:9000/my.bucket/dir/%C3%BC.txt", "127.0.0.1:9000", "/my.bucket/dir/%C3%BC.txt"},
      {"us-east-1", "https://store.example:8443/s3/", true, "b", "", "https://store.example:8443/s3/b",
       "store.example:8443", "/s3/b"},
      {"us-east-1", "http://[::1]:9000", false, "b", "k", "http://[::1]:9000/b/k", "[::1]:9000", "/b/k"},
  };
  for (const auto& c : cases) {
    ClientOptions o = TestOptions(c.endpoint);
    o.region = c.region;
    o.use_acceleration = c.accel;
    auto client = MakeClient(o);
    auto t = client->Resolve(c.bucket, c.key);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->url, c.url);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->canonical_uri, c.uri);
  }
  ClientOptions o = TestOptions("");
  o.use_acceleration = true;
  auto t = MakeClient(o)->Resolve("dotted.name", "k");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "bucket dotted.name cannot use transfer acceleration: its name is not a DNS label");
  for (std::string bad : {"ftp://x", "http://user:pw@host", "not a url"}) {
    auto c = Client::New(TestOptions(bad));
    EXPECT_FALSE(c.has_value()) << bad;
    if (!c) {
      EXPECT_EQ(c.error().message().find("pw"), std::string::npos);
    }
  }
}

TEST(Client, RetriesThrottlingAndServerErrorsThenSucceeds) {
  FakeS3 fake;
  std::atomic<int> puts{0};
  fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
    if (r.method != "PUT") return std::nullopt;
    switch (++puts) {
      case 1: return ErrorReply(503, "SlowDown", "Please reduce your request rate.");
      case 2: return ErrorReply(500, "InternalError", "We encountered an internal error.");
      case 3: return Reply{429, "", {}};
      case 4: return ErrorReply(400, "RequestTimeout", "Your socket connection to the server was not read from.");
      default: return std::nullopt;
    }
  });
  auto client = MakeClient(TestOptions(fake.Endpoint()));
  std::string body(100'000, 'z');
  auto etag = client->PutObject(Context::Background(), "b", "k", body, "STANDARD");
  ASSERT_TRUE(etag.has_value()) << etag.error().message();
  EXPECT_EQ(*etag, "\"" + orvane::testing::Md5Hex(body) + "\"");
  EXPECT_EQ(fake.Object("b/k"), body);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) EXPECT_EQ(r.body, body) << "a retry must send the whole body again";
}

// Every body the store keeps goes with its MD5, and an ETag that is not
// that MD5 means the store holds other bytes than were sent (changed on the
// way): the body is sent again. So is one the store refused as changed on
// the way. Under SSE-KMS and SSE-C the ETag is no MD5 and proves nothing.
TEST(Client, AStoredBodyWhoseETagIsNotItsMd5IsSentAgain) {
  const std::string body(100'000, 'q');
  const std::string md5 = orvane::testing::Md5Hex(body);
  std::string raw;
  for (std::size_t i = 0; i < md5.size(); i += 2) raw += static_cast<char>(std::stoi(md5.substr(i, 2), nullptr, 16));
  const std::string md5_base64 = base::Base64Encode(raw);
  const std::string other = "\"" + orvane::testing::Md5Hex("something else") + "\"";
  struct Case {
    const char* name;
    bool part;  // UploadPart, else PutObject
    // The store's answer to the first try (empty: what it says itself).
    std::function<std::optional<Reply>(const Reply& stored)> first;
    int requests;  // the first try included
  };
  auto etag = [](const Reply& stored, std::string value, std::vector<std::pair<std::string, std::string>> more = {}) {
    Reply r = stored;
    for (auto& [k, v] : r.headers) {
      if (k == "ETag") v = value;
    }
    for (auto& h : more) r.headers.push_back(std::move(h));
    return r;
  };
  const std::vector<Case> cases = {
      {"single PUT, other ETag", false, [&](const Reply& r) { return etag(r, other); }, 2},
      {"part, other ETag", true, [&](const Reply& r) { return etag(r, other); }, 2},
      {"an ETag in capitals is the same", false,
       [&](const Reply& r) { return etag(r, "\"" + base::ToUpper(md5) + "\""); }, 1},
      {"an ETag without quotes is the same", true, [&](const Reply& r) { return etag(r, md5); }, 1},
      {"SSE-S3 says nothing against the MD5", false,
       [&](const Reply& r) { return etag(r, other, {{"x-amz-server-side-encryption", "AES256"}}); }, 2},
      {"SSE-KMS", false,
       [&](const Reply& r) {
         return etag(r, "\"d0e8a9b4f6c1e2a3b4c5d6e7f8091a2b\"",
                     {{"x-amz-server-side-encryption", "aws:kms"},
                      {"x-amz-server-side-encryption-aws-kms-key-id", "arn:aws:kms:us-east-1:1:key/k"}});
       },
       1},
      {"SSE-KMS part", true,
       [&](const Reply& r) { return etag(r, other, {{"x-amz-server-side-encryption", "aws:kms:dsse"}}); }, 1},
      {"SSE-C", true,
       [&](const Reply& r) {
         return etag(r, other, {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}});
       },
       1},
      {"BadDigest", false,
       [](const Reply&) {
         return ErrorReply(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
       },
       2},
      {"XAmzContentSHA256Mismatch", true,
       [](const Reply&) {
         return ErrorReply(400, "XAmzContentSHA256Mismatch",
                           "The provided 'x-amz-content-sha256' header does not match what was computed.");
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake;
    std::atomic<int> tries{0};
    fake.SetRewriteAnswer([&](const Recorded& r, const Reply& stored) -> std::optional<Reply> {
      if (r.method != "PUT" || ++tries > 1) return std::nullopt;
      return c.first(stored);
    });
    auto client = MakeClient(TestOptions(fake.Endpoint()));
    base::Result<std::string> got;
    if (c.part) {
      auto id = client->CreateMultipartUpload(Context::Background(), "b", "k", "");
      ASSERT_TRUE(id.has_value());
      got = client->UploadPart(Context::Background(), "b", "k", *id, 1, body);
    } else {
      got = client->PutObject(Context::Background(), "b", "k", body, "");
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(tries.load(), c.requests);
    for (const auto& r : fake.Requests()) {
      if (r.method == "PUT") {
        EXPECT_EQ(r.Header("Content-MD5"), md5_base64);
      }
    }
  }

  // Changed every time: the request fails, saying so.
  FakeS3 fake;
  fake.SetRewriteAnswer([&](const Recorded& r, const Reply& stored) -> std::optional<Reply> {
    if (r.method != "PUT") return std::nullopt;
    return etag(stored, other);
  });
  auto got = MakeClient(TestOptions(fake.Endpoint()))->PutObject(Context::Background(), "b", "k", body, "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "put object b/k: gave up after 5 attempts: the stored data differs from what was "
                                   "sent: the server's ETag " + other + " is not the MD5 of the data sent (" + md5 + ")");
  EXPECT_EQ(fake.Count("PUT"), 5);
}

// A "200 OK" proves nothing by itself: a captive portal, a gateway or a web
// server on the wrong port answers every request so and stores nothing. An
// answer that no S3 server gives fails at once, naming what answered.
TEST(Client, AnAnswerThatIsNotAnS3ServersFailsNamingWhatAnswered) {
  const std::string page =
      "<!DOCTYPE html>\n<html>\n  <head><title>Sign in to Guest Wi-Fi</title></head>\n  <body><form action=\"/login\">"
      "<input name=\"user\"><input name=\"password\" type=\"password\"></form></body>\n</html>\n";
  const Reply portal{200, page, {{"Content-Type", "text/html; charset=utf-8"}, {"Server", "portal/2.1"}}};
  struct Case {
    const char* name;
    std::string op;  // head, put, part, abort
    Reply reply;
    std::string want;  // after the operation's own words
  };
  const std::string head = "the server at 127.0.0.1:PORT did not answer as S3 does (200 OK, text/html; charset=utf-8";
  const std::string start =
      "\"<!DOCTYPE html> <html> <head><title>Sign in to Guest Wi-Fi</title></head> <body><form action=\"/login…\"";
  const std::vector<Case> cases = {
      {"a portal's page to HEAD", "head", Reply{200, "", portal.headers},
       head + ", server portal/2.1)"},
      {"a portal's page to a PUT", "put", portal, head + ", no ETag, server portal/2.1): " + start},
      {"a portal's page to a part", "part", portal, head + ", no ETag, server portal/2.1): " + start},
      {"a portal's page to an abort", "abort", portal, head + ", server portal/2.1): " + start},
      {"a portal's page to a create", "create", portal, head + ", server portal/2.1): " + start},
      {"a portal's page to a completion", "complete", portal, head + ", server portal/2.1): " + start},
      {"a PUT answered without an ETag", "put", Reply{200, "", {}},
       "the server at 127.0.0.1:PORT did not answer as S3 does (200 OK, no ETag)"},
      {"a page with an ETag", "put", Reply{200, "<html>hi</html>", {{"Content-Type", "text/html"}, {"ETag", "\"x\""}}},
       "the server at 127.0.0.1:PORT did not answer as S3 does (200 OK, text/html): \"<html>hi</html>\""},
      {"a body where none belongs", "abort", Reply{200, "hello\x1b[2J", {{"Content-Type", "text/plain"}}},
       "the server at 127.0.0.1:PORT did not answer as S3 does (200 OK, text/plain): \"hello\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake;
    fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
      if (r.method == "POST" && r.Has("uploads") && c.op != "create") return std::nullopt;
      return c.reply;
    });
    auto client = MakeClient(TestOptions(fake.Endpoint()));
    const Context bg = Context::Background();
    base::Status st;
    std::string op;
    if (c.op == "head") {
      op = "head bucket b";
      st = client->HeadBucket(bg, "b");
    } else if (c.op == "put") {
      op = "put object b/k";
      if (auto r = client->PutObject(bg, "b", "k", "data", ""); !r) st = base::Err(r.error());
    } else if (c.op == "part") {
      op = "upload part 1 of b/k";
      auto id = client->CreateMultipartUpload(bg, "b", "k", "");
      ASSERT_TRUE(id.has_value());
      if (auto r = client->UploadPart(bg, "b", "k", *id, 1, "data"); !r) st = base::Err(r.error());
    } else if (c.op == "create") {
      op = "create multipart upload b/k";
      if (auto r = client->CreateMultipartUpload(bg, "b", "k", ""); !r) st = base::Err(r.error());
    } else if (c.op == "complete") {
      op = "complete multipart upload b/k";
      st = client->CompleteMultipartUpload(bg, "b", "k", "upload-1", {{1, "\"e\""}});
    } else {
      op = "abort multipart upload b/k";
      st = client->AbortMultipartUpload(bg, "b", "k", "upload-1");
    }
    ASSERT_FALSE(st.has_value());
    const std::string port = fake.Endpoint().substr(fake.Endpoint().rfind(':') + 1);
    EXPECT_EQ(st.error().message(), op + ": " + base::ReplaceAll(c.want, "PORT", port));
    EXPECT_EQ(fake.Requests().size(), c.op == "part" ? 2u : 1u) << "tried again";
  }
}

TEST(Client, GivesUpAfterTheLastAttempt) {
  FakeS3 fake;
  fake.SetIntercept([](const Recorded&) { return ErrorReply(500, "InternalError", "We encountered an internal error."); });
  ClientOptions o = TestOptions(fake.Endpoint());
  o.retry.max_attempts = 3;
  auto st = MakeClient(o)->PutObject(Context::Background(), "b", "k", "x", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "put object b/k: gave up after 3 attempts: InternalError: We encountered an internal error. (500 Internal "
            "Server Error)");
  const auto* d = st.error().As<ResponseError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 500);
  EXPECT_EQ(d->code, "InternalError");
  EXPECT_EQ(d->request_id, "REQ123");
  EXPECT_EQ(fake.Requests().size(), 3u);
}

// Throttling says "later": it is waited out with jittered waits doubling
// from 1 s up to 20 s, and given up only once they add up to 30 s. Other
// faults keep their five attempts, waits doubling from 200 ms. The client's
// own schedule runs here; its waits are noted, not slept.
TEST(Client, ThrottlingIsWaitedOutForThirtySecondsOtherFaultsFiveAttempts) {
  using std::chrono::milliseconds;
  enum Outcome { Stored, ThrottledOut, FaultedOut };
  struct Case {
    const char* name;
    bool head;
    // The answer to attempt n (from 1); none: the store's own.
    std::function<std::optional<Reply>(int n)> answer;
    Outcome outcome;
    // The kind of each wait, 't' throttling, 'f' another fault (throttled
    // out: as many 't' as it takes).
    std::string waits;
    std::string says;  // the last failure's words
  };
  const Reply slow = ErrorReply(503, "SlowDown", "Please reduce your request rate.");
  const Reply internal = ErrorReply(500, "InternalError", "We encountered an internal error.");
  const std::vector<Case> cases = {
      {"SlowDown every time", false, [&](int) { return slow; }, ThrottledOut, "",
       "SlowDown: Please reduce your request rate. (503 Service Unavailable)"},
      {"503 without a body to HEAD", true, [](int) { return Reply{503, "", {}}; }, ThrottledOut, "",
       "the server answered (503 Service Unavailable)"},
      {"429", false, [](int) { return Reply{429, "", {}}; }, ThrottledOut, "",
       "the server answered (429 Too Many Requests)"},
      {"a throttling code under 400", false,
       [](int) { return ErrorReply(400, "ThrottlingException", "Rate exceeded"); }, ThrottledOut, "",
       "ThrottlingException: Rate exceeded (400 Bad Request)"},
      // Six throttled attempts wait at least 25.5 s of their 30: a seventh
      // is always made.
      {"throttled six times, then stored", false,
       [&](int n) { return n <= 6 ? std::optional<Reply>(slow) : std::nullopt; }, Stored, "tttttt", ""},
      {"internal errors every time", false, [&](int) { return internal; }, FaultedOut, "ffff",
       "InternalError: We encountered an internal error. (500 Internal Server Error)"},
      {"four faults between throttling, then stored", false,
       [&](int n) { return n <= 8 ? std::optional<Reply>(n % 2 ? internal : slow) : std::nullopt; }, Stored,
       "ftftftft", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake;
    std::atomic<int> n{0};
    fake.SetIntercept([&](const Recorded&) { return c.answer(++n); });
    ClientOptions o = TestOptions(fake.Endpoint());
    o.retry = RetryOptions{};  // the real schedule
    std::vector<milliseconds> waits;
    o.retry.sleep = [&](const Context&, milliseconds d) {
      waits.push_back(d);
      return true;
    };
    auto client = MakeClient(o);
    base::Status st;
    if (c.head) {
      st = client->HeadBucket(Context::Background(), "b");
    } else if (auto r = client->PutObject(Context::Background(), "b", "k", "x", ""); !r) {
      st = base::Err(r.error());
    }
    EXPECT_EQ(fake.Requests().size(), waits.size() + 1);
    const std::string kinds = c.outcome == ThrottledOut ? std::string(waits.size(), 't') : c.waits;
    ASSERT_EQ(waits.size(), kinds.size());
    milliseconds throttled{0};
    int throttles = 0, faults = 0;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      const bool t = kinds[i] == 't';
      const milliseconds step = t ? milliseconds(1'000) * (1 << throttles++) : milliseconds(200) * (1 << faults++);
      const milliseconds top = std::min(milliseconds(20'000), step);
      EXPECT_GE(waits[i], top / 2) << "wait " << i;
      EXPECT_LE(waits[i], top) << "wait " << i;
      if (t) throttled += waits[i];
    }
    if (c.outcome == Stored) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const std::string op = c.head ? "head bucket b" : "put object b/k";
    const std::size_t attempts = waits.size() + 1;
    if (c.outcome == ThrottledOut) {
      EXPECT_GE(throttled, milliseconds(30'000)) << "given up before 30 s of waiting";
      EXPECT_LT(throttled - waits.back(), milliseconds(30'000)) << "waited on after 30 s";
      EXPECT_EQ(st.error().message(), fmt::format("{}: gave up after {} attempts and {} of waiting: {}", op, attempts,
                                                  base::FormatDuration(throttled), c.says));
    } else {
      EXPECT_EQ(st.error().message(), fmt::format("{}: gave up after {} attempts: {}", op, attempts, c.says));
    }
  }
}

TEST(Client, ExplainsRefusalsWithoutRetrying) {
  struct Case {
    const char* name;
    bool head;  // HeadBucket, else PutObject
    Reply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"head 403", true, Reply{403, "", {}},
       "head bucket b: access denied: the credentials were refused or lack permission for bucket b (403 Forbidden)"},
      {"head 404", true, Reply{404, "", {}}, "head bucket b: bucket b does not exist (404 Not Found)"},
      {"head 301", true, Reply{301, "", {{"x-amz-bucket-region", "eu-west-1"}}},
       "head bucket b: bucket b is in region eu-west-1, not us-east-1: set the region to eu-west-1 (301 Moved "
       "Permanently)"},
      {"put 301", false, ErrorReply(301, "PermanentRedirect", "The bucket you are attempting to access must be addressed using the specified endpoint."),
       "put object b/k: bucket b is in another region than us-east-1: set the bucket's region: PermanentRedirect: The "
       "bucket you are attempting to access must be addressed using the specified endpoint. (301 Moved Permanently)"},
      {"put bad signature", false,
       ErrorReply(403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided."),
       "put object b/k: access denied: the secret access key does not match the access key: SignatureDoesNotMatch: "
       "The request signature we calculated does not match the signature you provided. (403 Forbidden)"},
      {"put unknown key", false, ErrorReply(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records."),
       "put object b/k: access denied: the access key is not known to the server: InvalidAccessKeyId: The AWS Access "
       "Key Id you provided does not exist in our records. (403 Forbidden)"},
      {"put no bucket", false, ErrorReply(404, "NoSuchBucket", "The specified bucket does not exist"),
       "put object b/k: bucket b does not exist: NoSuchBucket: The specified bucket does not exist (404 Not Found)"},
      {"put bad class", false, ErrorReply(400, "InvalidStorageClass", "The storage class you specified is not valid"),
       "put object b/k: InvalidStorageClass: The storage class you specified is not valid (400 Bad Request)"},
      // Not a matter of rights: the signature's time is too far from the server's.
      {"put skewed clock", false,
       Reply{403,
             "<Error><Code>RequestTimeTooSkewed</Code><Message>The difference between the request time and the "
             "current time is too large.</Message><RequestTime>20240504T100000Z</RequestTime><ServerTime>2024-05-"
             "04T10:20:00Z</ServerTime><MaxAllowedSkewMilliseconds>900000</MaxAllowedSkewMilliseconds></Error>",
             {}},
       "put object b/k: this machine's clock differs from the server's by more than the server allows (request time "
       "20240504T100000Z, server time 2024-05-04T10:20:00Z): correct the clock: RequestTimeTooSkewed: The difference "
       "between the request time and the current time is too large. (403 Forbidden)"},
      {"put skewed clock, no times", false,
       ErrorReply(403, "RequestTimeTooSkewed",
                  "The difference between the request time and the current time is too large."),
       "put object b/k: this machine's clock differs from the server's by more than the server allows: correct the "
       "clock: RequestTimeTooSkewed: The difference between the request time and the current time is too large. (403 "
       "Forbidden)"},
  };
  // An answer to HEAD has no body: the server's Date header tells that the
  // clocks differ, by more than S3's 15 minutes either way.
  auto http_date = [](std::chrono::system_clock::duration from_now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  };
  std::vector<Case> all = cases;
  for (auto off : {std::chrono::hours(1), -std::chrono::hours(2)}) {
    const std::string date = http_date(off);
    all.push_back({"head 403, clocks apart", true, Reply{403, "", {{"Date", date}}},
                   "head bucket b: this machine's clock differs from the server's by more than the server allows "
                   "(server time " + date + "): correct the clock (403 Forbidden)"});
  }
  all.push_back({"head 403, clocks close", true, Reply{403, "", {{"Date", http_date(std::chrono::minutes(2))}}},
                 "head bucket b: access denied: the credentials were refused or lack permission for bucket b (403 "
                 "Forbidden)"});
  for (const auto& c : all) {
    FakeS3 fake;
    fake.SetIntercept([&](const Recorded&) { return c.reply; });
    auto client = MakeClient(TestOptions(fake.Endpoint()));
    base::Status st;
    if (c.head) {
      st = client->HeadBucket(Context::Background(), "b");
    } else if (auto r = client->PutObject(Context::Background(), "b", "k", "x", ""); !r) {
      st = base::Err(r.error());
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(fake.Requests().size(), 1u) << c.name;
  }
}

TEST(Client, RetriesTransportFailuresAndNamesThem) {
  orvane::testing::RefusedLoopbackPort refused;
  int port = refused.port();
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  ClientOptions o = TestOptions(endpoint);
  o.retry.max_attempts = 3;
  auto st = MakeClient(o)->HeadBucket(Context::Background(), "b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "head bucket b: gave up after 3 attempts: Head \"" + endpoint +
                                      "/b\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                      ": connect: connection refused");
  ASSERT_NE(st.error().As<http::TransportError>(), nullptr);
}

TEST(Client, CutsOffAStalledExchange) {
  // The fake holds its answer until the client has given up on it.
  orvane::testing::Event client_returned;
  std::atomic<bool> answered{false};
  FakeS3 fake;
  fake.SetIntercept([&](const Recorded&) -> std::optional<Reply> {
    client_returned.Wait();
    answered = true;
    return Reply{200, "", {}};
  });
  ClientOptions o = TestOptions(fake.Endpoint());
  o.retry.max_attempts = 1;
  o.stall_timeout = std::chrono::seconds(1);
  auto st = MakeClient(o)->HeadBucket(Context::Background(), "b");
  const bool answered_first = answered.load();
  client_returned.Set();
  ASSERT_FALSE(answered_first) << "the client waited for the answer";
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("connection stalled: no data moved for 1000ms"), std::string::npos)
      << st.error().message();
}

// The upload's identifier comes in the body of a 200: an answer cut short
// is retried like a failure, never read for a half identifier.
TEST(Client, ACreateAnsweredWithoutAWholeResultIsRetried) {
  FakeS3 fake;
  std::atomic<int> creates{0};
  fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
    if (r.method == "POST" && r.Has("uploads") && ++creates == 1)
      return Reply{200, "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>upl", {}};
    return std::nullopt;
  });
  auto id = MakeClient(TestOptions(fake.Endpoint()))->CreateMultipartUpload(Context::Background(), "b", "k", "");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "upload-1");
  EXPECT_EQ(creates.load(), 2);
}

// Keys are names, not paths: a key with "." or ".." segments reaches the
// server as the path that was signed, never folded into another object's.
TEST(Client, SendsTheKeyInThePathItSigned) {
  FakeS3 fake;
  auto client = MakeClient(TestOptions(fake.Endpoint()));
  const std::string keys[] = {"../../escape/a.txt", "a/./b", "dir/..", "p/../x"};
  for (const auto& key : keys) {
    auto target = client->Resolve("b", key);
    ASSERT_TRUE(target.has_value());
    ASSERT_TRUE(client->PutObject(Context::Background(), "b", key, "data", "").has_value()) << key;
    EXPECT_EQ(fake.Requests().back().target, target->canonical_uri) << key;
    EXPECT_EQ(fake.Object("b/" + key), "data") << key;
  }
}

TEST(Client, CancellationStopsTheRetries) {
  FakeS3 fake;
  fake.SetIntercept([](const Recorded&) { return ErrorReply(503, "SlowDown", "Please reduce your request rate."); });
  ClientOptions o = TestOptions(fake.Endpoint());
  o.retry.throttle_base_delay = std::chrono::minutes(10);
  o.retry.throttle_max_delay = std::chrono::minutes(10);
  // Cancelled once the client waits to try again.
  orvane::testing::Event waiting;
  o.retry.on_backoff = [&](int) { waiting.Set(); };
  auto client = MakeClient(o);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return client->HeadBucket(ctx, "b"); });
  ASSERT_TRUE(waiting.Wait());
  cancel();
  // The wait between attempts outlasts the safety limit: only the
  // cancellation can end the call in time.
  ASSERT_EQ(pending.wait_for(orvane::testing::kSafetyLimit), std::future_status::ready);
  auto st = pending.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("head bucket b: context canceled")) << st.error().message();
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(Client, ErrorTextsHoldNoSecretOrSignature) {
  FakeS3 fake;
  std::string seen_auth;
  std::mutex mu;
  fake.SetIntercept([&](const Recorded& r) {
    {
      std::lock_guard lk(mu);
      seen_auth = r.Header("Authorization");
    }
    // A real refusal echoes the signature and what was signed.
    return Reply{403,
                 "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not "
                 "match.</Message><AWSAccessKeyId>AKIDTEST</AWSAccessKeyId><SignatureProvided>" +
                     r.Header("Authorization") + "</SignatureProvided><StringToSign>AWS4-HMAC-SHA256 " +
                     r.Header("x-amz-security-token") + "</StringToSign></Error>",
                 {}};
  });
  auto client = MakeClient(TestOptions(fake.Endpoint(), {"AKIDTEST", "SECRETKEYVALUE", "SESSIONTOKENVALUE", {}, "test"}));
  std::vector<std::string> texts;
  texts.push_back(client->HeadBucket(Context::Background(), "b").error().message());
  texts.push_back(client->PutObject(Context::Background(), "b", "k", "data", "").error().message());
  texts.push_back(client->CreateMultipartUpload(Context::Background(), "b", "k", "").error().message());
  std::lock_guard lk(mu);
  ASSERT_FALSE(seen_auth.empty());
  std::string signature = seen_auth.substr(seen_auth.find("Signature=") + 10);
  for (const auto& t : texts) {
    for (const std::string& secret : {std::string("SECRETKEYVALUE"), std::string("SESSIONTOKENVALUE"), signature,
                                      std::string("Signature="), std::string("AWS4-HMAC-SHA256")})
      EXPECT_EQ(t.find(secret), std::string::npos) << t << " holds " << secret;
  }
}

// The client for a configuration loaded from these variables (and no
// files), with quick retries.
std::shared_ptr<Client> ClientFromEnvironment(std::map<std::string, std::string> env) {
  orvane::testing::TempDir none;
  env.emplace("AWS_ACCESS_KEY_ID", "AKIDTEST");
  env.emplace("AWS_SECRET_ACCESS_KEY", "SECRETKEYVALUE");
  env.emplace("AWS_CONFIG_FILE", (none / "config").string());
  env.emplace("AWS_SHARED_CREDENTIALS_FILE", (none / "credentials").string());
  LoadOptions lo;
  lo.region = "us-east-1";
  lo.env = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto cfg = LoadDefaultConfig(lo);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  ClientOptions o = OptionsFrom(*cfg);
  const ClientOptions quick = TestOptions("");
  o.retry = quick.retry;
  return MakeClient(o);
}

// The proxy variables as the AWS command line reads them, HTTP_PROXY in
// capitals too: a plain-http store is reached through the proxy they name,
// or directly where NO_PROXY names its host.
TEST(Client, GoesThroughTheProxyTheVariablesName) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // PROXY stands for the proxy's address
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY", {{"HTTP_PROXY", "PROXY"}}, true},
      {"http_proxy", {{"http_proxy", "PROXY"}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", "PROXY"}}, true},
      {"without a scheme", {{"HTTP_PROXY", "127.0.0.1:PORT"}}, true},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", "PROXY"}}, false},
      {"NO_PROXY names the host", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "example.org,127.0.0.1"}}, false},
      {"no_proxy with the port", {{"HTTP_PROXY", "PROXY"}, {"no_proxy", "127.0.0.1:STORE"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake;
    orvane::testing::ForwardProxy proxy;
    const std::string store_port = fake.Endpoint().substr(fake.Endpoint().rfind(':') + 1);
    std::map<std::string, std::string> env{{"AWS_ENDPOINT_URL", fake.Endpoint()}};
    for (auto [k, v] : c.env) {
      v = base::ReplaceAll(v, "PROXY", proxy.Url());
      v = base::ReplaceAll(v, "PORT", std::to_string(proxy.port()));
      env[k] = base::ReplaceAll(v, "STORE", store_port);
    }
    auto client = ClientFromEnvironment(env);
    ASSERT_TRUE(client->HeadBucket(Context::Background(), "b").has_value());
    ASSERT_TRUE(client->PutObject(Context::Background(), "b", "k", "through", "").has_value());
    EXPECT_EQ(fake.Object("b/k"), "through");
    const auto lines = proxy.RequestLines();
    if (c.proxied) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "HEAD " + fake.Endpoint() + "/b HTTP/1.1");
      EXPECT_EQ(lines[1], "PUT " + fake.Endpoint() + "/b/k HTTP/1.1");
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

// An error that comes from the proxy names it and what it said. A proxy
// that refuses the tunnel is not asked again: that is no fault of the store
// and a retry would change nothing. A proxy that cannot be reached, or
// cannot reach the store, is tried again as the store would be.
TEST(Client, SaysWhatTheProxyDidAndRetriesOnlyWhatMayPass) {
  orvane::testing::RefusedLoopbackPort store;  // never reached: the proxy decides
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(store.port());
  const std::string head = "head bucket b: ";
  const std::string request = "Head \"" + endpoint + "/b\": ";
  struct Case {
    const char* name;
    std::string refuse;  // the proxy's answer to CONNECT; empty: a tunnel
    std::string want;
    std::size_t connects;
  };
  orvane::testing::RefusedLoopbackPort dead;
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead.port());
  const std::vector<Case> cases = {
      {"403", "403 Forbidden", head + request + "proxy PROXY refused the tunnel to 127.0.0.1:STORE: 403 Forbidden", 1},
      {"407", "407 Proxy Authentication Required",
       head + request + "proxy PROXY refused the tunnel to 127.0.0.1:STORE: 407 Proxy Authentication Required", 1},
      {"the store cannot be reached", "",
       head + "gave up after 5 attempts: " + request +
           "proxy PROXY could not open the tunnel to 127.0.0.1:STORE: 502 Bad Gateway",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::ForwardProxy proxy;
    if (!c.refuse.empty()) proxy.RefuseConnect(c.refuse);
    auto client = ClientFromEnvironment({{"AWS_ENDPOINT_URL", endpoint}, {"HTTPS_PROXY", proxy.Url()}});
    auto st = client->HeadBucket(Context::Background(), "b");
    ASSERT_FALSE(st.has_value());
    std::string want = base::ReplaceAll(c.want, "PROXY", proxy.Url());
    EXPECT_EQ(st.error().message(), base::ReplaceAll(want, "STORE", std::to_string(store.port())));
    EXPECT_EQ(proxy.RequestLines().size(), c.connects);
    for (const auto& line : proxy.RequestLines())
      EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(store.port()) + " HTTP/1.1");
  }
  // A proxy where nothing listens, with a password that stays out of the text.
  auto client = ClientFromEnvironment(
      {{"AWS_ENDPOINT_URL", endpoint}, {"https_proxy", "http://user:hunter2@127.0.0.1:" + std::to_string(dead.port())}});
  auto st = client->HeadBucket(Context::Background(), "b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), head + "gave up after 5 attempts: " + request + "proxy " + dead_url + ": dial tcp 127.0.0.1:" +
                                      std::to_string(dead.port()) + ": connect: connection refused");
  const auto* t = st.error().As<http::TransportError>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->kind, http::TransportErrorKind::ConnectionRefused);

  // An address that cannot be used is said at once.
  auto typo = ClientFromEnvironment({{"AWS_ENDPOINT_URL", endpoint}, {"HTTPS_PROXY", "http://127.0.0.1:31 28"}});
  st = typo->HeadBucket(Context::Background(), "b");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(head + request + "proxy http://127.0.0.1:31 28: the address cannot be used: "))
      << st.error().message();
}

// A tunnel that opens carries the TLS exchange with the store itself.
TEST(Client, ReachesAnHttpsStoreThroughATunnel) {
  orvane::testing::TestCertificate cert;
  orvane::testing::TlsLoopbackServer store(cert);
  store.server().Put(R"(/b/k)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("ETag", "\"" + orvane::testing::Md5Hex(req.body) + "\"");
  });
  store.Start();
  orvane::testing::ForwardProxy proxy;
  auto client = ClientFromEnvironment(
      {{"AWS_ENDPOINT_URL", store.Url()}, {"HTTPS_PROXY", proxy.Url()}, {"AWS_CA_BUNDLE", cert.cert_file()}});
  auto etag = client->PutObject(Context::Background(), "b", "k", "tunnelled", "");
  ASSERT_TRUE(etag.has_value()) << etag.error().message();
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  EXPECT_EQ(proxy.RequestLines()[0], "CONNECT 127.0.0.1:" + std::to_string(store.port()) + " HTTP/1.1");
}

// Our requests, as they reach a server, must carry the signature botocore
// computes for them (botocore hashes each body itself).
TEST(Client, SignsEveryRequestAsBotocoreDoes) {
  FakeS3 fake;
  const Credentials creds{"AKIDTEST", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "FwoGZXIvYXdzE//token+=", {}, "t"};
  ClientOptions o = TestOptions(fake.Endpoint(), creds);
  o.region = "eu-central-1";
  auto client = MakeClient(o);
  const Context bg = Context::Background();
  const std::string odd_key = "dir with space/a+b=c&d;e,f(1)!*'~%25\xc3\xbc\xe2\x82\xac.txt";
  ASSERT_TRUE(client->HeadBucket(bg, "my.bucket").has_value());
  ASSERT_TRUE(client->PutObject(bg, "my.bucket", odd_key, std::string("binary\0body\xff", 12), "GLACIER").has_value());
  ASSERT_TRUE(client->PutObject(bg, "my.bucket", "empty", "", "").has_value());
  auto id = client->CreateMultipartUpload(bg, "my.bucket", odd_key, "STANDARD_IA");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto etag = client->UploadPart(bg, "my.bucket", odd_key, *id, 1, std::string(70'000, 'p'));
  ASSERT_TRUE(etag.has_value());
  ASSERT_TRUE(client->CompleteMultipartUpload(bg, "my.bucket", odd_key, *id, {{1, *etag}}).has_value());
  ASSERT_TRUE(client->AbortMultipartUpload(bg, "my.bucket", odd_key, "gone").has_value());

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  nlohmann::json in = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& r : reqs) {
    std::string auth = r.Header("Authorization");
    ours.push_back(auth);
    auto sh = auth.find("SignedHeaders=");
    ASSERT_NE(sh, std::string::npos);
    auto names = base::Split(auth.substr(sh + 14, auth.find(',', sh) - sh - 14), ";");
    // Every x-amz- header sent is signed.
    for (const auto& [k, v] : r.headers) {
      std::string lk = base::ToLower(k);
      if (lk.starts_with("x-amz-")) {
        EXPECT_NE(std::find(names.begin(), names.end(), lk), names.end()) << lk << " not signed";
      }
    }
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& n : names) {
      if (n == "x-amz-date" || n == "x-amz-security-token" || n == "x-amz-content-sha256") continue;
      headers[n] = r.Header(n);
    }
    std::string b64;
    {
      static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const auto& s = r.body;
      for (std::size_t i = 0; i < s.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(s[i]) << 16;
        if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
        if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
        b64 += tbl[(n >> 18) & 63];
        b64 += tbl[(n >> 12) & 63];
        b64 += i + 1 < s.size() ? tbl[(n >> 6) & 63] : '=';
        b64 += i + 2 < s.size() ? tbl[n & 63] : '=';
      }
    }
    in.push_back({{"method", r.method},
                  {"url", fake.Endpoint() + r.target},
                  {"headers", headers},
                  {"body_b64", b64},
                  {"access_key", creds.AccessKeyID},
                  {"secret_key", creds.SecretAccessKey},
                  {"token", creds.SessionToken},
                  {"region", "eu-central-1"},
                  {"amz_date", r.Header("x-amz-date")}});
    EXPECT_EQ(r.Header("x-amz-security-token"), creds.SessionToken);
  }
  orvane::testing::TempDir dir;
  std::string input = (dir / "requests.json").string();
  std::ofstream(input) << in.dump();
  std::string cmd = "/usr/bin/python3 " ORVANE_SOURCE_DIR "/pkg/platform/s3/testdata/botocore_sign.py " + input;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  auto theirs = nlohmann::json::parse(out);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << reqs[i].method << " " << reqs[i].target;
}

}  // namespace
}  // namespace orvane::platform::s3

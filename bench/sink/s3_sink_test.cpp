/*
 * Tests the sink through the platform S3 client and uploader, a plain HTTP client and hand-written
 * bytes on raw sockets, and checks what it stores with Find. SinkTest starts a sink on a free port
 * for each test and points an S3 client at its endpoint. Md5, Hex and RandomBytes work out the
 * expected sizes and ETags without the sink, so each expected value is computed independently of
 * the code under test. Raw sends bytes the clients would never send, such as a cut body or a
 * streaming-signature PUT.
 */
#include "bench/sink/s3_sink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "pkg/base/base64.h"
#include "pkg/base/io.h"
#include "pkg/platform/http/client.h"
#include "pkg/platform/s3/client.h"
#include "pkg/platform/s3/uploader.h"

namespace orvane::bench {
namespace {

namespace s3 = platform::s3;
using base::Context;

// Returns the raw 16-byte digest, not its text: Hex of it is an ETag's content and Base64 of it is
// a Content-MD5 header.
std::string Md5(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Two lowercase digits per byte, high nibble first, so the byte 0xAB gives "ab".
std::string Hex(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The fixed seed gives the same bytes on every run, so a failing comparison repeats.
std::string RandomBytes(std::size_t n) {
  std::mt19937 rng(11);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(sink_.Start(), 0);
    s3::ClientOptions o;
    o.region = "us-east-1";
    o.endpoint_url = sink_.Endpoint();
    o.credentials = s3::StaticCredentials({"AKIDSINK", "SECRETSINK", "", {}, "test"});
    // One attempt, so a refused request comes back as its error code instead of being retried.
    o.retry.max_attempts = 1;
    client_ = *s3::Client::New(o);
  }

  // One request written by hand, on a connection of its own; the answer as
  // received until the sink closes it.
  std::string Raw(const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(sink_.Endpoint().substr(17))));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  S3Sink sink_{SinkOptions{}};
  std::shared_ptr<s3::Client> client_;
};

TEST_F(SinkTest, StoresTheSizeAndTheMd5OfWhatAnUploadSent) {
  // A single request, and a multipart upload of three parts (5, 5, 2 MiB).
  const std::string small = RandomBytes(3000), large = RandomBytes(12 << 20);
  // A 5 MiB part size makes the 12 MiB body three parts (5, 5, 2 MiB) and leaves the 3000-byte
  // body a single request.
  s3::Uploader up(client_, s3::UploaderOptions{5 << 20, 2}, std::make_shared<s3::PartBufferPool>(64u << 20));
  for (const auto* body : {&small, &large}) {
    base::StringReader r(*body);
    auto out = up.Upload(Context::Background(), {"b", body == &small ? "one" : "dir/many", &r, -1, "STANDARD"});
    ASSERT_TRUE(out.has_value()) << out.error().message();
  }
  SinkObject o;
  ASSERT_TRUE(sink_.Find("b", "one", &o));
  EXPECT_EQ(o.size, 3000);
  EXPECT_EQ(o.etag, "\"" + Hex(Md5(small)) + "\"");
  EXPECT_TRUE(o.part_sizes.empty());

  ASSERT_TRUE(sink_.Find("b", "dir/many", &o));
  EXPECT_EQ(o.size, 12 << 20);
  EXPECT_EQ(o.part_sizes, (std::vector<std::int64_t>{5 << 20, 5 << 20, 2 << 20}));
  std::string_view l(large);
  // The raw digests of the parts are joined before hashing, and "-3" is the part count.
  const std::string md5s = Md5(l.substr(0, 5 << 20)) + Md5(l.substr(5 << 20, 5 << 20)) + Md5(l.substr(10 << 20));
  EXPECT_EQ(o.etag, "\"" + Hex(Md5(md5s)) + "-3\"");

  // The benchmarks' check computes the same from the file.
  const std::string file = ::testing::TempDir() + "sink-etag.bin";
  std::ofstream(file, std::ios::binary) << large;
  // Given the part sizes the sink recorded, the file yields the same ETag; with none it yields the
  // plain MD5.
  EXPECT_EQ(ExpectedETag(file, o.part_sizes), o.etag);
  EXPECT_EQ(ExpectedETag(file, {}), "\"" + Hex(Md5(large)) + "\"");
  std::remove(file.c_str());

  // HEAD tells the same, and the upload is gone once completed.
  auto head = client_->HeadObject(Context::Background(), "b", "dir/many");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->size, 12 << 20);
  EXPECT_EQ(head->etag, o.etag);
  // Only the large upload made parts; the small one was a single PUT.
  EXPECT_EQ(sink_.Stats().parts, 3u);
}

TEST_F(SinkTest, RefusesWhatS3Refuses) {
  // A Content-MD5 that does not match the body.
  platform::http::Client http;
  auto put = [&](const std::string& md5) {
    auto r = platform::http::Request::Make("PUT", sink_.Endpoint() + "/b/digest", "hello",
                                           {{"Content-MD5", md5}});
    return *http.Do(Context::Background(), r);
  };
  // The header names the digest of "hellO", so the body "hello" is refused and nothing is stored;
  // a null out asks only whether the key exists.
  auto bad = put(base::Base64Encode(Md5("hellO")));
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("<Code>BadDigest</Code>"), std::string::npos) << bad.body;
  EXPECT_FALSE(sink_.Find("b", "digest", nullptr));
  auto good = put(base::Base64Encode(Md5("hello")));
  EXPECT_EQ(good.status, 200);
  SinkObject o;
  ASSERT_TRUE(sink_.Find("b", "digest", &o));
  EXPECT_EQ(o.content_md5, "verified");

  // Completions: a part not uploaded or of another ETag, parts out of
  // order, a part but the last under 5 MiB, an upload that does not exist.
  auto id = client_->CreateMultipartUpload(Context::Background(), "b", "mp", "");
  ASSERT_TRUE(id.has_value());
  // Both parts are a few bytes, far under 5 MiB, which only matters for a part that is not last.
  auto e1 = client_->UploadPart(Context::Background(), "b", "mp", *id, 1, "tiny");
  auto e2 = client_->UploadPart(Context::Background(), "b", "mp", *id, 2, "end");
  ASSERT_TRUE(e1 && e2);
  struct Case {
    std::vector<s3::CompletedPart> parts;
    const char* code;
  };
  // Part 3 was never uploaded; "0123" is no part's ETag; 2 comes before 1; part 1 is not last and
  // too small. Each refusal leaves the upload open, so the next case reuses its id.
  for (const auto& c : std::vector<Case>{{{{1, *e1}, {3, *e2}}, "InvalidPart"},
                                         {{{1, "\"0123\""}}, "InvalidPart"},
                                         {{{2, *e2}, {1, *e1}}, "InvalidPartOrder"},
                                         {{{1, *e1}, {2, *e2}}, "EntityTooSmall"}}) {
    auto st = client_->CompleteMultipartUpload(Context::Background(), "b", "mp", *id, c.parts);
    ASSERT_FALSE(st.has_value()) << c.code;
    EXPECT_EQ(st.error().As<s3::ResponseError>()->code, c.code);
  }
  // Completing with part 1 alone succeeds because the last part has no minimum, and it ends the
  // upload, so a later part finds no upload.
  EXPECT_TRUE(client_->CompleteMultipartUpload(Context::Background(), "b", "mp", *id, {{1, *e1}}).has_value());
  auto gone = client_->UploadPart(Context::Background(), "b", "mp", *id, 2, "late");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().As<s3::ResponseError>()->code, "NoSuchUpload");
}

TEST_F(SinkTest, ReadsBodiesInEveryFramingAndKeepsNothingOfACutOne) {
  // Cut: 50 of 100 bytes, then the connection ends.
  std::string cut = "PUT /b/cut HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x');
  // A body shorter than its Content-Length gets no answer at all.
  EXPECT_EQ(Raw(cut), "");
  EXPECT_FALSE(sink_.Find("b", "cut", nullptr));

  // Chunked, after asking to continue: the sink says to continue first.
  std::string chunked =
      "PUT /b/chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
  std::string answer = Raw(chunked);
  // The interim 100 Continue comes before the final answer; the chunks add up to 3 + 4 = 7 bytes.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
  SinkObject o;
  ASSERT_TRUE(sink_.Find("b", "chunked", &o));
  EXPECT_EQ(o.size, 7);
  EXPECT_EQ(o.etag, "\"" + Hex(Md5("abcdefg")) + "\"");

  // Streaming signatures would be counted wrong: refused.
  std::string streaming = "PUT /b/s HTTP/1.1\r\nHost: x\r\nx-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n"
                          "Content-Length: 5\r\n\r\nhello";
  EXPECT_TRUE(Raw(streaming).starts_with("HTTP/1.1 501 ")) ;
}

TEST_F(SinkTest, ListsWhatItStoredAsS3Does) {
  platform::http::Client http;
  // The space in the first key is sent percent-encoded in the path.
  for (const char* key : {"p/a b.txt", "p/d/x", "p/d/y", "q/z"}) {
    ASSERT_EQ(http.Do(Context::Background(),
                      platform::http::Request::Make("PUT", sink_.Endpoint() + "/b/" + platform::http::PathEncode(key), "1"))
                  ->status,
              200);
  }
  auto list = [&](const std::string& query) {
    return http.Do(Context::Background(), platform::http::Request::Make("GET", sink_.Endpoint() + "/b?" + query))->body;
  };
  // Under prefix "p/" with delimiter "/", "p/a b.txt" is a key while "p/d/x" and "p/d/y" fold into
  // "p/d/", giving a count of 2; url encoding shows the space as %20.
  std::string v2 = list("list-type=2&prefix=p%2F&delimiter=%2F&encoding-type=url");
  EXPECT_NE(v2.find("<KeyCount>2</KeyCount>"), std::string::npos) << v2;
  EXPECT_NE(v2.find("<Key>p/a%20b.txt</Key>"), std::string::npos) << v2;
  EXPECT_NE(v2.find("<CommonPrefixes><Prefix>p/d/</Prefix></CommonPrefixes>"), std::string::npos) << v2;
  EXPECT_EQ(v2.find("q/z"), std::string::npos) << v2;
  // Without a delimiter and one key per page, the first key in order is returned and becomes the
  // continuation token, unencoded.
  std::string page = list("list-type=2&prefix=p%2F&max-keys=1");
  EXPECT_NE(page.find("<IsTruncated>true</IsTruncated>"), std::string::npos) << page;
  EXPECT_NE(page.find("<NextContinuationToken>p/a b.txt</NextContinuationToken>"), std::string::npos) << page;
  // Starting after "p/a b.txt" leaves "p/d/x" and "p/d/y".
  std::string rest = list("list-type=2&prefix=p%2F&continuation-token=p%2Fa%20b.txt");
  EXPECT_NE(rest.find("<KeyCount>2</KeyCount>"), std::string::npos) << rest;
  EXPECT_NE(rest.find("<Key>p/d/y</Key>"), std::string::npos) << rest;
}

TEST(SinkWithoutMd5, MakesUpETagsAndLeavesContentMd5Unchecked) {
  S3Sink sink(SinkOptions{"127.0.0.1", 0, false});
  ASSERT_GT(sink.Start(), 0);
  platform::http::Client http;
  auto r = http.Do(Context::Background(), platform::http::Request::Make("PUT", sink.Endpoint() + "/b/k", "hello",
                                                                        {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  SinkObject o;
  ASSERT_TRUE(sink.Find("b", "k", &o));
  EXPECT_EQ(o.size, 5);
  EXPECT_EQ(o.content_md5, "unchecked");
  // 34 is 32 hex digits and two quotes; the ETag is taken from the header's digest, not the body,
  // so it differs from the body's MD5.
  EXPECT_EQ(o.etag.size(), 34u);
  EXPECT_NE(o.etag, "\"" + Hex(Md5("hello")) + "\"");
}

}  // namespace
}  // namespace orvane::bench

#include "pkg/platform/s3/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>

#include "pkg/base/base64.h"
#include "testing/support/event.h"
#include "testing/support/fake_s3_test_util.h"

namespace orvane::platform::s3 {
namespace {

using base::Context;
using testing::ErrorReply;
using testing::FakeS3;
using testing::Recorded;
using testing::Reply;

std::string RandomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::shared_ptr<Client> ClientFor(const FakeS3& fake) {
  auto c = Client::New(testing::TestOptions(fake.Endpoint()));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Hands out data in small, uneven reads, and can fail after some bytes.
class TrickleReader final : public base::Reader {
 public:
  explicit TrickleReader(std::string data, std::size_t fail_after = SIZE_MAX)
      : data_(std::move(data)), fail_after_(fail_after) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= fail_after_) return base::Err("disk on fire");
    std::size_t k = std::min({n, data_.size() - pos_, std::size_t{100'000} + pos_ % 777});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    if (on_read) on_read(pos_);
    return k;
  }
  std::function<void(std::size_t)> on_read;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t fail_after_;
};

TEST(Uploader, RaisesThePartSizeToFitTenThousandParts) {
  struct Case {
    std::int64_t configured, size, want;
  };
  const Case cases[] = {
      {10 * kMiB, -1, 10 * kMiB},
      {10 * kMiB, 0, 10 * kMiB},
      {1 * kMiB, 100, kMinPartSize},  // S3 refuses smaller parts
      {10 * kMiB, 10'000 * 10 * kMiB, 10 * kMiB},
      {10 * kMiB, 10'000 * 10 * kMiB + 1, 11 * kMiB},
      {10 * kMiB, 200 * 1024 * kMiB, 21 * kMiB},
      {10 * kMiB, std::int64_t{60'000} * 1024 * 1024 * kMiB, kMaxPartSize},
  };
  for (const auto& c : cases) EXPECT_EQ(EffectivePartSize(c.configured, c.size), c.want) << c.size;
}

TEST(Uploader, SendsAStreamOfAtMostOnePartInOneRequest) {
  FakeS3 fake;
  Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 3, orvane::testing::kSafetyLimit});
  const std::size_t sizes[] = {0, 1, 4096, static_cast<std::size_t>(kMinPartSize)};
  for (std::size_t size : sizes) {
    std::string data = RandomBytes(size);
    TrickleReader r(data);
    std::string key = "single/" + std::to_string(size);
    // The size hint may be wrong; the stream decides.
    auto out = up.Upload(Context::Background(), {"b", key, &r, 17, "STANDARD_IA"});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->parts, 0);
    EXPECT_EQ(out->bytes, static_cast<std::int64_t>(size));
    EXPECT_EQ(fake.Object("b/" + key), data);
    EXPECT_EQ(fake.StorageClassOf("b/" + key), "STANDARD_IA");
  }
  EXPECT_EQ(fake.Count("POST"), 0);
}

// A stream whose size was given far too small (a table's estimate of 500
// bytes a row, for one row of many megabytes) starts as a small object and
// goes on as a multipart upload, its first part no larger than a part.
TEST(Uploader, StreamMuchLongerThanItsSizeHintGoesUpWhole) {
  FakeS3 fake;
  Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
  const auto ps = static_cast<std::size_t>(kMinPartSize);
  struct Case {
    std::size_t size;
    int parts;
  };
  const Case cases[] = {{ps + 1, 2}, {ps + ps / 2, 2}, {2 * ps + 7, 3}, {3 * ps, 3}, {5 * ps + 1, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = RandomBytes(c.size, static_cast<unsigned>(c.size));
    TrickleReader r(data);
    std::string key = "hinted/" + std::to_string(c.size);
    auto out = up.Upload(Context::Background(), {"b", key, &r, 500, "STANDARD"});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->parts, c.parts);
    EXPECT_EQ(out->bytes, static_cast<std::int64_t>(c.size));
    EXPECT_TRUE(fake.Object("b/" + key) == data);
  }
  EXPECT_EQ(fake.OpenUploads(), 0u);
}

TEST(Uploader, UploadsPartsWithBoundedConcurrencyAndMemory) {
  FakeS3 fake;
  const int concurrency = 3;
  Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, concurrency, orvane::testing::kSafetyLimit});
  std::string data = RandomBytes(static_cast<std::size_t>(8 * kMinPartSize + 12345));
  TrickleReader r(data);
  // Parts are held at the server while the reader reads on: they are let go
  // once it waits with all its buffers out, or has read the whole stream.
  // An uploader that reads on past its buffers, or sends more parts than
  // its concurrency, shows it before anything is let go. The first part is
  // also held until a second one arrives: parts sent one at a time would
  // leave it waiting out the limit.
  // Bytes read and not yet let go are in our buffers.
  std::atomic<std::int64_t> released{0};
  std::atomic<std::int64_t> worst{0};
  std::mutex mu;
  std::condition_variable cv;
  bool reader_waits = false;
  bool all_read = false;
  int parts_seen = 0;
  int held = 0;
  int most_held = 0;
  bool overlapped = false;
  up.SetBufferWaitHook([&] {
    {
      std::lock_guard lk(mu);
      reader_waits = true;
    }
    cv.notify_all();
  });
  r.on_read = [&](std::size_t read) {
    std::int64_t in_buffers = static_cast<std::int64_t>(read) - released.load();
    for (std::int64_t w = worst.load(); in_buffers > w && !worst.compare_exchange_weak(w, in_buffers);) {
    }
    {
      std::lock_guard lk(mu);
      reader_waits = false;  // reading again: a buffer came back
      all_read = read == data.size();
    }
    cv.notify_all();
  };
  fake.SetIntercept([&](const Recorded& req) -> std::optional<Reply> {
    if (!req.Has("partNumber")) return std::nullopt;
    std::unique_lock lk(mu);
    ++parts_seen;
    most_held = std::max(most_held, ++held);
    cv.notify_all();
    const bool first = req.params.at("partNumber") == "1";
    const bool let_go = cv.wait_for(lk, orvane::testing::kSafetyLimit, [&] {
      return (reader_waits || all_read) && (!first || parts_seen >= 2);
    });
    if (first) overlapped = let_go;
    --held;
    released += static_cast<std::int64_t>(req.body.size());
    return std::nullopt;
  });
  auto out = up.Upload(Context::Background(), {"b", "big", &r, static_cast<std::int64_t>(data.size()), "GLACIER"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->parts, 9);
  EXPECT_EQ(out->bytes, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(fake.Object("b/big"), data);
  EXPECT_EQ(fake.StorageClassOf("b/big"), "GLACIER");
  EXPECT_LE(most_held, concurrency) << "more parts in flight than the concurrency allows";
  EXPECT_LE(fake.MaxPartsInFlight(), concurrency);
  EXPECT_TRUE(overlapped) << "parts went up one at a time";
  EXPECT_LE(worst.load(), concurrency * kMinPartSize) << "more buffers than the concurrency allows";
  EXPECT_EQ(fake.OpenUploads(), 0u);
}

// Each part's sender hashes its own part, side by side with the others: a
// part must still go with the SHA-256 and MD5 of its own bytes when the
// parts are hashed and sent out of order (the first is held until the last
// has come), and a single request with those of the whole body.
TEST(Uploader, EachBodyGoesWithTheDigestsOfItsOwnBytes) {
  const auto ps = static_cast<std::size_t>(kMinPartSize);
  struct Case {
    std::size_t size;
    int parts;
  };
  const Case cases[] = {{4096, 0}, {ps, 0}, {ps + 1, 2}, {4 * ps + 1000, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FakeS3 fake;
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> arrived;
    bool first_waited = false;
    const std::string last = std::to_string(c.parts);
    fake.SetIntercept([&](const Recorded& req) -> std::optional<Reply> {
      if (!req.Has("partNumber")) return std::nullopt;
      const std::string number = req.params.at("partNumber");
      std::unique_lock lk(mu);
      arrived.insert(number);
      cv.notify_all();
      if (number == "1")
        first_waited = cv.wait_for(lk, orvane::testing::kSafetyLimit, [&] { return arrived.count(last) > 0; });
      return std::nullopt;
    });
    Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 3, orvane::testing::kSafetyLimit});
    std::string data = RandomBytes(c.size, static_cast<unsigned>(c.size));
    TrickleReader r(data);
    auto out = up.Upload(Context::Background(), {"b", "k", &r, static_cast<std::int64_t>(c.size), ""});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->parts, c.parts);
    EXPECT_TRUE(fake.Object("b/k") == data);
    if (c.parts > 1) {
      EXPECT_TRUE(first_waited) << "the first part was not held while the others went";
    }
    int bodies = 0;
    for (const auto& req : fake.Requests()) {
      if (req.method != "PUT") continue;
      SCOPED_TRACE(req.target);
      ++bodies;
      const std::string md5 = orvane::testing::Md5Hex(req.body);
      std::string raw;
      for (std::size_t i = 0; i < md5.size(); i += 2) raw += static_cast<char>(std::stoi(md5.substr(i, 2), nullptr, 16));
      EXPECT_EQ(req.Header("Content-MD5"), base::Base64Encode(raw));
      EXPECT_EQ(req.Header("X-Amz-Content-Sha256"), orvane::testing::Sha256Hex(req.body));
    }
    EXPECT_EQ(bodies, std::max(c.parts, 1)) << "a body was sent again";
  }
}

// The bytes told as sent are those the server has answered for: rising,
// never ahead of what it received, all of them once the object is stored,
// and never those of a refused part.
TEST(Uploader, TellsTheBytesTheServerTook) {
  const auto ps = static_cast<std::size_t>(kMinPartSize);
  struct Case {
    std::size_t size;
    bool refuse_part_2;
  };
  const Case cases[] = {{0, false}, {4096, false}, {3 * ps + 7, false}, {4 * ps, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::atomic<std::int64_t> received{0};
    FakeS3 fake;
    fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
      if (c.refuse_part_2 && r.Has("partNumber") && r.params.at("partNumber") == "2")
        return ErrorReply(400, "InvalidArgument", "Part number must be an integer");
      if (r.method == "PUT") received += static_cast<std::int64_t>(r.body.size());
      return std::nullopt;
    });
    Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
    TrickleReader r(RandomBytes(c.size));
    std::mutex mu;
    std::vector<std::int64_t> told;
    auto out = up.Upload(Context::Background(), {"b", "k", &r, -1, ""}, [&](std::int64_t n) {
      std::lock_guard lk(mu);
      EXPECT_LE(n, received.load()) << "told before the server had the bytes";
      EXPECT_TRUE(told.empty() || n > told.back()) << n;
      told.push_back(n);
    });
    std::lock_guard lk(mu);
    if (c.refuse_part_2) {
      ASSERT_FALSE(out.has_value());
      // Whole parts only, and never all of them.
      for (std::int64_t n : told) EXPECT_EQ(n % kMinPartSize, 0) << n;
      if (!told.empty()) {
        EXPECT_LT(told.back(), static_cast<std::int64_t>(c.size));
      }
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(told.size(), out->parts == 0 ? 1u : static_cast<std::size_t>(out->parts));
  }
}

TEST(Uploader, AbortsWhenAPartFailsOrTheStreamBreaks) {
  struct Case {
    const char* name;
    std::size_t fail_read_after;
    bool fail_part;
    bool abort_refused;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"part refused", SIZE_MAX, true, false,
       "multipart upload failed (upload upload-1): upload part 3 of b/k: InvalidArgument: Part number must be an "
       "integer (400 Bad Request)"},
      {"stream breaks", static_cast<std::size_t>(2 * kMinPartSize + 10), false, false,
       "multipart upload failed (upload upload-1): failed to read the data to upload: disk on fire"},
      // As the local S3 server does: it answers the abort with 405.
      {"abort refused", SIZE_MAX, true, true,
       "multipart upload failed (upload upload-1): upload part 3 of b/k: InvalidArgument: Part number must be an "
       "integer (400 Bad Request); aborting it failed too, so its parts stay in the bucket: abort multipart upload "
       "b/k: MethodNotAllowed: The specified method is not allowed against this resource. (405 Method Not "
       "Allowed)"},
  };
  for (const auto& c : cases) {
    FakeS3 fake;
    fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
      if (c.fail_part && r.Has("partNumber") && r.params.at("partNumber") == "3")
        return ErrorReply(400, "InvalidArgument", "Part number must be an integer");
      if (c.abort_refused && r.method == "DELETE")
        return ErrorReply(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
      return std::nullopt;
    });
    Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
    TrickleReader r(RandomBytes(static_cast<std::size_t>(6 * kMinPartSize)), c.fail_read_after);
    auto out = up.Upload(Context::Background(), {"b", "k", &r, -1, ""});
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
    EXPECT_EQ(fake.Count("DELETE", "uploadId"), 1) << c.name;
    EXPECT_EQ(fake.Count("POST", "uploadId"), 0) << c.name << ": completed a failed upload";
    EXPECT_EQ(fake.OpenUploads(), c.abort_refused ? 1u : 0u) << c.name;
    EXPECT_FALSE(fake.Object("b/k")) << c.name;
  }
}

TEST(Uploader, CancelledUploadIsAbortedOnAFreshContext) {
  // Both parts in flight are held until the upload has returned; the second
  // one to arrive cancels the upload. The upload can then only end by
  // dropping them on the cancellation. (Declared before the fake, whose
  // handlers use them until it stops.)
  orvane::testing::Event upload_returned;
  std::atomic<int> parts_arrived{0};
  std::atomic<int> parts_held{0};
  std::atomic<bool> abort_seen{false};
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  FakeS3 fake;
  fake.SetIntercept([&, cancel = cancel](const Recorded& r) -> std::optional<Reply> {
    if (r.method == "DELETE") abort_seen = true;
    if (!r.Has("partNumber")) return std::nullopt;
    ++parts_held;
    if (++parts_arrived == 2) cancel();
    upload_returned.Wait();
    --parts_held;
    return std::nullopt;
  });
  Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
  TrickleReader r(RandomBytes(static_cast<std::size_t>(10 * kMinPartSize)));
  auto out = up.Upload(ctx, {"b", "k", &r, -1, ""});
  const int held_at_return = parts_held.load();
  upload_returned.Set();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled())) << out.error().message();
  EXPECT_EQ(held_at_return, 2) << "the upload waited for the parts in flight";
  EXPECT_EQ(parts_arrived.load(), 2) << "parts were sent after the cancellation";
  EXPECT_TRUE(abort_seen.load());
  EXPECT_EQ(fake.OpenUploads(), 0u);
}

bool IsCompletion(const Recorded& r) { return r.method == "POST" && r.Has("uploadId"); }

// S3 sends the status line of a completion before it has done the work: a
// 200 whose body is not a whole result proves nothing. Each such answer is a
// transient failure: given every time, the upload fails and is aborted; given
// once, the retry decides; given after the server did complete the upload,
// the retry finds it gone and the object decides.
TEST(Uploader, ACompletionAnsweredWithoutAWholeResultIsRetried) {
  const std::string empty = "the server sent an empty answer (200 OK)";
  const std::string cut = "the server's answer is cut off or not a whole CompleteMultipartUploadResult document (200 OK)";
  struct Case {
    const char* name;
    std::string body;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"empty", "", empty},
      {"white space only", "\n  \n", empty},
      {"cut inside the result",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult><Location>http://b/k</Location>"
       "<Bucket>b</Bucket><Ke",
       cut},
      {"an error that never closes", "<Error><Code>InternalError</Code><Message>We encountered an internal", cut},
      {"not XML", "OK", cut},
      {"another document", "<InitiateMultipartUploadResult><UploadId>x</UploadId></InitiateMultipartUploadResult>", cut},
  };
  const std::string data = RandomBytes(static_cast<std::size_t>(kMinPartSize + 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply faulty{200, c.body, {}};
    {
      // Every time, and never carried out.
      FakeS3 fake;
      fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
        if (IsCompletion(r)) return faulty;
        return std::nullopt;
      });
      Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
      TrickleReader r(data);
      auto out = up.Upload(Context::Background(), {"b", "k", &r, -1, ""});
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(),
                "multipart upload failed (upload upload-1): complete multipart upload b/k: gave up after 5 attempts: " +
                    c.says);
      EXPECT_EQ(fake.Count("POST", "uploadId"), 5);
      EXPECT_EQ(fake.Count("DELETE", "uploadId"), 1);
      EXPECT_EQ(fake.OpenUploads(), 0u);
      EXPECT_FALSE(fake.Object("b/k"));
    }
    {
      // Once; the retry goes through.
      FakeS3 fake;
      std::atomic<int> completions{0};
      fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
        if (IsCompletion(r) && ++completions == 1) return faulty;
        return std::nullopt;
      });
      Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
      TrickleReader r(data);
      auto out = up.Upload(Context::Background(), {"b", "k", &r, -1, ""});
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(completions.load(), 2);
      EXPECT_EQ(fake.Object("b/k"), data);
      EXPECT_EQ(fake.Count("DELETE"), 0);
    }
    {
      // Carried out, but the answer came back so.
      FakeS3 fake;
      std::atomic<int> completions{0};
      fake.SetRewriteAnswer([&](const Recorded& r, const Reply&) -> std::optional<Reply> {
        if (IsCompletion(r) && ++completions == 1) return faulty;
        return std::nullopt;
      });
      Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
      TrickleReader r(data);
      auto out = up.Upload(Context::Background(), {"b", "k", &r, -1, ""});
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(completions.load(), 2);
      EXPECT_EQ(fake.Count("HEAD"), 1) << "the object decided";
      EXPECT_EQ(fake.Object("b/k"), data);
      EXPECT_EQ(fake.Count("DELETE"), 0);
    }
  }
}

// A completion's attempts share one limit: a server that never answers, or
// answers badly and then never again, holds the upload that long and no
// longer. Each attempt's own silence limit here outlasts the test: only the
// shared limit can end it. The test ends that limit once the attempt that is
// never answered has arrived, so that what the upload has seen by then does
// not depend on the machine's speed.
TEST(Uploader, ACompletionsAttemptsEndTogetherAtTheirLimit) {
  struct Case {
    const char* name;
    bool first_answered_empty;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"never answered", false, "complete multipart upload b/k: no answer within 300ms"},
      {"answered empty, then never", true,
       "complete multipart upload b/k: gave up after 300ms and 2 attempts: the server sent an empty answer (200 OK)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::Event upload_returned;
    std::atomic<int> completions{0};
    std::mutex mu;
    base::CancelFunc run_out;  // ends the completion's limit
    FakeS3 fake;
    base::ScopeExit unblock([&] { upload_returned.Set(); });
    fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
      if (!IsCompletion(r)) return std::nullopt;
      if (++completions == 1 && c.first_answered_empty) return Reply{200, "", {}};
      {
        std::lock_guard lk(mu);
        run_out();
      }
      upload_returned.Wait();
      return std::nullopt;
    });
    ClientOptions o = testing::TestOptions(fake.Endpoint());
    o.complete_stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(orvane::testing::kSafetyLimit);
    o.complete_timeout = std::chrono::milliseconds(300);  // named in the texts
    o.complete_limit = [&](const Context& parent) {
      auto limit = base::WithCancel(parent);
      std::lock_guard lk(mu);
      run_out = limit.second;
      return limit;
    };
    auto client = Client::New(o);
    ASSERT_TRUE(client.has_value());
    Uploader up(*client, UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
    TrickleReader r(RandomBytes(static_cast<std::size_t>(kMinPartSize + 1)));
    auto out = up.Upload(Context::Background(), {"b", "k", &r, -1, ""});
    upload_returned.Set();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "multipart upload failed (upload upload-1): " + c.says);
    EXPECT_FALSE(base::Is(out.error(), base::ErrCanceled()));
    EXPECT_EQ(completions.load(), c.first_answered_empty ? 2 : 1);
    EXPECT_EQ(fake.Count("DELETE"), 1);
  }
}

// The abort of a cancelled upload (the daemon's shutdown) has a short limit
// of its own, so that its outcome is known well before the shutdown stops
// waiting; a cancellation while a failed upload's abort runs cuts it to that
// limit too. The server never answers the abort: only that limit can end it.
TEST(Uploader, TheAbortOfACancelledUploadHasAShortLimit) {
  struct Case {
    const char* name;
    bool part_refused;  // else cancelled while its parts go up
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"cancelled", false, "multipart upload cancelled (upload upload-1): "},
      {"cancelled while a failed upload's abort runs", true,
       "multipart upload failed (upload upload-1): upload part 2 of b/k: InvalidArgument: Part number must be an "
       "integer (400 Bad Request)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::Event upload_returned;
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    FakeS3 fake;
    base::ScopeExit unblock([&] { upload_returned.Set(); });
    fake.SetIntercept([&, cancel = cancel](const Recorded& r) -> std::optional<Reply> {
      if (r.Has("partNumber") && r.params.at("partNumber") == "2") {
        if (c.part_refused) return ErrorReply(400, "InvalidArgument", "Part number must be an integer");
        cancel();
      }
      if (r.method == "DELETE") {
        if (c.part_refused) cancel();
        upload_returned.Wait();
      }
      return std::nullopt;
    });
    UploaderOptions uo{kMinPartSize, 1, orvane::testing::kSafetyLimit};
    uo.cancelled_abort_timeout = std::chrono::milliseconds(200);
    Uploader up(ClientFor(fake), uo);
    TrickleReader r(RandomBytes(static_cast<std::size_t>(4 * kMinPartSize)));
    auto out = up.Upload(ctx, {"b", "k", &r, -1, ""});
    upload_returned.Set();
    ASSERT_FALSE(out.has_value());
    const std::string msg = out.error().message();
    EXPECT_TRUE(msg.starts_with(c.starts)) << msg;
    EXPECT_TRUE(msg.ends_with(
        "; aborting it failed too, so its parts stay in the bucket: abort multipart upload b/k: no answer within 200ms"))
        << msg;
    // The abort went out once and was not tried again. Where the upload was
    // cancelled first, the client's word above is what counts: on a slow
    // machine the short limit may run out before the request reaches the
    // server at all.
    if (c.part_refused) {
      EXPECT_EQ(fake.Count("DELETE"), 1);
    } else {
      EXPECT_LE(fake.Count("DELETE"), 1);
    }
  }
}

TEST(Uploader, RetriesACompletionThatFailsInsideA200) {
  FakeS3 fake;
  std::atomic<int> completes{0};
  fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
    if (r.method == "POST" && r.Has("uploadId") && ++completes == 1)
      return Reply{200, "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>",
                   {}};
    return std::nullopt;
  });
  Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
  std::string data = RandomBytes(static_cast<std::size_t>(kMinPartSize + 1));
  TrickleReader r(data);
  auto out = up.Upload(Context::Background(), {"b", "k", &r, -1, ""});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->parts, 2);
  EXPECT_EQ(completes.load(), 2);
  EXPECT_EQ(fake.Object("b/k"), data);
}


ClientOptions QuickStalls(const FakeS3& fake) {
  ClientOptions o = testing::TestOptions(fake.Endpoint());
  o.stall_timeout = std::chrono::seconds(1);
  return o;
}

// S3 may hold a completion open for minutes while it assembles a large
// object. The fake holds it until two requests sent after it, held the same
// way, have both been cut off by the stall limit: the completion has waited
// out that limit twice over.
TEST(Uploader, ACompletionThatAnswersAfterTheStallLimitSucceeds) {
  orvane::testing::Event completion_arrived;
  orvane::testing::Event probes_cut;
  orvane::testing::Event release_probes;
  std::atomic<int> completions{0};
  FakeS3 fake;
  base::ScopeExit unblock([&] {
    probes_cut.Set();
    release_probes.Set();
  });
  fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
    if (r.path.starts_with("/probe/")) {
      release_probes.Wait();
      return Reply{200, "", {{"ETag", "\"p\""}}};
    }
    if (IsCompletion(r)) {
      ++completions;
      completion_arrived.Set();
      probes_cut.Wait();
    }
    return std::nullopt;
  });
  ClientOptions uo = QuickStalls(fake);
  // Only the completion is held. On a busy machine a part may still go
  // silent for the short stall limit now and then; it is sent again. A
  // completion cut off and sent again is still told by the count below.
  uo.retry.max_attempts = 20;
  auto client = Client::New(uo);
  ASSERT_TRUE(client.has_value());
  Uploader up(*client, UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
  const std::string data = RandomBytes(static_cast<std::size_t>(kMinPartSize + 1));
  std::optional<base::Result<UploadOutput>> out;
  std::jthread uploading([&] {
    TrickleReader r(data);
    out = up.Upload(Context::Background(), {"b", "k", &r, -1, ""});
    completion_arrived.Set();  // an upload that ended before its completion is told below
  });
  ASSERT_TRUE(completion_arrived.Wait());
  ASSERT_EQ(completions.load(), 1) << (out && !out->has_value() ? out->error().message() : "no completion");

  ClientOptions po = QuickStalls(fake);
  po.retry.max_attempts = 1;
  po.stall_min_bytes = 0;  // silence only, as for the completion
  auto probe = Client::New(po);
  ASSERT_TRUE(probe.has_value());
  // A body about the size of the completion's, so that the stall counts
  // from the same point.
  const std::string body(300, 'x');
  for (int i = 0; i < 2; ++i) {
    auto etag = (*probe)->UploadPart(Context::Background(), "probe", "p", "id", 1, body);
    ASSERT_FALSE(etag.has_value());
    ASSERT_NE(etag.error().message().find("connection stalled"), std::string::npos) << etag.error().message();
  }
  probes_cut.Set();
  uploading.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value()) << out->error().message();
  EXPECT_EQ((*out)->parts, 2);
  EXPECT_EQ(completions.load(), 1) << "the completion was cut off and sent again";
  EXPECT_EQ(fake.Object("b/k"), data);
  EXPECT_EQ(fake.Count("DELETE"), 0);
}

// The server completes the upload but its answer is lost; the retry finds
// the upload gone. The object then decides.
TEST(Uploader, ACompletionWhoseAnswerWasLostSucceedsWhenTheObjectIsWhole) {
  FakeS3 fake;
  std::atomic<int> completions{0};
  fake.SetLoseAnswer([&](const Recorded& r) { return IsCompletion(r) && ++completions == 1; });
  Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
  const std::string data = RandomBytes(static_cast<std::size_t>(2 * kMinPartSize + 77));
  TrickleReader r(data);
  auto out = up.Upload(Context::Background(), {"b", "k", &r, -1, ""});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->parts, 3);
  EXPECT_EQ(out->bytes, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(completions.load(), 2);
  EXPECT_EQ(fake.Count("HEAD"), 1);
  EXPECT_EQ(fake.Count("DELETE"), 0);
  EXPECT_EQ(fake.Object("b/k"), data);
}

TEST(Uploader, AGoneUploadWhoseObjectDoesNotMatchFails) {
  const std::string data = RandomBytes(static_cast<std::size_t>(kMinPartSize + 10));
  const std::string size = std::to_string(data.size());
  struct Case {
    const char* name;
    bool lose_first_answer;  // else the first try is answered NoSuchUpload
    std::optional<Reply> head;  // what the object's head says; nothing: the object as stored
    int heads;
  };
  const std::vector<Case> cases = {
      {"first try answered NoSuchUpload", false, std::nullopt, 0},
      {"object of another size", true, Reply{200, std::string(data.size() - 1, 'x'), {{"ETag", "\"abc-2\""}}}, 1},
      {"object of one request", true, Reply{200, std::string(data.size(), 'x'), {{"ETag", "\"abc\""}}}, 1},
      {"object of other parts", true, Reply{200, std::string(data.size(), 'x'), {{"ETag", "\"abc-3\""}}}, 1},
      {"no object", true, Reply{404, "", {}}, 1},
  };
  for (const auto& c : cases) {
    FakeS3 fake;
    std::atomic<int> completions{0};
    fake.SetLoseAnswer([&](const Recorded& r) { return c.lose_first_answer && IsCompletion(r) && completions == 1; });
    fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
      if (IsCompletion(r) && ++completions == 1 && !c.lose_first_answer)
        return ErrorReply(404, "NoSuchUpload", "The specified upload does not exist.");
      if (r.method == "HEAD" && c.head) return c.head;
      // As S3 answers the abort of an upload it no longer has.
      if (r.method == "DELETE" && completions > 0 && fake.OpenUploads() == 0)
        return ErrorReply(404, "NoSuchUpload", "The specified upload does not exist.");
      return std::nullopt;
    });
    Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 2, orvane::testing::kSafetyLimit});
    TrickleReader r(data);
    auto out = up.Upload(Context::Background(), {"b", "k", &r, -1, ""});
    ASSERT_FALSE(out.has_value()) << c.name;
    const std::string gone = "complete multipart upload b/k: NoSuchUpload: The specified upload does not exist. (404 Not Found)";
    if (c.lose_first_answer) {
      EXPECT_EQ(out.error().message(), "multipart upload failed (upload upload-1): " + gone + "; the upload no longer exists")
          << c.name;
    } else {
      EXPECT_EQ(out.error().message(), "multipart upload failed (upload upload-1): " + gone) << c.name;
    }
    EXPECT_EQ(completions.load(), c.lose_first_answer ? 2 : 1) << c.name;
    EXPECT_EQ(fake.Count("HEAD"), c.heads) << c.name;
    EXPECT_EQ(fake.Count("DELETE"), 1) << c.name;
  }
}

// A cancelled upload is aborted; what the error says matches what became
// of it. Cancelled while its parts go up, or while the server holds its
// completion (which the server then carries out all the same).
TEST(Uploader, SaysWhatBecameOfACancelledUpload) {
  const Reply gone = ErrorReply(404, "NoSuchUpload", "The specified upload does not exist.");
  const Reply refused = ErrorReply(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
  const std::string refused_text =
      "abort multipart upload b/k: MethodNotAllowed: The specified method is not allowed against this resource. (405 "
      "Method Not Allowed)";
  struct Case {
    const char* name;
    bool at_completion;
    std::optional<Reply> abort;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"aborted", false, std::nullopt, "; it was aborted, so none of its parts stay in the bucket"},
      {"already gone", false, gone, "; the upload no longer exists"},
      {"abort refused", false, refused, "; aborting it failed too, so its parts stay in the bucket: " + refused_text},
      {"completed meanwhile", true, gone, "; the upload no longer exists"},
      {"abort refused after the completion went out", true, refused,
       "; aborting it failed too, so its parts may stay in the bucket: " + refused_text},
  };
  for (const auto& c : cases) {
    orvane::testing::Event abort_arrived;
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    FakeS3 fake;
    fake.SetIntercept([&, cancel = cancel](const Recorded& r) -> std::optional<Reply> {
      if (!c.at_completion && r.Has("partNumber") && r.params.at("partNumber") == "2") cancel();
      if (c.at_completion && IsCompletion(r)) {
        // Carried out only once the client has given up on it.
        cancel();
        abort_arrived.Wait();
      }
      if (r.method == "DELETE") {
        abort_arrived.Set();
        return c.abort;
      }
      return std::nullopt;
    });
    Uploader up(ClientFor(fake), UploaderOptions{kMinPartSize, 1, orvane::testing::kSafetyLimit});
    TrickleReader r(RandomBytes(static_cast<std::size_t>(4 * kMinPartSize)));
    auto out = up.Upload(ctx, {"b", "k", &r, -1, ""});
    ASSERT_FALSE(out.has_value()) << c.name;
    const std::string msg = out.error().message();
    EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled())) << c.name << ": " << msg;
    EXPECT_TRUE(msg.starts_with("multipart upload cancelled (upload upload-1): ")) << c.name << ": " << msg;
    EXPECT_TRUE(msg.ends_with(c.tail)) << c.name << ": " << msg;
    EXPECT_EQ(fake.Count("DELETE"), 1) << c.name;
    EXPECT_EQ(fake.Count("POST", "uploadId"), c.at_completion ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace orvane::platform::s3

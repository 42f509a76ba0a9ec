#include "pkg/platform/s3/part_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/platform/s3/sigv4.h"
#include "pkg/platform/s3/uploader.h"
#include "testing/support/event.h"
#include "testing/support/fake_s3_test_util.h"

namespace orvane::platform::s3 {
namespace {

using base::Context;
using testing::FakeS3;
using testing::Recorded;
using testing::Reply;

// Waits for a condition that another thread brings about; the limit is only
// a safety net against a hang.
bool Eventually(const std::function<bool()>& f) { return orvane::testing::WaitUntil(f, std::chrono::seconds(60)); }

TEST(PartBufferPool, HandsOutAtMostItsBudgetAndReusesReturnedBuffers) {
  PartBufferPool pool(3000);
  std::vector<PartBuffer> out;
  for (int i = 0; i < 3; ++i) {
    auto b = pool.Acquire(Context::Background(), 1000);
    ASSERT_TRUE(b.has_value());
    EXPECT_GE(b->capacity(), 1000u);
    out.push_back(std::move(*b));
  }
  char* second = out[1].data();

  // A fourth waits for one to come back, and gets that very buffer.
  std::optional<PartBuffer> fourth;
  std::jthread waiter([&] {
    auto b = pool.Acquire(Context::Background(), 1000);
    ASSERT_TRUE(b.has_value());
    fourth = std::move(*b);
  });
  ASSERT_TRUE(Eventually([&] { return pool.GetStats().waiting == 1; }));
  EXPECT_EQ(pool.GetStats().out, 3u);
  out[1].Release();
  waiter.join();
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(fourth->data(), second);
  auto st = pool.GetStats();
  EXPECT_EQ(st.allocated, 3u);
  EXPECT_EQ(st.peak_out, 3u);

  // A wait gives up with its context.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto refused = pool.Acquire(ctx, 1000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), base::ErrCanceled()));

  // A buffer larger than the whole budget is still handed out when nothing
  // else is out, and is not kept afterwards.
  out.clear();
  fourth.reset();
  EXPECT_EQ(pool.GetStats().out, 0u);
  {
    auto big = pool.Acquire(Context::Background(), 5000);
    ASSERT_TRUE(big.has_value());
    EXPECT_GE(big->capacity(), 5000u);
  }
  st = pool.GetStats();
  EXPECT_EQ(st.out, 0u);
  EXPECT_LE(st.kept_bytes, pool.budget());
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Several large uploads at once share the pool: the parts they hold never
// exceed its budget, however many uploads want more, and the same few
// buffers carry every part.
TEST(PartBufferPool, BoundsTheBuffersOfConcurrentUploadsAndReusesThem) {
  FakeS3 fake;
  const std::size_t part = static_cast<std::size_t>(kMinPartSize);
  const std::size_t budget_parts = 4;
  auto pool = std::make_shared<PartBufferPool>(budget_parts * part);

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::size_t held = 0;
  std::size_t most_out = 0;
  fake.SetIntercept([&](const Recorded& r) -> std::optional<Reply> {
    if (!r.Has("partNumber")) return std::nullopt;
    std::unique_lock lk(mu);
    most_out = std::max(most_out, pool->GetStats().out);
    ++held;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return open; });
    return std::nullopt;
  });

  auto client = Client::New(testing::TestOptions(fake.Endpoint()));
  ASSERT_TRUE(client.has_value());
  // More parts per object than the pool allows in all (six against four),
  // so that however the buffers fall among the uploads, each still wants
  // one more: only the pool holds the uploads back.
  Uploader up(*client, UploaderOptions{kMinPartSize, 5, std::chrono::seconds(5)}, pool);

  const int uploads = 3;
  const int parts_each = 6;
  std::vector<std::string> data;
  for (int i = 0; i < uploads; ++i) data.push_back(RandomBytes((parts_each - 1) * part + 1000 + i, 11 + i));
  std::vector<std::optional<base::Result<UploadOutput>>> results(uploads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < uploads; ++i) {
      threads.emplace_back([&, i] {
        base::StringReader r(data[i]);
        results[i] = up.Upload(Context::Background(),
                               {"b", "k" + std::to_string(i), &r, static_cast<std::int64_t>(data[i].size()), ""});
      });
    }
    // Every buffer of the budget is at the server and every upload waits for
    // one more.
    bool full = Eventually([&] {
      std::lock_guard lk(mu);
      return held == budget_parts && pool->GetStats().waiting == static_cast<std::size_t>(uploads);
    });
    EXPECT_TRUE(full) << "held " << held << ", waiting " << pool->GetStats().waiting;
    EXPECT_EQ(pool->GetStats().out, budget_parts);
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }

  for (int i = 0; i < uploads; ++i) {
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(results[i]->has_value()) << results[i]->error().message();
    EXPECT_EQ((*results[i])->parts, parts_each);
    EXPECT_EQ(fake.Object("b/k" + std::to_string(i)), data[i]);
  }
  auto st = pool->GetStats();
  EXPECT_LE(most_out, budget_parts);
  EXPECT_EQ(st.peak_out, budget_parts);
  EXPECT_EQ(st.out, 0u);
  EXPECT_EQ(st.allocated, budget_parts) << "18 parts should have gone up in the same 4 buffers";
  // Each part was signed with the hash of what it carries, taken while it
  // was read.
  int parts = 0;
  for (const auto& r : fake.Requests()) {
    if (!r.Has("partNumber")) continue;
    ++parts;
    EXPECT_EQ(r.Header("x-amz-content-sha256"), Sha256Hex(r.body)) << r.target;
  }
  EXPECT_EQ(parts, parts_each * uploads);
}

}  // namespace
}  // namespace orvane::platform::s3

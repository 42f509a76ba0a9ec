#include "pkg/sources/parquet_stream.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/sources/parquet_testing.h"
#include "testing/support/service_env.h"

namespace orvane::sources {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using testing::Drain;

TEST(ParquetStream, ExportDoneBeforeReadingReportsTheRestAtOnce) {
  auto done = std::make_shared<ExportResult>();
  done->Set({});
  // A pause of a minute per read: one paced read would show at once.
  S3ExportReader r(100000, done, milliseconds(60000));
  auto start = Clock::now();
  auto n = Drain(r);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 100000u);
  EXPECT_LT(Clock::now() - start, milliseconds(60000));  // no pacing once it is done
  EXPECT_TRUE(r.Close());
}

TEST(ParquetStream, ProgressIsPacedWhileTheExportRunsAndTheEndWaitsForIt) {
  auto done = std::make_shared<ExportResult>();
  S3ExportReader r(2000, done, milliseconds(10), 20);
  std::vector<char> buf(1 << 16);
  auto start = Clock::now();
  for (int i = 0; i < 19; ++i) {
    auto n = r.Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 100u);  // a twentieth of the estimate per read
  }
  EXPECT_GE(Clock::now() - start, milliseconds(19 * 10));
  EXPECT_TRUE(r.Close());  // never waits for the export, and it is not known yet

  auto before_last = Clock::now();  // before the finisher can start its wait
  std::jthread finisher([done] {
    std::this_thread::sleep_for(milliseconds(100));
    done->Set({});
  });
  auto last = r.Read(buf.data(), buf.size());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, 100u);
  EXPECT_GE(Clock::now() - before_last, milliseconds(90));  // held until the object exists
  EXPECT_EQ(*r.Read(buf.data(), buf.size()), 0u);
}

TEST(ParquetStream, AFailedExportIsReturnedByTheNextReadAndByClose) {
  auto done = std::make_shared<ExportResult>();
  S3ExportReader r(5000, done);
  std::vector<char> buf(64);
  ASSERT_TRUE(r.Read(buf.data(), buf.size()).has_value());
  done->Set(base::Err("failed to export to S3: IO Error: boom"));
  auto n = r.Read(buf.data(), buf.size());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "failed to export to S3: IO Error: boom");
  auto c = r.Close();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "failed to export to S3: IO Error: boom");
}

TEST(ParquetStream, AnEmptyTableWaitsForItsExportThenEnds) {
  auto done = std::make_shared<ExportResult>();
  S3ExportReader r(0, done);
  auto start = Clock::now();  // before the finisher can start its wait
  std::jthread finisher([done] {
    std::this_thread::sleep_for(milliseconds(50));
    done->Set({});
  });
  auto n = Drain(r);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_GE(Clock::now() - start, milliseconds(40));
}

TEST(ParquetStream, AResultArrivingMidWayIsRememberedForLaterReads) {
  auto done = std::make_shared<ExportResult>();
  // Paced reads pause half a second: a single one would show below.
  S3ExportReader r(1000, done, milliseconds(500));
  std::vector<char> buf(10);
  ASSERT_EQ(*r.Read(buf.data(), buf.size()), 10u);
  done->Set({});
  // The rest comes in buffer-sized pieces, without pauses and without a
  // second wait for the result.
  auto start = Clock::now();
  std::uint64_t rest = 0;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    rest += *n;
  }
  EXPECT_EQ(rest, 990u);
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

TEST(ParquetStream, CleanupReaderRemovesItsFolderWhenClosedEarly) {
  orvane::testing::TempDir tmp;
  auto dir = tmp / "orvane-sync-parquet-x";
  orvane::testing::WriteFile(dir / "users.parquet", std::string(10000, 'p'));
  int fd = ::open((dir / "users.parquet").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  CleanupReader r(fd, dir.string());
  char buf[16];
  ASSERT_EQ(*r.Read(buf, sizeof buf), sizeof buf);
  EXPECT_TRUE(r.Close());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(r.Close());  // a second close is harmless
  EXPECT_FALSE(r.Read(buf, sizeof buf).has_value());
}

}  // namespace
}  // namespace orvane::sources

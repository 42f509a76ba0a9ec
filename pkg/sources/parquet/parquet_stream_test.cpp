#include "pkg/sources/parquet/parquet_stream.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/support/event.h"
#include "testing/support/parquet_testing.h"
#include "testing/support/service_env.h"

namespace orvane::sources {
namespace {

using std::chrono::milliseconds;

using testing::Drain;

// Counts the pauses of paced reads instead of sleeping through them.
struct Pauses {
  std::atomic<int> n{0};
  std::atomic<std::int64_t> total_ms{0};
  S3ExportReader::PauseFunc Func() {
    return [this](milliseconds d) {
      ++n;
      total_ms += d.count();
    };
  }
};

TEST(ParquetStream, ExportDoneBeforeReadingReportsTheRestAtOnce) {
  auto done = std::make_shared<ExportResult>();
  done->Set({});
  Pauses pauses;
  S3ExportReader r(100000, done, milliseconds(60000), 20, pauses.Func());
  auto n = Drain(r);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 100000u);
  EXPECT_EQ(pauses.n.load(), 0);  // no pacing once it is done
  EXPECT_TRUE(r.Close());
}

TEST(ParquetStream, ProgressIsPacedWhileTheExportRunsAndTheEndWaitsForIt) {
  auto done = std::make_shared<ExportResult>();
  Pauses pauses;
  S3ExportReader r(2000, done, milliseconds(10), 20, pauses.Func());
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < 19; ++i) {
    auto n = r.Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 100u);  // a twentieth of the estimate per read
  }
  EXPECT_EQ(pauses.n.load(), 19);
  EXPECT_EQ(pauses.total_ms.load(), 19 * 10);
  EXPECT_TRUE(r.Close());  // never waits for the export, and it is not known yet

  // The last read is held until the object exists: the finisher sets the
  // result only once a read waits for it, and marks the moment before.
  std::atomic<bool> set{false};
  std::jthread finisher([done, &set] {
    EXPECT_TRUE(orvane::testing::WaitUntil([&] { return done->Awaited(); }));
    set = true;
    done->Set({});
  });
  auto last = r.Read(buf.data(), buf.size());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, 100u);
  EXPECT_TRUE(set.load()) << "the last read did not wait for the export";
  EXPECT_EQ(*r.Read(buf.data(), buf.size()), 0u);
}

TEST(ParquetStream, TheRowsOfTheExportAreToldOnceItHasSucceeded) {
  auto done = std::make_shared<ExportResult>();
  Pauses pauses;
  S3ExportReader r(100, done, milliseconds(0), 1, pauses.Func());
  EXPECT_EQ(r.RowsRead(), 0u);  // not known while the export runs
  done->Set({}, 42);
  EXPECT_EQ(*Drain(r), 100u);
  EXPECT_EQ(r.RowsRead(), 42u);

  auto failed = std::make_shared<ExportResult>();
  failed->Set(base::Err("IO Error"), 42);
  S3ExportReader f(100, failed, milliseconds(0), 1, pauses.Func());
  EXPECT_EQ(f.RowsRead(), 0u);  // a failed export wrote no object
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
  std::atomic<bool> set{false};
  std::jthread finisher([done, &set] {
    EXPECT_TRUE(orvane::testing::WaitUntil([&] { return done->Awaited(); }));
    set = true;
    done->Set({});
  });
  auto n = Drain(r);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(set.load()) << "the end did not wait for the export";
}

TEST(ParquetStream, AResultArrivingMidWayIsRememberedForLaterReads) {
  auto done = std::make_shared<ExportResult>();
  Pauses pauses;
  S3ExportReader r(1000, done, milliseconds(500), 20, pauses.Func());
  std::vector<char> buf(10);
  ASSERT_EQ(*r.Read(buf.data(), buf.size()), 10u);
  EXPECT_EQ(pauses.n.load(), 1);
  done->Set({});
  // The rest comes in buffer-sized pieces, without pauses and without a
  // second wait for the result.
  std::uint64_t rest = 0;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    rest += *n;
  }
  EXPECT_EQ(rest, 990u);
  EXPECT_EQ(pauses.n.load(), 1);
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

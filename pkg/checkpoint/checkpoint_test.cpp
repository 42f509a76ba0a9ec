/*
 * Tests FileTransferState: the progress it keeps while files complete, its restore from a
 * CheckpointSnapshot, and marks made from many threads at once.
 */
#include "pkg/checkpoint/checkpoint.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvane::checkpoint {
namespace {

TEST(FileTransferStateTest, TracksAndRestores) {
  FileTransferState s;
  s.SetTotals(4, 200);
  s.MarkFileComplete("a", 50);
  s.SetCurrentFile("b");
  EXPECT_TRUE(s.IsFileCompleted("a"));
  EXPECT_FALSE(s.IsFileCompleted("b"));
  auto [bytes, current, pct] = s.GetProgress();
  EXPECT_EQ(bytes, 50);
  EXPECT_EQ(current, "b");
  // 25 percent fits both 50 of 200 bytes and one of four files completed.
  EXPECT_FLOAT_EQ(pct, 25.0f);

  CheckpointSnapshot snap;
  snap.CompletedFiles = {"x", "y", "z"};
  snap.CurrentFile = "y";
  snap.TransferredBytesThisSession = 7;
  FileTransferState r;
  r.RestoreFromCheckpoint(snap);
  EXPECT_EQ(r.CompletedCount(), 3u);
  EXPECT_EQ(std::get<0>(r.GetProgress()), 7);
  EXPECT_FLOAT_EQ(std::get<2>(r.GetProgress()), 0.0f);  // no totals yet
}

TEST(FileTransferStateTest, ConcurrentMarks) {
  FileTransferState s;
  {
    // The jthreads join when this block ends, so the checks below see every mark.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          s.MarkFileComplete(std::to_string(t) + "/" + std::to_string(i), 1);
          (void)s.GetSnapshot();
        }
      });
    }
  }
  // 8 threads times 500 distinct names give 4000 files, each adding 1 byte.
  EXPECT_EQ(s.CompletedCount(), 4000u);
  EXPECT_EQ(s.GetSnapshot().TransferredBytesThisSession, 4000);
}

}  // namespace
}  // namespace orvane::checkpoint

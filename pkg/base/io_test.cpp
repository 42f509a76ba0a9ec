#include "pkg/base/io.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::base {
namespace {

// Every byte comes back in order whatever the record sizes and read sizes:
// records that straddle piece boundaries, records longer than a piece and
// longer than the writer's own buffer, reads of odd lengths.
TEST(ChunkedTextTest, ReadsBackExactlyWhatWasWritten) {
  struct Case {
    const char* name;
    std::size_t chunk;
    std::vector<std::size_t> records;
    std::size_t read_size;
  };
  const std::vector<Case> cases = {
      {"empty", 4096, {}, 100},
      {"one short record", 4096, {10}, 3},
      {"many records across pieces", 4096, std::vector<std::size_t>(5000, 37), 1000},
      {"record longer than a piece", 4096, {100, 20000, 5, 4096, 1}, 4096},
      {"record longer than the writer's buffer", 4096, {300000, 7}, 65536},
      {"read larger than the text", 1 << 20, {1, 2, 3}, 1 << 20},
      // The pieces a table export uses, with single values of several pieces
      // (so pieces are made ahead and shelved while one record is written).
      {"records of many default pieces", ChunkedText::kDefaultChunk, {11'000'000, 3, 40'000'000, 4u << 20}, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedText text(c.chunk);
    std::string expected;
    std::size_t k = 0;
    for (std::size_t len : c.records) {
      std::string rec;
      for (std::size_t i = 0; i < len; ++i) rec.push_back(static_cast<char>('a' + (k++ % 26)));
      rec.push_back('\n');
      text.Tail().append(rec);
      text.EndUnit();
      expected += rec;
      ASSERT_EQ(text.size(), expected.size());
    }
    auto reader = std::move(text).TakeReader();
    std::string got;
    std::string buf(c.read_size, '\0');
    for (;;) {
      auto n = reader->Read(buf.data(), buf.size());
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(reader->Close());
  }
}

// Pieces read by one text serve the next ones (and one is made ahead while
// another fills): a later, shorter text in the same piece size reads back its
// own bytes only, nothing left over from the text before.
TEST(ChunkedTextTest, LaterTextsInReusedPiecesReadBackOnlyTheirOwnBytes) {
  auto write_and_read = [](char fill, std::size_t records, std::size_t len) {
    ChunkedText text(8192);
    for (std::size_t i = 0; i < records; ++i) {
      text.Tail().append(len, fill);
      text.Tail().push_back('\n');
      text.EndUnit();
    }
    auto reader = std::move(text).TakeReader();
    auto all = ReadAll(*reader);
    EXPECT_TRUE(all);
    return all ? *all : std::string();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string big = write_and_read('a', 3000, 99);
    ASSERT_EQ(big.size(), 3000u * 100);
    EXPECT_EQ(big.find_first_not_of("a\n"), std::string::npos);
    std::string small = write_and_read('b', 1001, 29);
    ASSERT_EQ(small.size(), 1001u * 30);
    EXPECT_EQ(small.find_first_not_of("b\n"), std::string::npos);
    EXPECT_EQ(small.back(), '\n');
  }
}

// A reader dropped before its end releases what it still holds, and so does
// a text never read.
TEST(ChunkedTextTest, AbandonedReaderAndUnreadTextFreeTheirPieces) {
  const std::size_t before = ChunkedText::PiecesInUse();
  {
    ChunkedText text(4096);
    for (int i = 0; i < 1000; ++i) {
      text.Tail().append(200, 'x');
      text.EndUnit();
    }
  }
  ChunkedText text(4096);
  for (int i = 0; i < 1000; ++i) {
    text.Tail().append(200, 'y');
    text.EndUnit();
  }
  auto reader = std::move(text).TakeReader();
  char buf[5000];
  auto n = reader->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, sizeof buf);
  EXPECT_GT(ChunkedText::PiecesInUse(), before);
  reader.reset();
  EXPECT_EQ(ChunkedText::PiecesInUse(), before);
}

}  // namespace
}  // namespace orvane::base

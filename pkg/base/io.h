// Byte streams: what a source yields for one item and what uploads read.
#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"

namespace orvane::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end of the stream.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};

// Reads from memory.
class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status Close() override { return {}; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Text built in memory as a list of pieces of one fixed size rather than one
// growing string: appending never copies what was written before, and the
// memory held stays within one piece of the text's length. The writer
// appends to Tail(), a small reused buffer, and calls EndUnit() after each
// record; full buffers move into the pieces. Once a text outgrows its first
// pieces, the next piece is made ready on a thread of its own while the
// current one fills, and read pieces are kept (up to a small total) for the
// texts that come after, so that the system's clearing of fresh memory stays
// off the writer's path.
class ChunkedText {
 public:
  static constexpr std::size_t kDefaultChunk = 4u << 20;
  explicit ChunkedText(std::size_t chunk_size = kDefaultChunk);
  ~ChunkedText();
  ChunkedText(const ChunkedText&) = delete;
  ChunkedText& operator=(const ChunkedText&) = delete;

  std::string& Tail() { return tail_; }
  void EndUnit() {
    if (tail_.size() >= kTailFlush) Flush();
  }
  std::size_t size() const { return bytes_ + tail_.size(); }
  // A stream over the text that frees each piece once it has been read.
  std::unique_ptr<ReadCloser> TakeReader() &&;
  // Pieces of every text and reader of the process not yet freed (kept
  // pieces waiting for a next text not counted): what a leak would show.
  static std::size_t PiecesInUse();

  // One piece of memory; the last one may be partly filled.
  struct Piece {
    char* data = nullptr;
    std::size_t cap = 0;
    std::size_t len = 0;
  };

 private:
  static constexpr std::size_t kTailFlush = 128u << 10;
  void Flush();
  Piece TakePiece();
  void StopAhead();

  std::size_t chunk_size_;
  Piece ahead_piece_;    // made by ahead_, once it is joined
  std::jthread ahead_;
  std::deque<Piece> pieces_;
  std::size_t bytes_ = 0;  // in pieces
  std::string tail_;
};

// Reads r to its end. Fails when more than `limit` bytes arrive.
Result<std::string> ReadAll(Reader& r, std::size_t limit = SIZE_MAX);

// Runs a function when the scope ends.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (f_) f_();
  }
  void Dismiss() { f_ = nullptr; }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace orvane::base

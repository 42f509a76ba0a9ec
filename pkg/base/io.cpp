#include "pkg/base/io.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

namespace orvane::base {

namespace {

// Pieces handed out and not yet freed or shelved.
std::atomic<std::size_t> g_pieces_in_use{0};

// Piece memory comes straight from the system, asked for in huge pages and
// made present in one call where the system offers that: touching a large
// text's pages one fault at a time costs more than writing the text.
// The part of a piece not yet written is poisoned for the address sanitizer
// (the calls do nothing in other builds), so that it sees a read or write
// past what a text holds even though the memory is mapped, not allocated.
ChunkedText::Piece MapPiece(std::size_t cap) {
  ChunkedText::Piece p;
  p.cap = cap;
  void* m = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  (void)::madvise(m, cap, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(m, cap, MADV_POPULATE_WRITE);
#endif
  p.data = static_cast<char*>(m);
  ASAN_POISON_MEMORY_REGION(p.data, cap);
  return p;
}

void UnmapPiece(ChunkedText::Piece& p) {
  // A later mapping at the same address starts clean.
  ASAN_UNPOISON_MEMORY_REGION(p.data, p.cap);
  ::munmap(p.data, p.cap);
  p.data = nullptr;
}

// Read pieces kept for the next texts, process-wide: memory already present
// is not cleared again by the system. At most kKeptBytes are kept idle.
class PieceShelf {
 public:
  static constexpr std::size_t kKeptBytes = 16u << 20;
  static PieceShelf& Get() {
    static PieceShelf* shelf = new PieceShelf;  // never destroyed: pieces may be freed during exit
    return *shelf;
  }
  bool Take(std::size_t cap, ChunkedText::Piece& out) {
    std::lock_guard lk(mu_);
    for (std::size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].cap != cap) continue;
      out = kept_[i];
      out.len = 0;
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      bytes_ -= cap;
      return true;
    }
    return false;
  }
  bool Keep(const ChunkedText::Piece& p) {
    std::lock_guard lk(mu_);
    if (bytes_ + p.cap > kKeptBytes) return false;
    // Nothing may touch a shelved piece until a text takes it again.
    ASAN_POISON_MEMORY_REGION(p.data, p.cap);
    kept_.push_back(p);
    bytes_ += p.cap;
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<ChunkedText::Piece> kept_;
  std::size_t bytes_ = 0;
};

ChunkedText::Piece NewPiece(std::size_t cap) {
  ChunkedText::Piece p;
  if (!PieceShelf::Get().Take(cap, p)) p = MapPiece(cap);
  g_pieces_in_use.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// keep: the piece may go on the shelf rather than back to the system.
void FreePiece(ChunkedText::Piece& p, bool keep = true) {
  if (p.data == nullptr) return;
  g_pieces_in_use.fetch_sub(1, std::memory_order_relaxed);
  if (keep && PieceShelf::Get().Keep(p)) {
    p.data = nullptr;
    return;
  }
  UnmapPiece(p);
}

class ChunkReader final : public ReadCloser {
 public:
  static constexpr std::size_t kKeptPerText = 2;
  explicit ChunkReader(std::deque<ChunkedText::Piece> pieces) : pieces_(std::move(pieces)) {}
  ~ChunkReader() override {
    for (auto& p : pieces_) FreePiece(p);
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t done = 0;
    while (done < n && !pieces_.empty()) {
      ChunkedText::Piece& p = pieces_.front();
      std::size_t k = std::min(n - done, p.len - pos_);
      std::memcpy(buf + done, p.data + pos_, k);
      done += k;
      pos_ += k;
      if (pos_ == p.len) {
        // Read: its memory goes back at once. Only a text's last pieces are
        // kept, so that what is kept never adds to the text's own peak (the
        // reader's consumer may still be holding what it read).
        FreePiece(p, pieces_.size() <= kKeptPerText);
        pieces_.pop_front();
        pos_ = 0;
      }
    }
    return done;
  }
  Status Close() override { return {}; }

 private:
  std::deque<ChunkedText::Piece> pieces_;
  std::size_t pos_ = 0;
};

}  // namespace

ChunkedText::ChunkedText(std::size_t chunk_size) : chunk_size_(std::max<std::size_t>(chunk_size, 4096)) {
  tail_.reserve(kTailFlush + kTailFlush / 2);
}

ChunkedText::~ChunkedText() {
  StopAhead();
  for (auto& p : pieces_) FreePiece(p);
}

void ChunkedText::StopAhead() {
  if (ahead_.joinable()) ahead_.join();
  FreePiece(ahead_piece_);
}

// The next piece: the one made ahead when there is one. From the second piece
// on, the one after it is made ahead; a text of one piece makes no more.
ChunkedText::Piece ChunkedText::TakePiece() {
  Piece p;
  if (ahead_.joinable()) {
    ahead_.join();
    p = ahead_piece_;
    ahead_piece_ = Piece{};
  }
  if (p.data == nullptr) p = NewPiece(chunk_size_);  // none ahead, or making it failed
  if (!pieces_.empty()) {
    try {
      ahead_ = std::jthread([this] {
        try {
          ahead_piece_ = NewPiece(chunk_size_);
        } catch (const std::bad_alloc&) {
          ahead_piece_ = Piece{};  // the writer tries again and reports it
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: the next piece is made when it is needed.
    }
  }
  return p;
}

void ChunkedText::Flush() {
  std::string_view rest = tail_;
  while (!rest.empty()) {
    if (pieces_.empty() || pieces_.back().len == pieces_.back().cap) pieces_.push_back(TakePiece());
    Piece& p = pieces_.back();
    std::size_t k = std::min(rest.size(), p.cap - p.len);
    ASAN_UNPOISON_MEMORY_REGION(p.data + p.len, k);
    std::memcpy(p.data + p.len, rest.data(), k);
    p.len += k;
    bytes_ += k;
    rest.remove_prefix(k);
  }
  tail_.clear();
}

std::unique_ptr<ReadCloser> ChunkedText::TakeReader() && {
  Flush();
  StopAhead();
  bytes_ = 0;
  std::deque<Piece> pieces;
  pieces.swap(pieces_);
  return std::make_unique<ChunkReader>(std::move(pieces));
}

std::size_t ChunkedText::PiecesInUse() { return g_pieces_in_use.load(std::memory_order_relaxed); }

Result<std::string> ReadAll(Reader& r, std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return Err(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Err(Errorf("stream longer than {} bytes", limit));
    out.append(buf, *n);
  }
}

}  // namespace orvane::base

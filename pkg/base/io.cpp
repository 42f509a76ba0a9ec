#include "pkg/base/io.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Under the address sanitizer pieces come from the heap, where it sees leaks
// and stale reads.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#define ORVANE_PIECES_MAPPED 1
#endif

namespace orvane::base {

namespace {

// Piece memory comes straight from the system, asked for in huge pages and
// made present in one call where the system offers that: touching a large
// text's pages one fault at a time costs more than writing the text.
ChunkedText::Piece MapPiece(std::size_t cap) {
  ChunkedText::Piece p;
  p.cap = cap;
#ifdef ORVANE_PIECES_MAPPED
  void* m = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(m, cap, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(m, cap, MADV_POPULATE_WRITE);
#endif
  p.data = static_cast<char*>(m);
#else
  p.data = static_cast<char*>(::operator new(cap));
#endif
  return p;
}

void UnmapPiece(ChunkedText::Piece& p) {
#ifdef ORVANE_PIECES_MAPPED
  ::munmap(p.data, p.cap);
#else
  ::operator delete(p.data);
#endif
  p.data = nullptr;
}

#ifdef ORVANE_PIECES_MAPPED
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
    kept_.push_back(p);
    bytes_ += p.cap;
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<ChunkedText::Piece> kept_;
  std::size_t bytes_ = 0;
};
#endif

ChunkedText::Piece NewPiece(std::size_t cap) {
#ifdef ORVANE_PIECES_MAPPED
  ChunkedText::Piece p;
  if (PieceShelf::Get().Take(cap, p)) return p;
#endif
  return MapPiece(cap);
}

// keep: the piece may go on the shelf rather than back to the system.
void FreePiece(ChunkedText::Piece& p, bool keep = true) {
  if (p.data == nullptr) return;
  (void)keep;
#ifdef ORVANE_PIECES_MAPPED
  if (keep && PieceShelf::Get().Keep(p)) {
    p.data = nullptr;
    return;
  }
#endif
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
#ifdef ORVANE_PIECES_MAPPED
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
#endif
  return p;
}

void ChunkedText::Flush() {
  std::string_view rest = tail_;
  while (!rest.empty()) {
    if (pieces_.empty() || pieces_.back().len == pieces_.back().cap) pieces_.push_back(TakePiece());
    Piece& p = pieces_.back();
    std::size_t k = std::min(rest.size(), p.cap - p.len);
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

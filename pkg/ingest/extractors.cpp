#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/base/utf8.h"
#include "pkg/ingest/pipeline.h"

namespace orvane::ingest {

namespace {

enum class Advance { OneWord, HalfWindow };

// The word windows of the text. `keep` decides whether a window's text makes
// a chunk; `first_word_offset` receives each kept window's first word offset.
base::Result<std::vector<Chunk>> Windows(const PDFConfig& cfg, std::string_view text, const std::string& source,
                                         Advance fallback, bool clean, std::vector<std::size_t>* first_offsets) {
  if (auto s = ValidatePDFConfig(cfg); !s) return base::Err(s.error());
  std::vector<std::string_view> words = base::utf8::Fields(text);
  std::vector<Chunk> out;
  if (words.empty()) return out;
  const std::size_t n = words.size();
  const std::size_t size = static_cast<std::size_t>(cfg.ChunkSize);
  std::size_t step;
  if (cfg.ChunkSize - cfg.ChunkOverlap > 0) {
    step = static_cast<std::size_t>(cfg.ChunkSize - cfg.ChunkOverlap);
  } else if (fallback == Advance::OneWord) {
    step = 1;
  } else {
    step = std::max<std::size_t>(size / 2, 1);
  }
  for (std::size_t start = 0;; start += step) {
    std::size_t end = std::min(start + size, n);
    std::string content;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) content.push_back(' ');
      content.append(words[i]);
    }
    if (clean) content = cleanText(content);
    if (!clean || !content.empty()) {
      Chunk c;
      c.Content = std::move(content);
      c.Source = source;
      c.ChunkIndex = static_cast<int>(out.size());
      out.push_back(std::move(c));
      if (first_offsets) first_offsets->push_back(static_cast<std::size_t>(words[start].data() - text.data()));
    }
    if (end == n) break;
  }
  return out;
}

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device file";
  return "special file";
}

// An open document file. It is opened without blocking, so that a named pipe
// or a device among the documents cannot hold the run in open(); what is not
// a regular file is refused before anything is read from it.
class OpenFile {
 public:
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

  static base::Result<OpenFile> Regular(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return base::Err(base::Errorf("open {}: {}", path, std::strerror(errno)));
    OpenFile f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Err(base::Errorf("stat {}: {}", path, std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) return base::Err(base::Errorf("read {}: {}", path, std::strerror(EISDIR)));
    if (!S_ISREG(st.st_mode)) return base::Err(base::Errorf("open {}: {}", path, NotRegularReason(st.st_mode)));
    // Reads of a regular file block as reads should.
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return f;
  }

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_;
};

// The whole file, or the error of any read: a file cut short by a read error
// must not be taken for all of its text, and a folder is no document.
base::Result<std::string> ReadWholeFile(const base::Context& ctx, const std::string& path) {
  auto file = OpenFile::Regular(path);
  if (!file) return base::Err(file.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    if (auto e = ctx.Err()) return base::Err(*e);
    ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::Errorf("read {}: {}", path, std::strerror(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// poppler reports damaged files on standard error; our own error says enough.
void QuietPoppler() {
  static const bool once = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)once;
}

}  // namespace

std::string NotRegularReason(unsigned mode) {
  return fmt::format("not a regular file (a {})", KindOf(static_cast<mode_t>(mode)));
}

base::Status ValidatePDFConfig(const PDFConfig& c) {
  if (c.ChunkSize < 1) return base::Err(base::Errorf("invalid chunk size {}: must be at least 1", c.ChunkSize));
  if (c.ChunkOverlap < 0)
    return base::Err(base::Errorf("invalid chunk overlap {}: must not be negative", c.ChunkOverlap));
  return {};
}

std::string cleanText(std::string_view text) {
  std::string out;
  for (std::string_view w : base::utf8::Fields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

bool isSupportedFile(std::string_view name) {
  std::string lower = base::ToLower(name);
  for (std::string_view ext : {".pdf", ".md", ".markdown", ".txt"})
    if (lower.ends_with(ext)) return true;
  return false;
}

base::Result<std::vector<Chunk>> PDFExtractor::ChunkPages(const std::vector<pageText>& pages,
                                                          const std::string& source) const {
  std::string joined;
  std::vector<std::pair<std::size_t, int>> starts;  // offset of each page's text, its page number
  for (const auto& p : pages) {
    starts.emplace_back(joined.size(), p.PageNumber);
    joined.append(p.Text).append("\n\n");
  }
  std::vector<std::size_t> offsets;
  auto chunks = Windows(config_, joined, source, Advance::OneWord, false, &offsets);
  if (!chunks) return chunks;
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    int page = 1;
    for (const auto& [off, number] : starts) {
      if (off > offsets[i]) break;
      page = number;
    }
    (*chunks)[i].PageNumber = page;
  }
  return chunks;
}

base::Result<std::vector<Chunk>> PDFExtractor::ExtractChunks(const std::string& path, const base::Context& ctx) const {
  if (auto s = ValidatePDFConfig(config_); !s) return base::Err(s.error());
  QuietPoppler();
  auto file = OpenFile::Regular(path);
  if (!file) return base::Err(base::Wrapf(file.error(), "failed to open PDF"));
  // The reader opens the file we checked, by its descriptor's name, never
  // the path again: what lies there now may no longer be a regular file.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(fmt::format("/dev/fd/{}", file->fd())));
  if (!doc) return base::Err(base::Wrapf(base::Error("not a readable PDF document"), "failed to open PDF"));
  if (doc->is_locked()) return base::Err(base::Wrapf(base::Error("the document is encrypted"), "failed to open PDF"));

  std::vector<pageText> pages;
  for (int i = 0; i < doc->pages(); ++i) {
    // A long document gives way to an interrupt between its pages.
    if (auto e = ctx.Err()) return base::Err(*e);
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array bytes = page->text().to_utf8();
    std::string text = cleanText(std::string_view(bytes.data(), bytes.size()));
    if (text.empty()) continue;
    pages.push_back({i + 1, std::move(text)});
  }
  if (pages.empty()) return base::Err("no text extracted from PDF");
  return ChunkPages(pages, BaseName(path));
}

base::Result<std::vector<Chunk>> MarkdownExtractor::ChunkText(std::string_view text, const std::string& source) const {
  return Windows(config_, text, source, Advance::HalfWindow, true, nullptr);
}

base::Result<std::vector<Chunk>> MarkdownExtractor::ExtractChunks(const std::string& path,
                                                                  const base::Context& ctx) const {
  if (auto s = ValidatePDFConfig(config_); !s) return base::Err(s.error());
  auto text = ReadWholeFile(ctx, path);
  if (!text) return base::Err(text.error());
  return ChunkText(*text, BaseName(path));
}

}  // namespace orvane::ingest

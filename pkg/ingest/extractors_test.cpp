// Chunking and extraction, without any server.
#include <gtest/gtest.h>

#include "pkg/base/text.h"
#include "pkg/ingest/pipeline.h"
#include "testing/fixtures/pdf/minimal_pdf.h"
#include "testing/support/service_env.h"

namespace orvane::ingest {
namespace {

std::string Word(int i) { return "w" + std::to_string(i); }

// Words(1, 3) is "w1 w2 w3": single blanks, which is how both extractors join the words of a
// window.
std::string Words(int first, int count) {
  std::vector<std::string> w;
  for (int i = 0; i < count; ++i) w.push_back(Word(first + i));
  return base::Join(w, " ");
}

// "first..last" of each chunk, by word number.
std::vector<std::string> Spans(const std::vector<Chunk>& chunks) {
  // front and back rely on every chunk holding at least one word, which holds since the extractors
  // emit no empty chunk here.
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    auto words = base::Split(c.Content, " ");
    out.push_back(words.front() + ".." + words.back());
  }
  return out;
}

TEST(ExtractorTest, TextHelpers) {
  // The no-break spaces and the em space count as white space as well, so "b" and "c" come apart.
  EXPECT_EQ(cleanText("  a \t\n b\xc2\xa0\xc2\xa0" "c\xe2\x80\x83 "), "a b c");
  EXPECT_EQ(cleanText(" \n "), "");
  struct {
    const char* name;
    bool ok;
  } cases[] = {{"a.pdf", true}, {"A.PDF", true}, {"notes.Md", true}, {"x.markdown", true}, {"r.TXT", true},
               {"a.pdf.bak", false}, {"pdf", false}, {"a.docx", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isSupportedFile(c.name), c.ok) << c.name;
}

TEST(ExtractorTest, MarkdownWindows) {
  // The defaults are 300 words with 100 shared, a step of 200; 250 words fit in one window.
  MarkdownExtractor md(DefaultPDFConfig());
  auto one = md.ChunkText(Words(0, 250), "a.md");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Content, Words(0, 250));
  EXPECT_EQ((*one)[0].ChunkIndex, 0);
  EXPECT_EQ((*one)[0].PageNumber, 1);
  EXPECT_EQ((*one)[0].Source, "a.md");

  // Windows start at words 0, 200 and 400 and hold [0,300), [200,500) and [400,650); the third
  // reaches the end, so there is no fourth.
  auto three = md.ChunkText("#\n\n" + Words(1, 649), "b.md");  // 650 words; Markdown syntax is words too
  ASSERT_TRUE(three);
  EXPECT_EQ(Spans(*three), (std::vector<std::string>{"#..w299", "w200..w499", "w400..w649"}));
  EXPECT_EQ((*three)[2].ChunkIndex, 2);
  // White space alone gives no words, hence no chunks and no error.
  EXPECT_TRUE(md.ChunkText(" \n\t", "c.md")->empty());
}

TEST(ExtractorTest, SmallAndFullOverlaps) {
  struct Case {
    int size, overlap;
    std::vector<std::string> markdown, pdf;
  } cases[] = {
      {1, 1, {"w0..w0", "w1..w1", "w2..w2"}, {"w0..w0", "w1..w1", "w2..w2"}},
      {4, 4, {"w0..w3", "w2..w5"}, {"w0..w3", "w1..w4", "w2..w5"}},
      {3, 0, {"w0..w2", "w3..w5"}, {"w0..w2", "w3..w5"}},
  };
  for (const auto& c : cases) {
    // Size 4 with overlap 4 leaves no positive step: the text extractor falls back to half a
    // window (2), the PDF one to a single word.
    PDFConfig cfg{c.size, c.overlap};
    // Size 1 uses three words so the one-word windows stay few.
    std::string text = c.size == 1 ? Words(0, 3) : Words(0, 6);
    EXPECT_EQ(Spans(*MarkdownExtractor(cfg).ChunkText(text, "m")), c.markdown) << c.size << "/" << c.overlap;
    EXPECT_EQ(Spans(*PDFExtractor(cfg).ChunkPages({{1, text}}, "p")), c.pdf) << c.size << "/" << c.overlap;
  }

  // With the default size and an overlap of the whole window: 150 words a step, or one.
  PDFConfig full{300, 300};
  auto md = MarkdownExtractor(full).ChunkText(Words(0, 600), "m");
  EXPECT_EQ(Spans(*md), (std::vector<std::string>{"w0..w299", "w150..w449", "w300..w599"}));
  // 302 words with a step of one give exactly three windows; the third ends at word 302 and stops
  // the loop.
  auto pdf = PDFExtractor(full).ChunkPages({{1, Words(0, 302)}}, "p");
  EXPECT_EQ(Spans(*pdf), (std::vector<std::string>{"w0..w299", "w1..w300", "w2..w301"}));
}

TEST(ExtractorTest, BadWindowSettingsAreRefused) {
  struct {
    PDFConfig cfg;
    std::string want;
  } cases[] = {{{0, 0}, "invalid chunk size 0: must be at least 1"},
               {{-5, 0}, "invalid chunk size -5: must be at least 1"},
               {{10, -1}, "invalid chunk overlap -1: must not be negative"}};
  for (const auto& c : cases) {
    // Validation comes before any word is looked at, so even valid text is refused.
    EXPECT_EQ(MarkdownExtractor(c.cfg).ChunkText("a b c", "m").error().message(), c.want);
    EXPECT_EQ(PDFExtractor(c.cfg).ChunkPages({{1, "a b"}}, "p").error().message(), c.want);
    PipelineConfig pc;
    pc.PDF = c.cfg;
    // NewPipeline returns the bare validation message, not a wrapped one.
    auto p = NewPipeline(pc);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST(ExtractorTest, PdfPagesAndAttribution) {
  testing::TempDir dir;
  // Page 2 has no text and is skipped; the third page starts at word 150.
  testing::WriteFile(dir / "doc.pdf", testing::MinimalPDF({testing::WordLines(0, 150, 10, Word), {},
                                                           testing::WordLines(150, 100, 10, Word)}));
  // A step of 50 starts windows at words 0, 50, 100 and 150; the one at 150 ends at word 250, the
  // end.
  PDFExtractor pdf(PDFConfig{100, 50});
  auto chunks = pdf.ExtractChunks((dir / "doc.pdf").string());
  ASSERT_TRUE(chunks) << chunks.error().message();
  ASSERT_EQ(Spans(*chunks), (std::vector<std::string>{"w0..w99", "w50..w149", "w100..w199", "w150..w249"}));
  std::vector<int> pages;
  for (const auto& c : *chunks) pages.push_back(c.PageNumber);
  // Pages keep their document numbering even when page 2 is dropped, so the last chunk says 3.
  EXPECT_EQ(pages, (std::vector<int>{1, 1, 1, 3}));  // a chunk counts on the page of its first word
  EXPECT_EQ((*chunks)[3].Source, "doc.pdf");
  EXPECT_EQ((*chunks)[3].ChunkIndex, 3);

  testing::WriteFile(dir / "blank.pdf", testing::MinimalPDF({{}, {" "}}));
  // Every page cleans to nothing, which is an error for a PDF but not for a text file.
  EXPECT_EQ(pdf.ExtractChunks((dir / "blank.pdf").string()).error().message(), "no text extracted from PDF");

  testing::WriteFile(dir / "junk.pdf", "this is not a PDF at all");
  EXPECT_EQ(pdf.ExtractChunks((dir / "junk.pdf").string()).error().message(),
            "failed to open PDF: not a readable PDF document");
  auto missing = pdf.ExtractChunks((dir / "missing.pdf").string());
  EXPECT_TRUE(missing.error().message().starts_with("failed to open PDF: open ")) << missing.error().message();

  MarkdownExtractor md(DefaultPDFConfig());
  testing::WriteFile(dir / "empty.txt", "");
  // An empty text file gives an empty chunk list, not an error.
  EXPECT_TRUE(md.ExtractChunks((dir / "empty.txt").string())->empty());
  EXPECT_NE(md.ExtractChunks((dir / "nope.md").string()).error().message().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace orvane::ingest

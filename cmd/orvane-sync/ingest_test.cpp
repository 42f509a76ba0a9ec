// The ingest command through the real binary, with the embedding service
// played by the loopback fake and the real Chroma server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "pkg/chat/chroma_api.h"
#include "testing/fakes/ollama/fake_ollama.h"
#include "testing/support/cli_test_support.h"

namespace orvane::cli::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class IngestCommandTest : public CliTest {
 protected:
  orvane::testing::FakeOllama fake;
  std::string chroma, collection;

  void UseChroma() {
    chroma = orvane::testing::ServiceEnv("ORVANE_TEST_CHROMA_URL").value_or("");
    collection = fmt::format("cli_ingest_{}_{}_{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                             ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  }
  void TearDown() override {
    fake.Release();
    if (chroma.empty()) return;
    if (auto api = chat::ChromaAPI::New(chroma)) (void)(*api)->DeleteCollection(base::Context::Background(), collection);
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"ingest", "--chroma-url", chroma.empty() ? fake.Url() : chroma,
                                  "--collection", collection.empty() ? "unused" : collection,
                                  "--nvembed-url", fake.Url(), "--ollama-url", fake.Url()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST_F(IngestCommandTest, NeedsAFolderOrAFile) {
  auto r = Run(Args({}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: either --dir or --file must be specified\nUsage:\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith("\nError: either --dir or --file must be specified\n"));
  EXPECT_EQ(fake.EmbeddingCalls(), 0);
  EXPECT_TRUE(fake.ChatBodies().empty());

  auto bad = Run(Args({"-d", Temp("docs").string(), "--chunk-size", "0"}));
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: failed to create pipeline: invalid chunk size 0: must be at least 1\n"));
}

TEST_F(IngestCommandTest, FileWinsOverFolderAndMistypedBackendMeansOllama) {
  ORVANE_REQUIRE_SERVICE(url, "ORVANE_TEST_CHROMA_URL");
  UseChroma();
  orvane::testing::WriteFile(Temp("docs/a.md"), "alpha beta");
  orvane::testing::WriteFile(Temp("docs/b.md"), "gamma delta");
  orvane::testing::WriteFile(Temp("one.txt"), "just this one file");
  std::string file = Temp("one.txt").string();
  auto r = Run(Args({"-d", Temp("docs").string(), "-f", file, "--embedding-backend", "olama"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Using embedding backend: Ollama ({}, model: all-minilm)\n"
                               "Ingesting file: {}\n"
                               "\n=== Ingestion Summary ===\n"
                               "Files processed: 1\nFiles failed:    0\nTotal chunks:    1\n"
                               "\nIngestion complete!\n",
                               fake.Url(), file));
  ASSERT_EQ(fake.EmbeddingsBodies().size(), 1u);
  EXPECT_EQ(fake.EmbeddingsBodies()[0], "{\"model\":\"all-minilm\",\"prompt\":\"just this one file\"}");
  EXPECT_TRUE(fake.EmbedServiceBodies().empty());
  // Events go to standard error as JSON lines.
  EXPECT_THAT(r.err, HasSubstr("\"msg\":\"Added chunks to ChromaDB\""));
}

TEST_F(IngestCommandTest, FailedFileIsListedAndFailsOnlyASingleFileRun) {
  ORVANE_REQUIRE_SERVICE(url, "ORVANE_TEST_CHROMA_URL");
  UseChroma();
  orvane::testing::WriteFile(Temp("docs/a.md"), "alpha beta");
  orvane::testing::WriteFile(Temp("docs/b.pdf"), "not a pdf");
  auto folder = Run(Args({"-d", Temp("docs").string()}));
  EXPECT_EQ(folder.code, 0) << folder.err;
  EXPECT_THAT(folder.out, HasSubstr("Files processed: 1\nFiles failed:    1\nTotal chunks:    1\n\nErrors:\n  - " +
                                    Temp("docs/b.pdf").string() + ": failed to open PDF: not a readable PDF document\n"
                                    "\nIngestion complete!\n"));

  auto single = Run(Args({"-f", Temp("docs/b.pdf").string()}));
  EXPECT_EQ(single.code, 1);
  EXPECT_THAT(single.out, HasSubstr("Files failed:    1\n"));
  EXPECT_THAT(single.out, ::testing::Not(HasSubstr("Ingestion complete!")));
  EXPECT_THAT(single.err, HasSubstr("Error: ingestion failed: failed to open PDF: not a readable PDF document\n"));
}

// Seen from the command: a folder given as the file, and a file whose record
// identifiers another file already holds, fail and are listed; nothing
// reports success for text that was not stored.
TEST_F(IngestCommandTest, WhatCannotBeStoredFailsAndIsListed) {
  ORVANE_REQUIRE_SERVICE(url, "ORVANE_TEST_CHROMA_URL");
  UseChroma();
  orvane::testing::WriteFile(Temp("dir.md/inner.md"), "inside");
  std::string folder = Temp("dir.md").string();
  auto r = Run(Args({"-f", folder}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, fmt::format("Using embedding backend: NV-Embed-v2 ({0})\n"
                               "Ingesting file: {1}\n"
                               "\n=== Ingestion Summary ===\n"
                               "Files processed: 0\nFiles failed:    1\nTotal chunks:    0\n"
                               "\nErrors:\n  - {1}: read {1}: Is a directory\n",
                               fake.Url(), folder));
  EXPECT_THAT(r.err, ::testing::EndsWith(fmt::format("Error: ingestion failed: read {0}: Is a directory\n", folder)));

  orvane::testing::WriteFile(Temp("docs/a b.md"), "first file");
  orvane::testing::WriteFile(Temp("docs/a_b.md"), "second file");
  auto d = Run(Args({"-d", Temp("docs").string()}));
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_THAT(d.out, HasSubstr("Files processed: 1\nFiles failed:    1\nTotal chunks:    1\n\nErrors:\n  - " +
                               Temp("docs/a_b.md").string() +
                               ": record \"a_b_md_chunk_0\" already holds a chunk of \"a b.md\", and \"a_b.md\" gets "
                               "the same identifiers: rename one of the two files\n"));
}

TEST_F(IngestCommandTest, InterruptMidFolder) {
  ORVANE_REQUIRE_SERVICE(url, "ORVANE_TEST_CHROMA_URL");
  for (int sig : {SIGINT, SIGTERM}) {
    UseChroma();
    std::filesystem::path docs = Temp(fmt::format("docs{}", sig));
    for (const char* name : {"1.md", "2.md", "3.md"}) orvane::testing::WriteFile(docs / name, std::string("text of ") + name);
    orvane::testing::FakeOllama embed;
    embed.HoldEmbeddingsFrom(2);  // the second file's request hangs until we interrupt
    std::vector<std::string> args = Args({"-d", docs.string()});
    args[6] = embed.Url();  // --nvembed-url
    Child child(args, Home().string());
    ASSERT_TRUE(embed.WaitForEmbeddingCalls(2, 20s));
    child.Signal(sig);
    int code = child.Wait();
    embed.Release();
    EXPECT_EQ(code, 1) << child.err();
    EXPECT_EQ(child.out(),
              fmt::format("Using embedding backend: NV-Embed-v2 ({0})\n"
                          "Ingesting directory: {1}\n"
                          "\nInterrupted, shutting down...\n"
                          "\n=== Ingestion Summary ===\n"
                          "Files processed: 1\nFiles failed:    1\nTotal chunks:    1\n"
                          "\nErrors:\n"
                          "  - {1}/2.md: failed to generate embeddings: failed to embed batch 0-1: nvembed request "
                          "failed: Post \"{0}/embed\": context canceled\n",
                          embed.Url(), docs.string()))
        << sig;
    EXPECT_THAT(child.err(), ::testing::EndsWith("Error: ingestion failed: context canceled\n"));
    EXPECT_EQ(embed.EmbeddingCalls(), 2);  // the third file never started
    if (auto api = chat::ChromaAPI::New(chroma)) (void)(*api)->DeleteCollection(base::Context::Background(), collection);
  }
}

// An interrupt that cuts the last (or only) file fails the run as one that
// leaves files to go does: summary, then the error, status 1.
TEST_F(IngestCommandTest, InterruptOnTheLastFileFailsTheRun) {
  ORVANE_REQUIRE_SERVICE(url, "ORVANE_TEST_CHROMA_URL");
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool single;  // -f with the last file
    int sig;
  } cases[] = {
      {"the only file of a folder", {"only.md"}, false, SIGINT},
      {"the last of two", {"first.md", "second.md"}, false, SIGTERM},
      {"a single file", {"single.md"}, true, SIGTERM},
  };
  for (const auto& c : cases) {
    UseChroma();
    std::filesystem::path docs = Temp("docs-" + std::to_string(&c - cases));
    for (const auto& f : c.files) orvane::testing::WriteFile(docs / f, "text of " + f);
    orvane::testing::FakeOllama embed;
    const int held = static_cast<int>(c.files.size());
    embed.HoldEmbeddingsFrom(c.single ? 1 : held);
    std::vector<std::string> args =
        Args(c.single ? std::vector<std::string>{"-f", (docs / c.files.back()).string()}
                      : std::vector<std::string>{"-d", docs.string()});
    args[6] = embed.Url();  // --nvembed-url
    Child child(args, Home().string());
    ASSERT_TRUE(embed.WaitForEmbeddingCalls(c.single ? 1 : held, 20s)) << c.name;
    child.Signal(c.sig);
    int code = child.Wait();
    embed.Release();
    EXPECT_EQ(code, 1) << c.name << ": " << child.out() << child.err();
    EXPECT_THAT(child.out(), HasSubstr("\nInterrupted, shutting down...\n")) << c.name;
    EXPECT_THAT(child.out(), HasSubstr(fmt::format("\n=== Ingestion Summary ===\nFiles processed: {}\nFiles failed:    1\n",
                                                   c.single ? 0 : held - 1)))
        << c.name << ": " << child.out();
    EXPECT_THAT(child.out(), HasSubstr((docs / c.files.back()).string() + ": failed to generate embeddings: ")) << c.name;
    EXPECT_THAT(child.out(), ::testing::Not(HasSubstr("Ingestion complete!"))) << c.name;
    // A single file's run fails with that file's error, which is the cancellation.
    EXPECT_THAT(child.err(), HasSubstr(c.single ? "\nError: ingestion failed: failed to generate embeddings: "
                                                : "\nError: ingestion failed: context canceled\n"))
        << c.name;
    EXPECT_THAT(child.err(), ::testing::EndsWith("context canceled\n")) << c.name;
    if (auto api = chat::ChromaAPI::New(chroma)) (void)(*api)->DeleteCollection(base::Context::Background(), collection);
  }
}

}  // namespace
}  // namespace orvane::cli::testing

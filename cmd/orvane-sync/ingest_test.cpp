// The ingest command through the real binary, with the embedding service
// played by the loopback fake and the real Chroma server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <thread>

#include <fmt/format.h>

#include "pkg/base/io.h"
#include "pkg/chat/chroma_api.h"
#include "testing/fakes/ollama/fake_ollama.h"
#include "testing/support/cli_test_support.h"
#include "testing/support/http_server.h"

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

// A run in which any file failed ends on a line that says so, with status
// 1; the files after the failed one are still ingested.
TEST_F(IngestCommandTest, AFailedFileFailsTheRun) {
  ORVANE_REQUIRE_SERVICE(url, "ORVANE_TEST_CHROMA_URL");
  UseChroma();
  orvane::testing::WriteFile(Temp("docs/a.pdf"), "not a pdf");
  orvane::testing::WriteFile(Temp("docs/b.md"), "alpha beta");
  auto folder = Run(Args({"-d", Temp("docs").string()}));
  EXPECT_EQ(folder.code, 1) << folder.err;
  EXPECT_THAT(folder.out, ::testing::EndsWith("Files processed: 1\nFiles failed:    1\nTotal chunks:    1\n\nErrors:\n  - " +
                                              Temp("docs/a.pdf").string() +
                                              ": failed to open PDF: not a readable PDF document\n"));
  EXPECT_THAT(folder.err, ::testing::EndsWith("\nError: ingestion failed: 1 of 2 files failed\n"));
  EXPECT_THAT(folder.err, ::testing::Not(HasSubstr("Usage:")));

  auto single = Run(Args({"-f", Temp("docs/a.pdf").string()}));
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
  EXPECT_EQ(d.code, 1) << d.err;
  EXPECT_THAT(d.err, ::testing::EndsWith("\nError: ingestion failed: 1 of 2 files failed\n"));
  EXPECT_THAT(d.out, HasSubstr("Files processed: 1\nFiles failed:    1\nTotal chunks:    1\n\nErrors:\n  - " +
                               Temp("docs/a_b.md").string() +
                               ": record \"a_b_md_chunk_0\" already holds a chunk of \"a b.md\", and \"a_b.md\" gets "
                               "the same identifiers: rename one of the two files\n"));
}

// A file whose records are in the collection already is kept as it is and
// said to be kept: nothing of it is embedded or written again.
TEST_F(IngestCommandTest, AFileAlreadyInTheCollectionIsKept) {
  ORVANE_REQUIRE_SERVICE(url, "ORVANE_TEST_CHROMA_URL");
  UseChroma();
  orvane::testing::WriteFile(Temp("docs/a.md"), "alpha beta");
  auto first = Run(Args({"-d", Temp("docs").string()}));
  ASSERT_EQ(first.code, 0) << first.err;
  orvane::testing::WriteFile(Temp("docs/b.md"), "gamma delta");
  const int embedded = fake.EmbeddingCalls();

  auto again = Run(Args({"-d", Temp("docs").string()}));
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("\n=== Ingestion Summary ===\n"
                                   "Files processed: 1\nFiles failed:    0\nTotal chunks:    1\nFiles kept:      1\n"
                                   "\nKept (already in the collection, not replaced):\n  - " +
                                   Temp("docs/a.md").string() +
                                   ": 1 of its 1 records were in the collection already and were kept as they were\n"
                                   "\nIngestion complete!\n"));
  EXPECT_EQ(fake.EmbeddingCalls(), embedded + 1);  // b.md only
}

// Only regular files are read: a named pipe or a socket in the folder, or
// a link to one, is skipped and named, and the run goes on to the end; as
// the file given, one fails at once.
TEST_F(IngestCommandTest, WhatIsNoRegularFileIsSkippedAndNamed) {
  ORVANE_REQUIRE_SERVICE(url, "ORVANE_TEST_CHROMA_URL");
  UseChroma();
  std::filesystem::path docs = Temp("docs");
  orvane::testing::WriteFile(docs / "a.md", "alpha beta");
  ASSERT_EQ(::mkfifo((docs / "pipe.md").c_str(), 0600), 0);
  std::filesystem::create_symlink(docs / "pipe.md", docs / "link.txt");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  base::ScopeExit close_sock([&] { ::close(sock); });
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (docs / "sock.pdf").string();
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  auto r = Run(Args({"-d", docs.string()}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(fmt::format("Files processed: 1\nFiles failed:    0\nTotal chunks:    1\n"
                                           "\nSkipped:\n"
                                           "  - {0}/link.txt: not a regular file (a named pipe)\n"
                                           "  - {0}/pipe.md: not a regular file (a named pipe)\n"
                                           "  - {0}/sock.pdf: not a regular file (a socket)\n"
                                           "\nIngestion complete!\n",
                                           docs.string())));
  EXPECT_THAT(r.err, HasSubstr("\"msg\":\"Skipping a document that is not a regular file\""));

  // Nothing writes to the pipe: an open that waited for a writer would
  // never come back.
  auto pipe = Run(Args({"-f", (docs / "pipe.md").string()}));
  EXPECT_EQ(pipe.code, 1);
  EXPECT_THAT(pipe.err, ::testing::EndsWith(fmt::format("Error: ingestion failed: open {}: not a regular file (a named pipe)\n",
                                                        (docs / "pipe.md").string())));
}

// Passes every request on to the real Chroma, except as told: an add whose
// answer is lost after Chroma stored its records, or no Chroma at all once
// stopped (its port refuses).
class ChromaRelay {
 public:
  explicit ChromaRelay(const std::string& chroma_url) : target_(chroma_url) {
    // A loaded server may take longer than the client's default; the
    // command's own limits decide.
    target_.set_read_timeout(std::chrono::minutes(5));
    auto pass = [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Headers headers;
      for (const auto& [k, v] : req.headers) {
        if (k == "Content-Type" || k == "Accept" || k == "Authorization") headers.emplace(k, v);
      }
      auto got = req.method == "GET"      ? target_.Get(req.path, headers)
                 : req.method == "DELETE" ? target_.Delete(req.path, headers, req.body, "application/json")
                                          : target_.Post(req.path, headers, req.body, "application/json");
      if (!got) {
        res.status = 502;
        return;
      }
      if (lose_add_answers && req.path.ends_with("/add")) {
        ++lost;
        // Headers, then the connection closes before the body.
        res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      res.status = got->status;
      res.set_content(got->body, got->get_header_value("Content-Type"));
    };
    server_.server().Get(".*", pass);
    server_.server().Post(".*", pass);
    server_.server().Delete(".*", pass);
    server_.Start();
  }
  std::string Url() const { return server_.Url(); }
  void Stop() { server_.Stop(); }

  std::atomic<bool> lose_add_answers{false};
  std::atomic<int> lost{0};

 private:
  httplib::Client target_;
  orvane::testing::LoopbackServer server_;
};

// After an add whose answer was lost, the records are looked up before the
// file is called failed: stored records are no failure.
TEST_F(IngestCommandTest, AnAddWhoseAnswerIsLostIsCheckedBeforeTheFileFails) {
  ORVANE_REQUIRE_SERVICE(url, "ORVANE_TEST_CHROMA_URL");
  UseChroma();
  ChromaRelay relay(chroma);
  relay.lose_add_answers = true;
  orvane::testing::WriteFile(Temp("docs/a.md"), "alpha beta");
  std::vector<std::string> args = Args({"-d", Temp("docs").string()});
  args[2] = relay.Url();  // --chroma-url
  auto r = Run(args);
  EXPECT_EQ(relay.lost.load(), 1);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Files processed: 1\nFiles failed:    0\nTotal chunks:    1\n\nIngestion complete!\n"));
  EXPECT_THAT(r.err, HasSubstr("\"msg\":\"Adding chunks failed, but the records are stored\""));
}

// Chroma that stops mid-run fails the files from then on; the run goes to
// its end and its last line says how many failed.
TEST_F(IngestCommandTest, ChromaThatStopsMidRunFailsTheRun) {
  ORVANE_REQUIRE_SERVICE(url, "ORVANE_TEST_CHROMA_URL");
  UseChroma();
  for (const char* name : {"1.md", "2.md", "3.md"}) orvane::testing::WriteFile(Temp("docs") / name, std::string("text of ") + name);
  ChromaRelay relay(chroma);
  orvane::testing::FakeOllama embed;
  embed.HoldEmbeddingsFrom(2);  // Chroma stops while the second file is embedded
  std::vector<std::string> args = Args({"-d", Temp("docs").string()});
  args[2] = relay.Url();   // --chroma-url
  args[6] = embed.Url();   // --nvembed-url
  Child child(args, Home().string());
  ASSERT_TRUE(embed.WaitForEmbeddingCalls(2, 20s));
  relay.Stop();
  embed.Release();
  int code = child.Wait();
  EXPECT_EQ(code, 1) << child.err();
  EXPECT_THAT(child.out(), HasSubstr("Files processed: 1\nFiles failed:    2\nTotal chunks:    1\n\nErrors:\n  - " +
                                     Temp("docs/2.md").string() + ": failed to add chunks: "));
  EXPECT_THAT(child.out(), HasSubstr("\n  - " + Temp("docs/3.md").string() + ": "));
  EXPECT_THAT(child.out(), HasSubstr("connection refused"));
  // The add's answer was lost and the collection cannot be asked either: the
  // records may be there, and the report does not say they are not.
  EXPECT_THAT(child.out(), HasSubstr("(they may be stored all the same: asking the collection failed too: "));
  EXPECT_THAT(child.out(), ::testing::Not(HasSubstr("Ingestion complete!")));
  EXPECT_THAT(child.err(), ::testing::EndsWith("\nError: ingestion failed: 2 of 3 files failed\n"));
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

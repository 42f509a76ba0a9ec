// The writer and the pipeline against the real Chroma server, with the
// embedding service and Ollama played by the loopback fake.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/base/text.h"
#include "pkg/chat/rag.h"
#include "pkg/ingest/pipeline.h"
#include "testing/fakes/ollama/fake_ollama.h"
#include "testing/fixtures/pdf/minimal_pdf.h"
#include "testing/support/http_server.h"
#include "testing/support/service_env.h"

namespace orvane::ingest {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace obs = observability;

const base::Context kBg = base::Context::Background();

template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r ? std::string() : r.error().message();
}


struct IngestTest : ::testing::Test {
  testing::FakeOllama fake;
  testing::TempDir dir;
  std::shared_ptr<obs::MemorySink> sink = std::make_shared<obs::MemorySink>();
  obs::Logger log = obs::NewJSONLoggerWithOutputs(obs::LogConfig{"debug"}, {obs::Output{sink, false}});
  std::string chroma;
  std::string collection;

  void SetUp() override {
    auto url = testing::ServiceEnv("ORVANE_TEST_CHROMA_URL");
    if (!url) {
      if (testing::InCI()) FAIL() << "ORVANE_TEST_CHROMA_URL is not set: the test services did not start";
      GTEST_SKIP() << "ORVANE_TEST_CHROMA_URL is not set; start the services with testing/services/up";
    }
    chroma = *url;
    collection = fmt::format("ingest_{}_{}_{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                             ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  }
  void TearDown() override {
    if (chroma.empty()) return;
    if (auto api = chat::ChromaAPI::New(chroma)) (void)(*api)->DeleteCollection(kBg, collection);
  }

  PipelineConfig Config(std::string backend = "nvembed", PDFConfig pdf = DefaultPDFConfig()) {
    ChromaConfig c;
    c.URL = chroma;
    c.Collection = collection;
    c.NVEmbedURL = fake.Url();
    c.OllamaURL = fake.Url();
    c.EmbeddingBackend = std::move(backend);
    return PipelineConfig{pdf, c};
  }
  std::unique_ptr<Pipeline> Make(PipelineConfig cfg) {
    auto p = NewPipeline(std::move(cfg), log);
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }
  // The ids, sources and pages of the records nearest to the text.
  chat::ChromaQueryResult Nearest(const std::string& text, int n) {
    auto api = *chat::ChromaAPI::New(chroma);
    auto coll = api->GetCollection(kBg, collection);
    EXPECT_TRUE(coll) << coll.error().message();
    auto r = api->Query(kBg, *coll, {testing::FakeOllama::EmbeddingOf(text)}, n, {"documents", "metadatas"});
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
  // The records with these ids (all records for none), read back exactly.
  json Get(const std::vector<std::string>& ids) {
    auto api = *chat::ChromaAPI::New(chroma);
    auto coll = api->GetCollection(kBg, collection);
    EXPECT_TRUE(coll) << coll.error().message();
    json body = {{"include", {"documents", "metadatas"}}};
    if (!ids.empty()) body["ids"] = ids;
    platform::http::Client http;
    auto r = http.Do(kBg, platform::http::Request::Make(
                              "POST",
                              fmt::format("{}/api/v2/tenants/default_tenant/databases/default_database/collections/{}/get",
                                          chroma, coll->id),
                              body.dump(), {{"Content-Type", "application/json"}}));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    return r ? json::parse(r->body) : json();
  }
  std::vector<json> Events(const std::string& msg) const {
    std::vector<json> out;
    for (const auto& l : sink->Lines()) {
      json j = json::parse(l);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }
};

TEST_F(IngestTest, MixedFolderInNameOrderThenRetrieval) {
  using testing::WriteFile;
  WriteFile(dir / "b_guide.PDF",
            testing::MinimalPDF({{"Sources are configured on Sources tab"}, {"Destinations need an S3 bucket name"}}));
  WriteFile(dir / "a_notes.md", "# Schedules\n\nSchedules use cron expressions with a seconds field.\n");
  WriteFile(dir / "c_more.markdown", "The Logs tab shows the migrations log.");
  WriteFile(dir / "d_plain.txt", "Upgrades verify the SHA-256 digest before installing.");
  WriteFile(dir / "e_image.png", "not a document");
  WriteFile(dir / "f_sub.md" / "inner.md", "inside a sub-folder");

  auto p = Make(Config("nvembed", PDFConfig{6, 0}));
  auto [stats, err] = p->IngestDirectory(kBg, dir.str());
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(stats.FilesProcessed, 4);
  EXPECT_EQ(stats.FilesFailed, 0);
  EXPECT_TRUE(stats.Errors.empty());

  std::vector<std::string> order;
  for (const auto& e : Events("Processing document")) order.push_back(std::filesystem::path(e["file"]).filename());
  EXPECT_EQ(order, (std::vector<std::string>{"a_notes.md", "b_guide.PDF", "c_more.markdown", "d_plain.txt"}));
  ASSERT_EQ(Events("Found documents to ingest").size(), 1u);
  EXPECT_EQ(Events("Found documents to ingest")[0]["files"], 4);
  EXPECT_EQ(Events("Collection ready").size(), 1u);

  // The PDF's second page makes its own chunks, attributed to page 2.
  auto r = Nearest("S3 bucket name destinations", 1);
  ASSERT_EQ(r.ids.size(), 1u);
  ASSERT_EQ(r.ids[0].size(), 1u);
  EXPECT_EQ(r.metadatas[0][0]["source"], "b_guide.PDF");
  EXPECT_EQ(r.metadatas[0][0]["page_number"], 2);
  EXPECT_EQ(r.ids[0][0], "b_guide_PDF_chunk_1");

  // Retrieval reads what ingestion wrote.
  chat::RAGConfig rc;
  rc.ChromaDBURL = chroma;
  rc.Collection = collection;
  rc.NVEmbedURL = fake.Url();
  auto rag = chat::NewRAGService(rc, nullptr, log);
  auto found = rag->Retrieve(kBg, "Which cron expressions do schedules use?");
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->empty());
  EXPECT_EQ((*found)[0].Source, "a_notes.md");
  EXPECT_EQ((*found)[0].Content, "# Schedules Schedules use cron expressions");
  EXPECT_EQ(stats.TotalChunks, 2 + 2 + 2 + 2);
}

TEST_F(IngestTest, RecordsIdentifiersAndBatches) {
  auto p = Make(Config());
  std::vector<Chunk> chunks;
  for (int i = 0; i < 70; ++i) chunks.push_back({fmt::format("chunk text {} about ports", i), "My Report (final).pdf", 1 + i / 10, i});
  ASSERT_TRUE(p->chroma().AddChunks(kBg, chunks));

  auto bodies = fake.EmbedServiceBodies();
  ASSERT_EQ(bodies.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& b : bodies) {
    json j = json::parse(b);
    sizes.push_back(j["texts"].size());
    EXPECT_EQ(j["normalize"], true);
    EXPECT_FALSE(j.contains("instruction"));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 32, 6}));
  EXPECT_EQ(json::parse(bodies[2])["texts"][0], "chunk text 64 about ports");
  auto batches = Events("NV-Embed batch processed");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2]["batch_start"], 64);
  EXPECT_EQ(batches[2]["batch_end"], 70);
  EXPECT_EQ(batches[2]["total"], 70);
  EXPECT_EQ(Events("Added chunks to ChromaDB")[0]["chunks"], 70);
  EXPECT_EQ(Events("Added chunks to ChromaDB")[0]["source"], "My Report (final).pdf");

  json got = Get({"My_Report__final__pdf_chunk_7"});
  ASSERT_EQ(got["ids"].size(), 1u);
  EXPECT_EQ(got["documents"][0], "chunk text 7 about ports");
  EXPECT_EQ(got["metadatas"][0], json::parse(R"({"source":"My Report (final).pdf","page_number":1,"chunk_index":7})"));

  // The same chunks again give the same identifiers: still one record each,
  // kept as they were, and nothing is embedded again for them.
  auto again = p->chroma().AddChunks(kBg, chunks);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Added, 0u);
  EXPECT_EQ(again->Kept, 70u);
  EXPECT_EQ(Get({})["ids"].size(), 70u);
  EXPECT_EQ(fake.EmbedServiceBodies().size(), 3u);
}

TEST_F(IngestTest, CleaningBeforeEmbedding) {
  std::string long_text(7999, 'a');
  long_text += "\xe2\x82\xac" + std::string(1000, 'b');  // 9002 bytes; the cut falls inside the euro sign
  std::vector<Chunk> chunks = {{"ok\x01 text\ttab\xff", "x.md", 1, 0}, {long_text, "x.md", 1, 1}};

  auto ollama = Make(Config("ollama"));
  ASSERT_TRUE(ollama->chroma().AddChunks(kBg, chunks));
  auto sent = fake.EmbeddingsBodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "{\"model\":\"all-minilm\",\"prompt\":\"ok text\\ttab\"}");
  EXPECT_EQ(sent[1], "{\"model\":\"all-minilm\",\"prompt\":\"" + std::string(7999, 'a') + "\\ufffd\"}");

  // Only control and replacement characters: nothing of the file is written.
  std::vector<Chunk> bad = {{"fine words", "bad.md", 1, 0}, {"\x01\x02\xef\xbf\xbd\xff", "bad.md", 1, 1}};
  auto s = ollama->chroma().AddChunks(kBg, bad);
  EXPECT_EQ(ErrorOf(s), "failed to generate embeddings: failed to embed text 1: empty text after sanitization");
  auto nv = Make(Config("nvembed"));
  s = nv->chroma().AddChunks(kBg, bad);
  EXPECT_EQ(ErrorOf(s), "failed to add chunks: embeddings (1) must match the number of ids (2)");
  json all = Get({});
  EXPECT_EQ(all["ids"].size(), 2u);  // the two good chunks of x.md only
  for (const auto& m : all["metadatas"]) EXPECT_EQ(m["source"], "x.md");

  std::vector<Chunk> none = {{"\x01", "n.md", 1, 0}};
  EXPECT_EQ(ErrorOf(nv->chroma().AddChunks(kBg, none)),
            "failed to generate embeddings: no valid texts after sanitization");
}

TEST_F(IngestTest, EmbeddingFailuresFailTheFile) {
  testing::WriteFile(dir / "a.md", "alpha beta gamma");
  testing::WriteFile(dir / "b.txt", "delta epsilon");
  fake.FailEmbeddings(500, "{\"error\":\"out of memory\"}");

  auto nv = Make(Config());
  auto [one, err] = nv->IngestFile(kBg, (dir / "a.md").string());
  ASSERT_FALSE(err);
  std::string want = "failed to generate embeddings: failed to embed batch 0-1: nvembed returned status 500: "
                     "{\"error\":\"out of memory\"}";
  EXPECT_EQ(err.error().message(), want);
  EXPECT_EQ(one.FilesFailed, 1);
  EXPECT_EQ(one.Errors, (std::vector<std::string>{(dir / "a.md").string() + ": " + want}));

  auto ol = Make(Config("ollama"));
  auto [dstats, derr] = ol->IngestDirectory(kBg, dir.str());
  ASSERT_TRUE(derr);  // per-file failures do not fail the folder run
  EXPECT_EQ(dstats.FilesFailed, 2);
  EXPECT_EQ(dstats.FilesProcessed, 0);
  ASSERT_EQ(dstats.Errors.size(), 2u);
  EXPECT_EQ(dstats.Errors[1], (dir / "b.txt").string() +
                                  ": failed to generate embeddings: failed to embed text 0: ollama returned status 500: "
                                  "{\"error\":\"out of memory\"}");
  EXPECT_EQ(Events("Failed to process document").size(), 2u);

  // The embedding service down: the transport error inside the messages.
  ChromaConfig down = *Config().Chroma;
  testing::RefusedLoopbackPort refused;
  int port = refused.port();
  down.NVEmbedURL = fmt::format("http://127.0.0.1:{}", port);
  auto d = Make(PipelineConfig{std::nullopt, down});
  auto [ds, de] = d->IngestFile(kBg, (dir / "a.md").string());
  EXPECT_EQ(base::ErrorText(de),
            fmt::format("failed to generate embeddings: failed to embed batch 0-1: nvembed request failed: Post "
                        "\"http://127.0.0.1:{0}/embed\": dial tcp 127.0.0.1:{0}: connect: connection refused",
                        port));
}

TEST_F(IngestTest, SingleFilesAndFolderErrors) {
  testing::WriteFile(dir / "empty.txt", "");
  testing::WriteFile(dir / "doc.docx", "x");
  auto p = Make(Config());
  auto [empty, e1] = p->IngestFile(kBg, (dir / "empty.txt").string());
  ASSERT_TRUE(e1) << e1.error().message();
  EXPECT_EQ(empty.FilesProcessed, 1);
  EXPECT_EQ(empty.TotalChunks, 0);
  EXPECT_TRUE(fake.EmbedServiceBodies().empty());

  auto [unsupported, e2] = p->IngestFile(kBg, (dir / "doc.docx").string());
  EXPECT_EQ(base::ErrorText(e2), "unsupported file type: " + (dir / "doc.docx").string());
  EXPECT_EQ(unsupported.FilesFailed, 0);

  testing::TempDir nothing;
  testing::WriteFile(nothing / "readme.rtf", "x");
  auto [s3, e3] = p->IngestDirectory(kBg, nothing.str());
  EXPECT_EQ(base::ErrorText(e3), "no supported documents found in " + nothing.str());
  auto [s4, e4] = p->IngestDirectory(kBg, (dir / "missing").string());
  EXPECT_TRUE(base::ErrorText(e4).starts_with("failed to read directory: open ")) << base::ErrorText(e4);

  ChromaConfig bad = *Config().Chroma;
  testing::RefusedLoopbackPort refused;
  bad.URL = refused.Url();
  auto q = Make(PipelineConfig{std::nullopt, bad});
  auto [s5, e5] = q->IngestDirectory(kBg, dir.str());
  EXPECT_TRUE(base::ErrorText(e5).starts_with("failed to ensure collection: failed to get/create collection: Post "))
      << base::ErrorText(e5);

  ChromaConfig empty_url = bad;
  empty_url.URL = "";
  auto none = NewPipeline(PipelineConfig{std::nullopt, empty_url}, log);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "failed to create ChromaDB client: failed to create ChromaDB client: baseUrl cannot be empty");
}

// Wherever the cancellation falls, the run ends with it: a middle file cut
// (no further file starts), the last one, the only one.
TEST_F(IngestTest, CancellationEndsTheFolderRunWhereverItFalls) {
  struct Case {
    std::vector<std::string> files;
    int held;  // the embedding request held until after the run
  } cases[] = {
      {{"a1.md", "a2.md", "a3.md"}, 2},
      {{"b1.md", "b2.md", "b3.md"}, 3},
      {{"only.md"}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto folder = dir / ("case" + std::to_string(n++));
    for (const auto& name : c.files) testing::WriteFile(folder / name, "text of " + name);
    testing::FakeOllama embed;
    PipelineConfig cfg = Config();
    cfg.Chroma->NVEmbedURL = embed.Url();
    auto p = Make(cfg);
    embed.HoldEmbeddingsFrom(c.held);
    auto [ctx, cancel] = base::WithCancel(kBg);
    // The held request ends only by the cancellation (were the hold to reach
    // its safety limit, the file would succeed and the counts would say so).
    std::jthread interrupter([&, cancel = cancel] {
      if (embed.WaitForEmbeddingCalls(c.held)) cancel();
    });
    auto [stats, err] = p->IngestDirectory(ctx, folder.string());
    embed.Release();
    const std::string held = c.files[static_cast<std::size_t>(c.held - 1)];
    ASSERT_FALSE(err) << held;
    EXPECT_TRUE(err.error().Is(base::ErrCanceled())) << err.error().message();
    EXPECT_EQ(stats.FilesProcessed, c.held - 1) << held;
    EXPECT_EQ(stats.FilesFailed, 1) << held;  // the file whose request was abandoned
    ASSERT_EQ(stats.Errors.size(), 1u) << held;
    EXPECT_TRUE(stats.Errors[0].starts_with((folder / held).string() + ": ")) << stats.Errors[0];
    EXPECT_NE(stats.Errors[0].find("context canceled"), std::string::npos);
    EXPECT_EQ(embed.EmbeddingCalls(), c.held) << held;  // no file after it started
  }
}

// Two names that sanitize alike ("a b.md", "a_b.md") give the same record
// identifiers. The server would keep the first file's records and drop the
// second's without a word, so the second file fails and nothing of it is
// written; the first one can still be ingested again.
TEST_F(IngestTest, AFileWhoseIdentifiersBelongToAnotherFileFails) {
  testing::WriteFile(dir / "a b.md", "one two");
  testing::WriteFile(dir / "a_b.md", "three four five six seven");
  auto p = Make(Config("nvembed", PDFConfig{2, 0}));
  auto [stats, err] = p->IngestDirectory(kBg, dir.str());
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(stats.FilesProcessed, 1);
  EXPECT_EQ(stats.FilesFailed, 1);
  EXPECT_EQ(stats.TotalChunks, 1);
  EXPECT_EQ(stats.Errors, (std::vector<std::string>{
                              (dir / "a_b.md").string() +
                              ": record \"a_b_md_chunk_0\" already holds a chunk of \"a b.md\", and \"a_b.md\" gets "
                              "the same identifiers: rename one of the two files"}));
  EXPECT_EQ(fake.EmbedServiceBodies().size(), 1u);  // the refused file was not even embedded

  json all = Get({});
  ASSERT_EQ(all["ids"].size(), 1u);  // not a_b_md_chunk_1 or _2 either
  EXPECT_EQ(all["ids"][0], "a_b_md_chunk_0");
  EXPECT_EQ(all["documents"][0], "one two");
  EXPECT_EQ(all["metadatas"][0]["source"], "a b.md");

  // The file that owns the identifiers is not refused again: its records are
  // kept as they are, and said to be.
  auto [again, again_err] = p->IngestFile(kBg, (dir / "a b.md").string());
  EXPECT_TRUE(again_err) << again_err.error().message();
  EXPECT_EQ(again.FilesProcessed, 0);
  EXPECT_EQ(again.FilesKept, 1);

  // A record there without any source is not taken over either.
  auto api = *chat::ChromaAPI::New(chroma);
  auto coll = api->GetCollection(kBg, collection);
  ASSERT_TRUE(coll);
  chat::ChromaRecords orphan;
  orphan.ids = {"x_md_chunk_0"};
  orphan.documents = {"left by another tool"};
  orphan.metadatas = {{{"page_number", std::int64_t{1}}}};
  orphan.embeddings = {testing::FakeOllama::EmbeddingOf("left by another tool")};
  ASSERT_TRUE(api->Add(kBg, *coll, orphan));
  testing::WriteFile(dir / "x.md", "mine");
  auto [x, x_err] = p->IngestFile(kBg, (dir / "x.md").string());
  EXPECT_EQ(base::ErrorText(x_err), "record \"x_md_chunk_0\" already exists and names no source file; \"x.md\" is not added");
  EXPECT_EQ(Get({"x_md_chunk_0"})["documents"][0], "left by another tool");
}

// A folder, or a file that cannot be read to its end, fails the file: it is
// never taken for an empty document.
TEST_F(IngestTest, AFolderOrAReadErrorFailsTheFile) {
  testing::WriteFile(dir / "notes.md" / "inner.md", "inside");
  testing::WriteFile(dir / "slides.pdf" / "inner.md", "inside");
  auto p = Make(Config());
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {(dir / "notes.md").string(), "read " + (dir / "notes.md").string() + ": Is a directory"},
      {(dir / "slides.pdf").string(), "failed to open PDF: read " + (dir / "slides.pdf").string() + ": Is a directory"},
      {(dir / "missing.txt").string(), "open " + (dir / "missing.txt").string() + ": No such file or directory"},
  };
  // Nothing writes to the pipe: an open that waited for a writer would not
  // come back. A device is no document either.
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  cases.push_back({(dir / "pipe.md").string(), "open " + (dir / "pipe.md").string() + ": not a regular file (a named pipe)"});
  cases.push_back({(dir / "pipe.pdf").string(),
                   "failed to open PDF: open " + (dir / "pipe.pdf").string() + ": not a regular file (a named pipe)"});
  std::filesystem::create_symlink("/dev/null", dir / "null.txt");
  cases.push_back({(dir / "null.txt").string(), "open " + (dir / "null.txt").string() + ": not a regular file (a device file)"});
  // Reading this process's memory from address 0 fails with an I/O error.
  if (std::filesystem::exists("/proc/self/mem")) {
    std::filesystem::create_symlink("/proc/self/mem", dir / "mem.txt");
    cases.push_back({(dir / "mem.txt").string(), "read " + (dir / "mem.txt").string() + ": Input/output error"});
  }
  for (const auto& c : cases) {
    auto [stats, err] = p->IngestFile(kBg, c.path);
    EXPECT_EQ(base::ErrorText(err), c.error);
    EXPECT_EQ(stats.FilesProcessed, 0) << c.path;
    EXPECT_EQ(stats.FilesFailed, 1) << c.path;
    EXPECT_EQ(stats.TotalChunks, 0) << c.path;
    EXPECT_EQ(stats.Errors, (std::vector<std::string>{c.path + ": " + c.error}));
  }
  EXPECT_TRUE(fake.EmbedServiceBodies().empty());
}

// Stands between the writer and the real Chroma server, counting the records
// of every add and every lookup; it can hide the pre-flight checks, as a
// server that does not offer them would.
class ChromaProxy {
 public:
  ChromaProxy(const std::string& chroma, bool hide_preflight) : upstream_(chroma), hide_(hide_preflight) {
    // An add of thousands of records can keep a loaded server busy for longer
    // than the client's default five seconds; the writer's own limits decide.
    upstream_.set_read_timeout(std::chrono::minutes(5));
    upstream_.set_write_timeout(std::chrono::minutes(5));
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      if (hide_ && req.path == "/api/v2/pre-flight-checks") {
        res.status = 404;
        return;
      }
      if (req.method == "POST" && (req.path.ends_with("/add") || req.path.ends_with("/get"))) {
        // Only the ids list is read: an add body holds every vector too.
        std::size_t from = req.body.find("\"ids\":[");
        std::size_t to = from == std::string::npos ? from : req.body.find(']', from);
        json ids = to == std::string::npos ? json() : json::parse(req.body.substr(from + 6, to - from - 5), nullptr, false);
        (req.path.ends_with("/add") ? adds_ : gets_).push_back(ids.is_array() ? ids.size() : 0);
      }
      httplib::Result r = req.method == "GET"    ? upstream_.Get(req.path)
                          : req.method == "POST" ? upstream_.Post(req.path, req.body, "application/json")
                                                 : upstream_.Delete(req.path);
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, r->get_header_value("Content-Type"));
    };
    server_.server().Get(".*", forward);
    server_.server().Post(".*", forward);
    server_.server().Delete(".*", forward);
    server_.Start();
  }
  std::string Url() const { return server_.Url(); }
  std::vector<std::size_t> Adds() {
    std::lock_guard lk(mu_);
    return adds_;
  }
  std::vector<std::size_t> Gets() {
    std::lock_guard lk(mu_);
    return gets_;
  }

 private:
  std::mutex mu_;
  httplib::Client upstream_;
  bool hide_;
  std::vector<std::size_t> adds_, gets_;
  testing::LoopbackServer server_;  // last: stopped before the rest goes
};

// A file of more chunks than the server takes in one request goes in whole,
// in requests of at most what its pre-flight checks allow, or of 1,000 when
// the server does not say.
TEST_F(IngestTest, AFileOfMoreChunksThanOneRequestTakes) {
  auto api = *chat::ChromaAPI::New(chroma);
  auto max = api->MaxBatchSize(kBg);
  ASSERT_TRUE(max) << max.error().message();
  struct Case {
    bool hide_preflight;
    std::size_t words;
    std::vector<std::size_t> requests;
  };
  const std::size_t m = static_cast<std::size_t>(*max);
  const Case cases[] = {
      {false, m + 7, {m, 7}},
      {true, 2500, {1000, 1000, 500}},
  };
  for (const auto& c : cases) {
    ChromaProxy proxy(chroma, c.hide_preflight);
    PipelineConfig cfg = Config("nvembed", PDFConfig{1, 0});  // one chunk per word
    cfg.Chroma->URL = proxy.Url();
    auto p = Make(cfg);
    std::string text;
    for (std::size_t i = 0; i < c.words; ++i) text += fmt::format("w{} ", i);
    testing::WriteFile(dir / "big.txt", text);
    auto [stats, err] = p->IngestFile(kBg, (dir / "big.txt").string());
    ASSERT_TRUE(err) << err.error().message();
    EXPECT_EQ(stats.TotalChunks, static_cast<int>(c.words));
    EXPECT_EQ(proxy.Adds(), c.requests) << "pre-flight hidden: " << c.hide_preflight;
    EXPECT_EQ(proxy.Gets(), c.requests) << "pre-flight hidden: " << c.hide_preflight;
    json last = Get({fmt::format("big_txt_chunk_{}", c.words - 1)});
    ASSERT_EQ(last["ids"].size(), 1u);
    EXPECT_EQ(last["documents"][0], fmt::format("w{}", c.words - 1));
    auto coll = api->GetCollection(kBg, collection);
    ASSERT_TRUE(coll);
    ASSERT_TRUE(api->DeleteCollection(kBg, collection));
  }
}

}  // namespace
}  // namespace orvane::ingest

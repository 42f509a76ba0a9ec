/*
 * Tests retrieval against a fake embedding server and, in tests guarded by ORVANE_TEST_CHROMA_URL,
 * a real Chroma server. RAGTest points both embedding URLs at the fake and captures JSON log lines
 * in a memory sink. Since Retrieve never returns an error, tests check failures through the
 * messages and error texts it logs. TempCollection creates a uniquely named collection seeded with
 * the fake's own vectors and deletes it when it goes out of scope. The last test checks the
 * filters and FormatContext with hand-built chunks and no servers.
 */
#include "pkg/chat/rag.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/fakes/ollama/fake_ollama.h"
#include "testing/support/service_env.h"

namespace orvane::chat {
namespace {

using json = nlohmann::json;
namespace obs = observability;

const base::Context kBg = base::Context::Background();

// Test name, process id and steady-clock ticks give names such as rag_retry_<pid>_<ticks>, so
// concurrent runs on one Chroma server do not collide.
std::string UniqueCollection(const std::string& test) {
  return fmt::format("rag_{}_{}_{}", test, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
}

// A collection on the real server, removed at the end.
struct TempCollection {
  std::shared_ptr<ChromaAPI> api;
  std::string name;
  ChromaCollection coll;
  // Only connects; the collection exists once Create is called, so a test can query it while it is
  // still missing.
  TempCollection(const std::string& url, const std::string& test) : name(UniqueCollection(test)) {
    api = *ChromaAPI::New(url);
  }
  base::Status Create() {
    // The l2 space makes reported distances Euclidean-style, the kind QueryCollection turns into
    // 1/(1+d).
    auto c = api->GetOrCreateCollection(kBg, name, {{"hnsw:space", std::string("l2")}});
    if (!c) return base::Err(c.error());
    coll = *c;
    return {};
  }
  base::Status AddTexts(const std::vector<std::pair<std::string, std::string>>& docs) {
    ChromaRecords r;
    for (const auto& [id, text] : docs) {
      r.ids.push_back(id);
      r.documents.push_back(text);
      // Gives each text a "<id>.md" source, which becomes RAGChunk::Source, plus a page_number
      // that QueryCollection drops.
      r.metadatas.push_back({{"source", id + ".md"}, {"page_number", std::int64_t{1}}});
      // Stored vectors come from the fake's EmbeddingOf, the same source as the query vectors it
      // serves, so distances compare like with like.
      r.embeddings.push_back(testing::FakeOllama::EmbeddingOf(text));
    }
    return api->Add(kBg, coll, r);
  }
  // Runs even when Create never succeeded, so a failed delete is ignored.
  ~TempCollection() { (void)api->DeleteCollection(kBg, name); }
};

struct RAGTest : ::testing::Test {
  testing::FakeOllama fake;
  std::shared_ptr<obs::MemorySink> sink = std::make_shared<obs::MemorySink>();
  // Debug level so InitClient's and QueryCollection's debug lines reach the sink.
  obs::Logger log = obs::NewJSONLoggerWithOutputs(obs::LogConfig{"debug"}, {obs::Output{sink, false}});

  // The default backend stays nvembed, and both embedding URLs go to the fake so either back end
  // can be tested.
  RAGConfig Config(const std::string& chroma, const std::string& collection) {
    RAGConfig c;
    c.ChromaDBURL = chroma;
    c.Collection = collection;
    c.NVEmbedURL = fake.Url();
    c.OllamaURL = fake.Url();
    return c;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    // Each sink line is one JSON object, and only its "msg" field is kept.
    for (const auto& l : sink->Lines()) out.push_back(json::parse(l)["msg"]);
    return out;
  }
  bool Logged(const std::string& msg) const {
    auto m = Messages();
    return std::find(m.begin(), m.end(), msg) != m.end();
  }
};

TEST_F(RAGTest, DisabledAndEmptyQueriesContactNothing) {
  // Its URL is expected to refuse connections, so any Chroma contact would show up as an error.
  testing::RefusedLoopbackPort nothing;
  RAGConfig c = Config(nothing.Url(), "kb");
  c.Enabled = false;
  auto svc = NewRAGService(c, nullptr, log);
  auto r = svc->Retrieve(kBg, "anything");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(Logged("RAG is disabled"));
  EXPECT_FALSE(svc->Available(kBg));

  c.Enabled = true;
  svc = NewRAGService(c, nullptr, log);
  EXPECT_TRUE(svc->Retrieve(kBg, "")->empty());
  EXPECT_EQ(fake.EmbeddingCalls(), 0);
  // Retrieve with an empty query logs nothing, so the constructor's back-end line is still the
  // last message.
  EXPECT_EQ(Messages().back(), "RAG: Using NV-Embed-v2 for embeddings");
}

TEST_F(RAGTest, ChromaMissingFirstThenPresent) {
  ORVANE_REQUIRE_SERVICE(chroma, "ORVANE_TEST_CHROMA_URL");
  TempCollection tc(chroma, "retry");
  auto svc = NewRAGService(Config(chroma, tc.name), nullptr, log);

  // The collection does not exist yet, so GetCollection fails and the wrapped error chain ends in
  // a logged 404.
  auto r = svc->Retrieve(kBg, "How do I configure the S3 bucket?");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(Logged("RAG: Failed to query ChromaDB"));
  EXPECT_NE(sink->Text().find("failed to init ChromaDB client: failed to get collection: 404 Not Found"),
            std::string::npos)
      << sink->Text();

  ASSERT_TRUE(tc.Create());
  ASSERT_TRUE(tc.AddTexts({{"s3", "Configure the S3 bucket name and region in the destination form"},
                           {"cron", "Schedules use cron expressions with a seconds field"},
                           {"pg", "PostgreSQL sources need host port user and password"},
                           {"logs", "The Logs tab shows migrations log entries"}}));
  // The same service is reused: InitClient left collection_ empty, so this call retries and now
  // succeeds.
  r = svc->Retrieve(kBg, "How do I configure the S3 bucket?");
  ASSERT_TRUE(r);
  // Four documents are stored, and the default TopK of 3 caps the result.
  ASSERT_EQ(r->size(), 3u);  // TopK
  EXPECT_EQ((*r)[0].Source, "s3.md");
  EXPECT_EQ((*r)[0].Content, "Configure the S3 bucket name and region in the destination form");
  // Score stays 0 because the query does not ask for distances.
  EXPECT_EQ((*r)[0].Score, 0.0f);  // distances are not asked for
  EXPECT_EQ((*r)[0].Metadata.at("source"), "s3.md");
  EXPECT_EQ(FormatContext(*r)[0], "[Source: s3.md]\nConfigure the S3 bucket name and region in the destination form");

  // The question went to the embedding service with the instruction.
  ASSERT_FALSE(fake.EmbedServiceBodies().empty());
  EXPECT_EQ(fake.EmbedServiceBodies().back(),
            "{\"texts\":[\"How do I configure the S3 bucket?\"],\"normalize\":true,"
            "\"instruction\":\"Given a question, retrieve passages that answer the question\"}");
  for (const char* m : {"RAG: Retrieving context", "RAG: Generated query embedding", "RAG: Query complete",
                        "RAG: Retrieval complete", "ChromaDB client initialized", "NV-Embed embeddings generated"})
    EXPECT_TRUE(Logged(m)) << m;

  // No distances in the reply: a threshold drops everything.
  RAGConfig strict = Config(chroma, tc.name);
  strict.ScoreThreshold = 0.5f;
  // With every score at 0, a threshold of 0.5 removes all hits.
  EXPECT_TRUE(NewRAGService(strict, nullptr, log)->Retrieve(kBg, "S3 bucket")->empty());

  // Through Ollama: one request per text, without the instruction.
  RAGConfig ollama = Config(chroma, tc.name);
  ollama.EmbeddingBackend = "ollama";
  ollama.TopK = 1;
  // TopK 1 keeps only the nearest text, which should be the cron document.
  r = NewRAGService(ollama, nullptr, log)->Retrieve(kBg, "cron expressions seconds");
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Source, "cron.md");
  EXPECT_EQ(fake.EmbeddingsBodies().back(), "{\"model\":\"all-minilm\",\"prompt\":\"cron expressions seconds\"}");
  EXPECT_TRUE(Logged("RAG: Using Ollama for embeddings"));
}

TEST_F(RAGTest, EmbeddingFailuresGiveNoPassages) {
  ORVANE_REQUIRE_SERVICE(chroma, "ORVANE_TEST_CHROMA_URL");
  TempCollection tc(chroma, "embedfail");
  ASSERT_TRUE(tc.Create());
  ASSERT_TRUE(tc.AddTexts({{"a", "alpha beta"}}));

  // Exercises the empty-embedding path, which is logged as a failed query embedding instead of
  // reaching Chroma.
  fake.SetEmptyEmbeddings(true);
  auto svc = NewRAGService(Config(chroma, tc.name), nullptr, log);
  auto r = svc->Retrieve(kBg, "alpha");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(Logged("RAG: Failed to generate query embedding"));
  fake.SetEmptyEmbeddings(false);
  // Same service after the fake is restored; one stored text, so one hit.
  EXPECT_EQ(svc->Retrieve(kBg, "alpha")->size(), 1u);

  fake.FailEmbeddings(500, "model exploded");
  sink->Clear();
  EXPECT_TRUE(svc->Retrieve(kBg, "alpha")->empty());
  // On the nvembed path the exchange error is logged without an extra prefix.
  EXPECT_NE(sink->Text().find("nvembed returned status 500: model exploded"), std::string::npos);

  RAGConfig o = Config(chroma, tc.name);
  o.EmbeddingBackend = "ollama";
  sink->Clear();
  EXPECT_TRUE(NewRAGService(o, nullptr, log)->Retrieve(kBg, "alpha")->empty());
  // The Ollama path adds "failed to embed query:" in front of the status.
  EXPECT_NE(sink->Text().find("\"error\":\"failed to embed query: ollama returned status 500\""), std::string::npos)
      << sink->Text();
  // Later cases need embeddings to succeed so that the failure reached is Chroma's own.
  fake.FailEmbeddings(0, "");

  RAGConfig zero = Config(chroma, tc.name);
  zero.TopK = 0;
  sink->Clear();
  EXPECT_TRUE(NewRAGService(zero, nullptr, log)->Retrieve(kBg, "alpha")->empty());
  // Chroma rejects a zero result count, and Retrieve wraps that as a query failure.
  EXPECT_NE(sink->Text().find("failed to query ChromaDB: nResults must be greater than 0"), std::string::npos);

  testing::RefusedLoopbackPort nothing;
  RAGConfig down = Config(nothing.Url(), tc.name);
  sink->Clear();
  EXPECT_TRUE(NewRAGService(down, nullptr, log)->Retrieve(kBg, "alpha")->empty());
  EXPECT_NE(sink->Text().find("connection refused"), std::string::npos);

  RAGConfig empty_url = Config("", tc.name);
  sink->Clear();
  EXPECT_TRUE(NewRAGService(empty_url, nullptr, log)->Retrieve(kBg, "alpha")->empty());
  // Client creation fails before any request, and InitClient wraps the reason.
  EXPECT_NE(sink->Text().find("failed to create ChromaDB client: baseUrl cannot be empty"), std::string::npos);
}

TEST(RAGHelpersTest, FormatAndFilters) {
  std::vector<RAGChunk> chunks(3);
  chunks[0] = {"one", "a.md", 0.9f, {{"source", "a.md"}, {"domain", "Claims"}}};
  chunks[1] = {"two", "", 0.2f, {}};
  chunks[2] = {"three", "c.md", 0.5f, {{"domain", 7}}};
  EXPECT_EQ(FormatContext(chunks), (std::vector<std::string>{"[Source: a.md]\none", "[Source: ]\ntwo", "[Source: c.md]\nthree"}));
  EXPECT_TRUE(FormatContext({}).empty());

  RAGConfig c;
  RAGService plain(c, nullptr, obs::NewLoggerWithOutputs({}, {}));
  // Threshold 0 disables filtering, so all three chunks are kept.
  EXPECT_EQ(plain.FilterByScore(chunks).size(), 3u);
  c.ScoreThreshold = 0.5f;
  RAGService strict(c, nullptr, obs::NewLoggerWithOutputs({}, {}));
  auto kept = strict.FilterByScore(chunks);
  // 0.9 and 0.5 pass the inclusive 0.5 threshold, 0.2 does not, and the order is kept.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].Content, "three");
  EXPECT_EQ(strict.FilterByDomain(chunks, "").size(), 3u);
  // "Claims" matches "claims" because the comparison ignores case, while chunk 2's numeric domain
  // is skipped.
  auto claims = strict.FilterByDomain(chunks, "claims");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].Content, "one");
}

}  // namespace
}  // namespace orvane::chat

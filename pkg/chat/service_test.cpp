/*
 * Exercises ChatService against a fake model server on a local port. The tests cover validation
 * before any network use, enrichment with retrieval off, merging of screen data and sending the
 * whole history. They also cover passing provider errors through, building the answer message, and
 * passages coming before enrichment blocks; that last test runs only against a configured
 * collection service.
 */
#include "pkg/chat/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/fakes/ollama/fake_ollama.h"
#include "testing/support/service_env.h"

namespace orvane::chat {
namespace {

using json = nlohmann::json;
namespace obs = observability;
namespace intel = intelligence;

const base::Context kBg = base::Context::Background();

struct ChatServiceTest : ::testing::Test {
  testing::FakeOllama fake;
  // A logger with no outputs, so nothing is printed.
  obs::Logger quiet = obs::NewLoggerWithOutputs({}, {});
  std::shared_ptr<OllamaProvider> provider;

  void SetUp() override {
    OllamaConfig c;
    c.Host = "127.0.0.1";
    c.Port = fake.port();
    // The provider talks to the fake server, which counts embedding calls and records each chat
    // body for inspection.
    provider = NewOllamaProvider(c, quiet);
  }

  // Embeddings also go to the fake, so the vectors are reproducible; each test supplies the
  // collection service URL.
  RAGConfig Rag(const std::string& chroma, const std::string& collection, bool enabled) {
    RAGConfig r;
    r.ChromaDBURL = chroma;
    r.Collection = collection;
    r.NVEmbedURL = fake.Url();
    r.Enabled = enabled;
    return r;
  }

  // The conversation with the question appended, as the terminal builds it.
  static Conversation Asked(const std::string& question, Message* out) {
    // The question is appended, because SendMessageStream expects the conversation to end with it.
    Conversation c = NewConversation("terminal-user", "terminal-org");
    *out = NewMessage(c.ID, kRoleUser, question);
    c.AddMessage(*out);
    return c;
  }

  // A stream handler that drops every chunk.
  static base::Status Ignore(std::string_view, bool) { return {}; }
};

TEST_F(ChatServiceTest, RefusesEmptyQuestionsBeforeContactingAnything) {
  // Retrieval is enabled but points at port 1, where nothing listens. The zero counts below show
  // that validation stops the call before retrieval or chat is tried.
  auto svc = NewChatService(provider, Rag("http://127.0.0.1:1", "kb", true), quiet);
  Message m;
  // Spaces, newlines, a tab and a no-break space are all Unicode white space, so the question
  // counts as empty.
  Conversation c = Asked(" \n\t\u00a0\n", &m);
  base::Status s = svc->SendMessageStream(kBg, &c, &m, Ignore);
  EXPECT_EQ(base::ErrorText(s), "message content cannot be empty");
  EXPECT_EQ(base::ErrorText(svc->SendMessageStream(kBg, &c, nullptr, Ignore)), "message cannot be nil");
  EXPECT_EQ(fake.EmbeddingCalls(), 0);
  EXPECT_TRUE(fake.ChatBodies().empty());
}

TEST_F(ChatServiceTest, EnrichmentWithRetrievalDisabled) {
  auto svc = NewChatService(provider, Rag("http://127.0.0.1:1", "kb", false), quiet);
  // A disabled config builds the plain RAGService, which has no embedding function.
  EXPECT_EQ(svc->rag().embedding_function(), nullptr);
  svc->SetIntelligenceContextProvider([] {
    intel::IntelligenceContext ic;
    ic.Action = "schedule_help";
    ic.EntityType = "schedule";
    intel::ScreenContext sc;
    sc.CurrentPage = "Schedule";
    sc.PageType = "Schedule";
    sc.Metadata = {{"schedule_count", "2"}};
    ic.Screen = sc;
    return std::optional(ic);
  });
  Message m;
  Conversation c = Asked("When does it run?", &m);
  auto req = svc->BuildRequest(kBg, &c, &m);
  ASSERT_TRUE(req);
  EXPECT_EQ(fake.EmbeddingCalls(), 0);
  // No UI callback: a new screen description named after the page carries the metadata.
  ASSERT_TRUE(req->UIContext);
  EXPECT_EQ(req->UIContext->CurrentScreen, "Schedule");
  EXPECT_EQ(req->UIContext->ScreenData, (std::map<std::string, std::string>{{"schedule_count", "2"}}));
  // Only the enrichment's current-context block is present, since retrieval is off and produced no
  // passages.
  ASSERT_EQ(req->Context.size(), 1u);
  EXPECT_EQ(req->Context[0],
            "## Current Context\n**Current Page**: Schedule\n**Page Type**: Schedule\n**Additional Context**: "
            "schedule_count=2");
  ASSERT_EQ(req->Messages.size(), 1u);
  EXPECT_TRUE(req->Messages[0].Content.starts_with("When does it run?\n\n\n**TASK: Schedule Configuration Help**"));
  EXPECT_EQ(c.Messages[0].Content, "When does it run?");  // the conversation keeps the question as typed

  // End to end: the task block is in what the server received, the stored text is not touched.
  ASSERT_TRUE(svc->SendMessageStream(kBg, &c, &m, Ignore));
  json sent = json::parse(fake.ChatBodies().back());
  std::string last = sent["messages"].back()["content"];
  EXPECT_TRUE(last.starts_with("When does it run?\n\n\n**TASK: Schedule")) << last;
  // The trailing marker is in the sent text but not in the built request, so the provider adds it
  // when sending.
  EXPECT_TRUE(last.ends_with("- How to handle failures\n /no_think"));
  std::string system = sent["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("## Knowledge Base (IMPORTANT - USE THIS FIRST)\n"));
  // The system prompt opens with the knowledge base heading even with no passages, and it lists
  // the merged screen data.
  EXPECT_NE(system.find("\n\n## User's Current Context\nCurrent Screen: Schedule\n\nScreen Details:\n  - schedule_count: 2\n"),
            std::string::npos);
}

TEST_F(ChatServiceTest, AppStateInfoHidesMergedScreenData) {
  auto svc = NewChatService(provider, std::nullopt, quiet);
  svc->SetUIContextProvider([] {
    UIContext ui;
    ui.CurrentScreen = "Sources";
    ui.AppStateInfo = "Current Screen: Sources\nApp State: 0 sources, 0 destinations, 0 migrations, 0 schedules\n";
    return std::optional(ui);
  });
  svc->SetIntelligenceContextProvider([] {
    intel::IntelligenceContext ic;
    ic.Action = "source_config";
    intel::ScreenContext sc;
    sc.CurrentPage = "Sources";
    sc.Metadata = {{"source_count", "0"}};
    ic.Screen = sc;
    return std::optional(ic);
  });
  Message m;
  Conversation c = Asked("How do I add one?", &m);
  auto req = svc->BuildRequest(kBg, &c, &m);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->UIContext->ScreenData.at("source_count"), "0");  // merged into the record...
  std::string prompt = provider->BuildSystemPrompt(*req);
  EXPECT_EQ(prompt.find("Screen Details"), std::string::npos);  // ...but not shown
  // With AppStateInfo set, the prompt shows that text as the current context instead of the screen
  // details.
  EXPECT_NE(prompt.find("## User's Current Context\nCurrent Screen: Sources\nApp State: 0 sources"), std::string::npos);
}

TEST_F(ChatServiceTest, WholeConversationIsSent) {
  auto svc = NewChatService(provider, std::nullopt, quiet);
  Conversation c = NewConversation("u", "o");
  // 39 alternating messages plus the question make 40.
  for (int i = 0; i < 39; ++i) c.AddMessage(NewMessage(c.ID, i % 2 ? kRoleAssistant : kRoleUser, fmt::format("m{}", i)));
  Message q = NewMessage(c.ID, kRoleUser, "last question");
  c.AddMessage(q);
  std::string answer;
  ASSERT_TRUE(svc->SendMessageStream(kBg, &c, &q, [&](std::string_view p, bool) -> base::Status {
    answer += p;
    return {};
  }));
  EXPECT_EQ(answer, "Hello there!");
  json sent = json::parse(fake.ChatBodies().back());
  // 41, because the system prompt comes first; none of the history is dropped, however long it is.
  ASSERT_EQ(sent["messages"].size(), 41u);
  EXPECT_EQ(sent["messages"][1]["content"], "m0");
  EXPECT_EQ(sent["messages"][40]["content"], "last question /no_think");
  // Without enrichment or passages the system prompt is the base prompt alone.
  EXPECT_EQ(sent["messages"][0]["content"], std::string(kBasePrompt));
  EXPECT_TRUE(svc->BuildConversationContext(nullptr).empty());
}

TEST_F(ChatServiceTest, ProviderErrorsAreReturnedUnchanged) {
  // The fake answers every chat with a 503 and this body.
  fake.SetChat(testing::ChatScript::Failing(503, R"({"error":"busy"})"));
  auto svc = NewChatService(provider, std::nullopt, quiet);
  Message m;
  Conversation c = Asked("q", &m);
  base::Status s = svc->SendMessageStream(kBg, &c, &m, Ignore);
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().As<ProviderError>(), nullptr);
  // The status maps to ServerOverload, and the service returns the provider's error object as it
  // is, not wrapped.
  EXPECT_EQ(s.error().As<ProviderError>()->Type, ProviderErrorType::ServerOverload);
}

TEST_F(ChatServiceTest, SendMessageMakesTheAnswer) {
  auto svc = NewChatService(provider, std::nullopt, quiet);
  Message m;
  Conversation c = Asked("q", &m);
  auto a = svc->SendMessage(kBg, c, m);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->ConversationID, c.ID);
  EXPECT_TRUE(a->IsAssistantMessage());
  EXPECT_EQ(a->Content, "Hello there!");
  // The token count and model come from the fake's canned reply.
  EXPECT_EQ(a->TokenCount, 7);
  auto md = a->GetMetadata();
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((*md)->Model, "qwen3:4b");
  EXPECT_TRUE(svc->Available(kBg));
}

TEST_F(ChatServiceTest, PassagesComeBeforeEnrichmentBlocks) {
  // Needs a collection service whose URL comes from this environment variable.
  ORVANE_REQUIRE_SERVICE(chroma, "ORVANE_TEST_CHROMA_URL");
  // The process id and clock ticks make the collection name unique per run, so repeated or
  // parallel runs do not share data.
  std::string name = fmt::format("chatsvc_{}_{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  auto api = *ChromaAPI::New(chroma);
  auto coll = api->GetOrCreateCollection(kBg, name, {});
  ASSERT_TRUE(coll) << coll.error().message();
  ChromaRecords r;
  r.ids = {"x_chunk_0"};
  r.documents = {"Sources are added on the Sources tab"};
  r.metadatas = {{{"source", std::string("guide.md")}}};
  // Stored with the fake's embedding function, the same one the service uses for the question.
  r.embeddings = {testing::FakeOllama::EmbeddingOf(r.documents[0])};
  ASSERT_TRUE(api->Add(kBg, *coll, r));

  auto svc = NewChatService(provider, Rag(chroma, name, true), quiet);
  svc->SetIntelligenceContextProvider([] {
    intel::IntelligenceContext ic;
    ic.Screen = intel::ScreenContext{};
    return std::optional(ic);
  });
  Message m;
  Conversation c = Asked("Where are sources added?", &m);
  auto req = svc->BuildRequest(kBg, &c, &m);
  (void)api->DeleteCollection(kBg, name);
  ASSERT_TRUE(req);
  // The passage is labelled with its source and comes before the enrichment block.
  EXPECT_EQ(req->Context, (std::vector<std::string>{"[Source: guide.md]\nSources are added on the Sources tab",
                                                     "## Current Context"}));
  EXPECT_FALSE(req->UIContext);  // no screen data, no callback
}

}  // namespace
}  // namespace orvane::chat

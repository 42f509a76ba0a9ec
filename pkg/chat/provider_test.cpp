/*
 * Exercises OllamaProvider and its helpers against a fake Ollama server, a loopback server with a
 * fixed reply, a refused port and a socket that never answers. The fixture starts a fresh fake for
 * each test and logs at debug level into a memory sink, so tests can read the request bodies the
 * fake kept and the JSON events logged. Tests cover the exact request bytes, prompt building, the
 * optional model suffix, the order of streamed pieces and log events, and the classification and
 * wording of every failure. They also cover the deadline of the availability check and the line
 * splitter used for streamed replies.
 */
#include "pkg/chat/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <future>

#include "pkg/base/json_writer.h"
#include "pkg/chat/chroma_api.h"
#include "pkg/chat/embeddings.h"
#include "testing/fakes/ollama/fake_ollama.h"
#include "testing/support/http_server.h"

namespace orvane::chat {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace obs = observability;

// One background context with no deadline, shared by the tests that do not test cancellation.
const base::Context kBg = base::Context::Background();

// The IPv4 loopback address, so URL() gives a plain host without brackets.
OllamaConfig ConfigFor(int port) {
  OllamaConfig c;
  c.Host = "127.0.0.1";
  c.Port = port;
  return c;
}

// Every message belongs to the same conversation id; only role and text matter to the provider.
Message Msg(std::string_view role, std::string content) { return NewMessage("conv-1", role, std::move(content)); }

// The members are built in order: fake first, so its port exists, then the sink and logger, then
// the provider that uses both.
struct OllamaProviderTest : ::testing::Test {
  testing::FakeOllama fake;
  std::shared_ptr<obs::MemorySink> sink = std::make_shared<obs::MemorySink>();
  obs::Logger log = obs::NewJSONLoggerWithOutputs(obs::LogConfig{"debug"}, {obs::Output{sink, false}});
  std::shared_ptr<OllamaProvider> provider = NewOllamaProvider(ConfigFor(fake.port()), log);

  // Every streamed piece with its done flag.
  std::vector<std::pair<std::string, bool>> Stream(const ChatRequest& req, base::Status* result = nullptr) {
    std::vector<std::pair<std::string, bool>> got;
    base::Status s = provider->ChatStream(kBg, req, [&](std::string_view piece, bool done) -> base::Status {
      got.emplace_back(std::string(piece), done);
      return {};
    });
    if (result) *result = s;
    return got;
  }
};

// A model server, an embedding service or a vector database whose answer is
// nested deeper than any real one: every reader refuses it as unreadable,
// none exhausts its stack building the values.
TEST(DeepRepliesTest, EveryReaderOfTheAssistantRefusesThem) {
  // An object whose "message" holds 100,000 nested arrays, much deeper than any real reply.
  const std::string deep = "{\"message\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  testing::LoopbackServer server;
  auto reply = [&](const httplib::Request&, httplib::Response& res) { res.set_content(deep, "application/json"); };
  server.server().Get(".*", reply);
  server.server().Post(".*", reply);
  server.Start();

  // The same deep body answers every GET and POST path, so each reader below meets it.
  auto provider = NewOllamaProvider(ConfigFor(server.port()), obs::NewLoggerWithOutputs({}, {}));
  ChatRequest req;
  req.Messages = {Msg("user", "hello")};
  auto chat = provider->Chat(kBg, req);
  EXPECT_FALSE(chat);
  base::Status streamed = provider->ChatStream(kBg, req, [](std::string_view, bool) -> base::Status { return {}; });
  EXPECT_FALSE(streamed);

  // The embedding readers report the body as unreadable JSON in their own words.
  auto http = NewUnlimitedHttpClient();
  auto nv = NVEmbedExchange(kBg, *http, server.Url(), {"text"}, nullptr, 10s, obs::NewLoggerWithOutputs({}, {}));
  ASSERT_FALSE(nv);
  EXPECT_EQ(nv.error().message(), "failed to decode nvembed response: invalid JSON");
  auto ollama = OllamaEmbeddingExchange(kBg, *http, server.Url(), "all-minilm", "text", 10s, false);
  ASSERT_FALSE(ollama);
  EXPECT_EQ(ollama.error().message(), "invalid JSON in the embeddings reply");

  auto chroma = ChromaAPI::New(server.Url());
  ASSERT_TRUE(chroma);
  EXPECT_FALSE((*chroma)->GetCollection(kBg, "kb"));
  EXPECT_FALSE((*chroma)->MaxBatchSize(kBg));
  // A collection value built by hand, so the queries reach the server without looking it up first.
  ChromaCollection c{"id-1", "kb", nullptr};
  EXPECT_FALSE((*chroma)->Query(kBg, c, {{0.5f}}, 1, {"documents"}));
  EXPECT_FALSE((*chroma)->Get(kBg, c, {"a"}, {"metadatas"}));

  // The chat store's metadata column.
  EXPECT_FALSE(DecodeConversationMetadata(deep));
  EXPECT_FALSE(DecodeMessageMetadata(deep));
}

TEST(SystemPromptTest, BasePromptAndBlocks) {
  OllamaProvider p(OllamaConfig{}, obs::NewLoggerWithOutputs({}, {}));
  // Guards the exact text: any edit to kBasePrompt shows up here first.
  EXPECT_EQ(kBasePrompt.size(), 1010u);
  ChatRequest req;
  EXPECT_EQ(p.BuildSystemPrompt(req), kBasePrompt);

  req.Context = {"[Source: a.md]\nalpha", "beta"};
  // Only the screen name is set, so Format gives "Current Screen: Sources\n" and the closing
  // sentence follows after a blank line.
  req.UIContext = UIContext{"Sources", {}, {}, ""};
  std::string want =
      "## Knowledge Base (IMPORTANT - USE THIS FIRST)\nThe following information comes from your knowledge base. ALWAYS "
      "use this information to answer questions. Do NOT make up information that contradicts the knowledge "
      "base.\n\n[Source: a.md]\nalpha\n\nbeta\n\n---\n\n" +
      std::string(kBasePrompt) +
      "\n\n## User's Current Context\nCurrent Screen: Sources\n\nUse this context to provide relevant, targeted "
      "assistance.";
  EXPECT_EQ(p.BuildSystemPrompt(req), want);
}

TEST(SystemPromptTest, FormatUIContext) {
  EXPECT_EQ(Format(nullptr), "");
  UIContext ui{"Logs", {}, {}, ""};
  EXPECT_EQ(Format(&ui), "Current Screen: Logs\n");
  // Inserted as b then a, yet printed a then b, because ScreenData is a sorted map.
  ui.ScreenData = {{"b", "2"}, {"a", "1"}};
  ui.UserActions = {"opened", "filtered"};
  EXPECT_EQ(Format(&ui),
            "Current Screen: Logs\n\nScreen Details:\n  - a: 1\n  - b: 2\n\nRecent Actions:\n  - opened\n  - filtered\n");
  // With AppStateInfo set, the screen, data and actions above are ignored.
  ui.AppStateInfo = "Current Screen: Logs\nApp State: 0 sources\n";
  EXPECT_EQ(Format(&ui), ui.AppStateInfo);
}

// The fake answers a fixed reply; its content, token count and model are checked before the
// request body the fake kept.
TEST_F(OllamaProviderTest, ChatRequestBytes) {
  ChatRequest req;
  req.Messages = {Msg("user", "hi \"there\"\n<b>")};
  req.MaxTokens = 99;  // never sent
  auto r = provider->Chat(kBg, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "Hello there!");
  EXPECT_EQ(r->TokenCount, 7);
  EXPECT_EQ(r->Model, "qwen3:4b");
  EXPECT_GE(r->LatencyMs, 0);

  ASSERT_EQ(fake.ChatBodies().size(), 1u);
  std::string want = "{\"model\":\"qwen3:4b\",\"messages\":[{\"role\":\"system\",\"content\":" +
                     base::json::Quote(kBasePrompt) +
                     "},{\"role\":\"user\",\"content\":\"hi \\\"there\\\"\\n\\u003cb\\u003e\"}],\"stream\":false,"
                     "\"keep_alive\":\"30m0s\",\"options\":{\"num_ctx\":2048,\"num_predict\":512,\"temperature\":0.3}}";
  EXPECT_EQ(fake.ChatBodies()[0], want);
}

// The suffix depends on three things together: a streamed request, a model name that contains the
// marker in any case, and a last message from the user.
TEST_F(OllamaProviderTest, RequestModelTemperatureAndNoThink) {
  struct Case {
    std::string model;
    double temperature;
    std::string last_role;
    bool stream;
    std::string want_model, want_last;
    double want_temperature;
  } cases[] = {
      {"", 0, "user", true, "qwen3:4b", "q /no_think", 0.3},
      {"QwEn3:8B", 0.9, "user", true, "QwEn3:8B", "q /no_think", 0.9},
      {"llama3", 0, "user", true, "llama3", "q", 0.3},
      {"qwen3:4b", 0, "assistant", true, "qwen3:4b", "q", 0.3},
      {"qwen3:4b", 0, "user", false, "qwen3:4b", "q", 0.3},  // Chat never appends
  };
  for (const auto& c : cases) {
    ChatRequest req;
    req.Model = c.model;
    req.Temperature = c.temperature;
    req.Messages = {Msg("user", "first"), Msg(c.last_role, "q")};
    if (c.stream) {
      base::Status s;
      Stream(req, &s);
      ASSERT_TRUE(s) << s.error().message();
    } else {
      ASSERT_TRUE(provider->Chat(kBg, req));
    }
    json sent = json::parse(fake.ChatBodies().back());
    EXPECT_EQ(sent["model"], c.want_model);
    EXPECT_EQ(sent["stream"], c.stream);
    EXPECT_DOUBLE_EQ(sent["options"]["temperature"].get<double>(), c.want_temperature);
    ASSERT_EQ(sent["messages"].size(), 3u);
    EXPECT_EQ(sent["messages"][1]["content"], "first");
    EXPECT_EQ(sent["messages"][2]["content"], c.want_last) << c.model << " " << c.last_role;
    // The suffix goes only into the request sent; the caller's record keeps "q".
    EXPECT_EQ(req.Messages.back().Content, "q");  // the caller's records keep their text
  }
  // Without messages the list ends in the system message, which stays as it is.
  ChatRequest empty;
  // With no caller messages the only message is the system one, and the suffix is not added to it.
  Stream(empty);
  json sent = json::parse(fake.ChatBodies().back());
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0]["content"], std::string(kBasePrompt));
}

TEST_F(OllamaProviderTest, StreamOrderAndLogs) {
  // Four scripted pieces, one of them empty; the fake then sends a final empty piece marked done.
  fake.SetChat(testing::ChatScript::Reply({"A", "BC", "", "D"}));
  ChatRequest req;
  req.Messages = {Msg("user", "q")};
  req.Context = {"ctx"};
  base::Status s;
  auto got = Stream(req, &s);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::pair<std::string, bool>> want = {{"A", false}, {"BC", false}, {"", false}, {"D", false}, {"", true}};
  EXPECT_EQ(got, want);

  std::vector<json> events;
  for (const auto& line : sink->Lines()) events.push_back(json::parse(line));
  // At least eight events: the build and send events, five chunks, and the closing success event.
  ASSERT_GE(events.size(), 8u);
  EXPECT_EQ(events[0]["msg"], "Ollama: Building chat request");
  EXPECT_EQ(events[0]["rag_context_items"], 1);
  EXPECT_EQ(events[0]["system_prompt_len"], provider->BuildSystemPrompt(req).size());
  EXPECT_EQ(events[1]["msg"], "Ollama: Sending streaming chat request");
  EXPECT_EQ(events[1]["model"], "qwen3:4b");
  EXPECT_EQ(events[1]["messages"], 2);
  // events[2] is the chunk "A", so events[3] is "BC", whose length is 2.
  EXPECT_EQ(events[3]["msg"], "Ollama: Received stream chunk");
  EXPECT_EQ(events[3]["content_len"], 2);
  EXPECT_EQ(events.back()["msg"], "Ollama: Stream completed successfully");
  EXPECT_EQ(events.back()["level"], "info");
}

// Only the handler can end the stream here, since the fake holds the rest.
TEST_F(OllamaProviderTest, HandlerErrorStopsTheStream) {
  // The rest of the answer is held until the test ends: the stream can only
  // end early because the handler said so.
  fake.SetChat(testing::ChatScript::HeldBefore(2, std::vector<std::string>(20, "x")));
  ChatRequest req;
  req.Messages = {Msg("user", "q")};
  int calls = 0;
  base::Status s = provider->ChatStream(kBg, req, [&](std::string_view, bool) -> base::Status {
    // The second call fails; the provider must stop reading and return that error, wrapped but
    // still matching ErrCanceled.
    if (++calls == 2) return base::Err(base::ErrCanceled());
    return {};
  });
  ASSERT_TRUE(fake.WaitForChatHeld());
  EXPECT_EQ(fake.ChatHeldNow(), 1) << "the stream ended while the rest of the answer was held";
  EXPECT_EQ(calls, 2);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrCanceled()));
  // A cancellation matches no rule, so the generic sentence is used, and it ends in a full stop,
  // so the cause follows in parentheses.
  EXPECT_EQ(s.error().message(), "An error occurred processing your request. (context canceled)");
  EXPECT_NE(sink->Text().find("\"msg\":\"Ollama: Chat request failed\""), std::string::npos);
}

struct ErrorCase {
  std::string name;
  testing::ChatScript script;
  bool stream;
  ProviderErrorType type;
  // Compared as a prefix, so long server texts need not be quoted in full.
  std::string message;  // the error's text starts with it
};

// The request asks for "llama9", yet the model-not-found sentence names the configured "qwen3:4b".
TEST_F(OllamaProviderTest, ErrorTableAgainstTheFake) {
  ErrorCase cases[] = {
      {"missing model", testing::ChatScript::Failing(404, R"({"error":"model \"llama9\" not found, try pulling it first"})"),
       true, ProviderErrorType::ModelNotFound,
       "Model 'qwen3:4b' not found. Please ensure it is pulled. (404 Not Found: model \"llama9\" not found"},
      {"missing model, whole", testing::ChatScript::Failing(404, R"({"error":"model 'x' not found"})"), false,
       ProviderErrorType::ModelNotFound, "Model 'qwen3:4b' not found."},
      {"busy", testing::ChatScript::Failing(503, R"({"error":"server busy, please try again."})"), true,
       ProviderErrorType::ServerOverload,
       "AI service is currently overloaded. Please try again in a moment. (503 Service Unavailable: server busy"},
      {"overloaded inside the stream", testing::ChatScript::ErrorInStream({"a"}, "model runner overloaded"), true,
       ProviderErrorType::ServerOverload, "AI service is currently overloaded."},
      {"other error inside the stream", testing::ChatScript::ErrorInStream({"a"}, "llama runner process has terminated"), true,
       ProviderErrorType::Unknown, "An error occurred processing your request. (llama runner process has terminated)"},
      {"plain text error", testing::ChatScript::Failing(500, "boom"), false, ProviderErrorType::Unknown,
       "An error occurred processing your request. (500 Internal Server Error: boom)"},
  };
  for (const auto& c : cases) {
    fake.SetChat(c.script);
    ChatRequest req;
    req.Model = "llama9";
    req.Messages = {Msg("user", "q")};
    base::Error err("none");
    if (c.stream) {
      base::Status s;
      Stream(req, &s);
      ASSERT_FALSE(s) << c.name;
      err = s.error();
    } else {
      auto r = provider->Chat(kBg, req);
      ASSERT_FALSE(r) << c.name;
      err = r.error();
    }
    const ProviderError* pe = err.As<ProviderError>();
    ASSERT_NE(pe, nullptr) << c.name;
    EXPECT_EQ(pe->Type, c.type) << c.name << ": " << err.message();
    EXPECT_EQ(err.message().rfind(c.message, 0), 0u) << c.name << ": " << err.message();
    ASSERT_TRUE(pe->Err);
    // Every error's text is the sentence, a space, and the cause's text in parentheses; each
    // sentence here ends in a full stop.
    EXPECT_EQ(err.message(), pe->Message + " (" + pe->Err->message() + ")");
    // Never a colon right after a full stop.
    EXPECT_EQ(err.message().find(".:"), std::string::npos) << c.name;
  }
}

// Nothing listens on the port, so the connect fails; the cause's text holds "dial tcp" and
// "connection refused".
TEST(ProviderErrorsTest, RefusedPortTimeoutAndDeadline) {
  testing::RefusedLoopbackPort refused;
  int port = refused.port();
  auto p = NewOllamaProvider(ConfigFor(port), obs::NewLoggerWithOutputs({}, {}));
  ChatRequest req;
  req.Messages = {Msg("user", "q")};
  auto r = p->Chat(kBg, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<ProviderError>()->Type, ProviderErrorType::Connection);
  EXPECT_EQ(r.error().message(),
            fmt::format("Cannot connect to Ollama. Please ensure Ollama is running. (Post \"http://127.0.0.1:{0}/api/chat\": "
                        "dial tcp 127.0.0.1:{0}: connect: connection refused)",
                        port));
  base::Status s = p->ChatStream(kBg, req, [](std::string_view, bool) -> base::Status { return {}; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().As<ProviderError>()->Type, ProviderErrorType::Connection);
  EXPECT_FALSE(p->Available(kBg));

  // The client's limit covers the streamed body too: the first piece comes,
  // the rest is held until the test ends, and the limit ends the stream.
  // A limit that fires before the first piece has even arrived (a busy
  // machine) says nothing of the body, so the attempt is made again with a
  // longer one until the first piece comes in time.
  testing::FakeOllama slow;
  slow.SetChat(testing::ChatScript::HeldBefore(1, std::vector<std::string>(10, "x")));
  int pieces = 0;
  // The limit doubles from 350ms: 350, 700, 1400 and so on up to 44800ms, the last value not above
  // 60s. It stops at the first attempt where one piece came before the limit fired.
  for (auto limit = 350ms; pieces == 0 && limit <= 60s; limit *= 2) {
    OllamaConfig cfg = ConfigFor(slow.port());
    cfg.Timeout = limit;
    auto limited = NewOllamaProvider(cfg, obs::NewLoggerWithOutputs({}, {}));
    s = limited->ChatStream(kBg, req, [&](std::string_view, bool) -> base::Status {
      ++pieces;
      return {};
    });
    ASSERT_FALSE(s);
  }
  // Exactly one piece: the limit ended the held body after the first.
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(s.error().As<ProviderError>()->Type, ProviderErrorType::Timeout) << s.error().message();
  // The server was there: it stopped answering, it was not out of reach.
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("Ollama stopped answering: no complete answer within "));
  EXPECT_THAT(s.error().message(), ::testing::Not(::testing::HasSubstr("connect")));

  // The caller's deadline ends a stream the same way.
  auto full = NewOllamaProvider(ConfigFor(slow.port()), obs::NewLoggerWithOutputs({}, {}));
  // A 250ms deadline from the caller, far below the client's default limit of 60s.
  auto [ctx, cancel] = base::WithTimeout(kBg, 250ms);
  s = full->ChatStream(ctx, req, [](std::string_view, bool) -> base::Status { return {}; });
  cancel();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().As<ProviderError>()->Type, ProviderErrorType::Timeout) << s.error().message();
  // The deadline error is still attached as the cause, so Is finds it.
  EXPECT_TRUE(s.error().Is(base::ErrDeadlineExceeded()));
}

// A server that is there and stops before its answer is whole is said to be
// so, never taken for one that cannot be reached: silent after its headers
// on a connection kept from an earlier answer (which has no connect time of
// its own), cut off in mid-answer, or ended without its last piece.
TEST(ProviderErrorsTest, AServerThatStopsIsNotOneThatCannotBeReached) {
  testing::FakeOllama fake;
  ChatRequest req;
  req.Messages = {Msg("user", "q")};
  auto none = [](std::string_view, bool) -> base::Status { return {}; };

  // The first answer leaves its connection for the next one.
  OllamaConfig cfg = ConfigFor(fake.port());
  // The limit is under one second and not a whole number of seconds, so the message shows "500ms".
  cfg.Timeout = 500ms;
  auto p = NewOllamaProvider(cfg, obs::NewLoggerWithOutputs({}, {}));
  // A complete first answer, leaving a connection the next request can use.
  ASSERT_TRUE(p->ChatStream(kBg, req, none));
  // Nothing is sent before the hold, so the reused connection goes silent after the headers.
  fake.SetChat(testing::ChatScript::HeldBefore(0, {"late"}));
  base::Status s = p->ChatStream(kBg, req, none);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().As<ProviderError>()->Type, ProviderErrorType::Timeout) << s.error().message();
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("Ollama stopped answering: no complete answer within 500ms. Please try again. (Post "));
  EXPECT_THAT(s.error().message(), ::testing::Not(::testing::HasSubstr("dial tcp")));
  // Lets the fake's held answer go, so it does not wait until the test ends.
  fake.ReleaseChat();

  struct Case {
    const char* name;
    testing::ChatScript script;
    const char* cause;  // after the answer's own words
  } cases[] = {
      {"cut off", testing::ChatScript::BreakingOff({"Half", " an"}),
       ": the server closed the connection before the end of its answer)"},
      {"no last piece",
       [] {
         // A normal reply whose final done piece is left out.
         auto c = testing::ChatScript::Reply({"Half", " an"});
         c.no_done = true;
         return c;
       }(),
       "(the answer broke off before its end: the stream ended without its last piece)"},
  };
  auto full = NewOllamaProvider(ConfigFor(fake.port()), obs::NewLoggerWithOutputs({}, {}));
  for (const auto& c : cases) {
    fake.SetChat(c.script);
    std::string got;
    s = full->ChatStream(kBg, req, [&](std::string_view piece, bool) -> base::Status {
      got += piece;
      return {};
    });
    ASSERT_FALSE(s) << c.name;
    // Both pieces that arrived reached the handler before the error.
    EXPECT_EQ(got, "Half an") << c.name;  // what came was handed on
    EXPECT_EQ(s.error().As<ProviderError>()->Type, ProviderErrorType::Connection) << c.name;
    EXPECT_THAT(s.error().message(),
                ::testing::StartsWith("The answer from Ollama broke off before it was complete. Please try again. ("))
        << c.name;
    // The endings differ by joint: a cause from the client ends inside its own text, while the
    // missing last piece is a whole cause in parentheses.
    EXPECT_THAT(s.error().message(), ::testing::EndsWith(c.cause)) << c.name;
    // The message must not contain this text for either case.
    EXPECT_THAT(s.error().message(), ::testing::Not(::testing::HasSubstr("partial file"))) << c.name;
  }
}

// No transport kind or detail is set on these errors, so only the text rules apply and the default
// limit is never shown.
TEST(ProviderErrorsTest, ClassificationTable) {
  struct {
    std::string text;
    ProviderErrorType type;
  } cases[] = {
      {"dial tcp 127.0.0.1:1: i/o timeout", ProviderErrorType::Connection},  // the first rule wins
      {"dial tcp: lookup ollama.invalid: no such host", ProviderErrorType::Connection},
      {"Post \"u\": context deadline exceeded", ProviderErrorType::Timeout},
      {"request timeout after 60000ms", ProviderErrorType::Timeout},
      {"model \"x\" not found", ProviderErrorType::ModelNotFound},
      {"not found", ProviderErrorType::Unknown},
      {"503 Service Unavailable", ProviderErrorType::ServerOverload},
      {"context canceled", ProviderErrorType::Unknown},
  };
  for (const auto& c : cases) {
    base::Error e = ClassifyError(base::Error(c.text), "m1");
    EXPECT_EQ(e.As<ProviderError>()->Type, c.type) << c.text;
  }
  // The sentence names the model passed in, "m1", not any name inside the error's text.
  EXPECT_EQ(ClassifyError(base::Error("model gone: not found"), "m1").As<ProviderError>()->Message,
            "Model 'm1' not found. Please ensure it is pulled.");
  EXPECT_EQ(ToString(ProviderErrorType::ModelNotFound), "model_not_found");
}

// The cause follows the message so that it reads as the sentence's aside,
// never as "running.: Post ...".
TEST(ProviderErrorsTest, TheCauseJoinsTheMessage) {
  struct {
    std::string message, cause, want;
  } cases[] = {
      {"Cannot connect to Ollama. Please ensure Ollama is running.", "Post \"u\": connection refused",
       "Cannot connect to Ollama. Please ensure Ollama is running. (Post \"u\": connection refused)"},
      {"Done!", "x", "Done! (x)"},
      {"no stop", "cause", "no stop: cause"},
      {"Request timed out. Please try again.", "", "Request timed out. Please try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderErrorText(c.message, c.cause), c.want) << c.message;
}

// The fake answers the version request and embeds each text; the result keeps the input order, one
// vector per text.
TEST_F(OllamaProviderTest, AvailableAndEmbed) {
  EXPECT_TRUE(provider->Available(kBg));
  auto v = provider->Embed(kBg, {"one two", "three"});
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[1], testing::FakeOllama::EmbeddingOf("three"));
}

TEST(ProviderAvailableTest, SilentServerGivesFalseWithinFiveSeconds) {
  // A socket that accepts connections but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has port 0, so the kernel picks a free port; getsockname below reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The client's own limit is far away: only the check's five seconds can end the wait.
  OllamaConfig cfg = ConfigFor(ntohs(addr.sin_port));
  cfg.Timeout = 1h;
  auto p = NewOllamaProvider(cfg, obs::NewLoggerWithOutputs({}, {}));
  auto start = std::chrono::steady_clock::now();
  // Runs on another thread so the test can stop waiting even if the check never returns.
  auto available = std::async(std::launch::async, [&] { return p->Available(kBg); });
  // A safety net only: a check without its own limit would wait for an hour.
  ASSERT_EQ(available.wait_for(testing::kOllamaHoldLimit), std::future_status::ready) << "the check has no limit";
  EXPECT_FALSE(available.get());
  EXPECT_EQ(kAvailableTimeout, 5s);
  // A deadline cannot fire early, so this bound holds however busy the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms) << "the check gave up before its limit";
  ::close(fd);
}

TEST(OllamaApiTest, LineSplitter) {
  LineSplitter sp;
  std::vector<std::string> lines;
  auto on = [&](std::string_view l) -> base::Status {
    lines.emplace_back(l);
    return {};
  };
  // Lines split across feeds are joined; "\r\n" loses its "\r", and the empty line between the
  // feeds is not passed on.
  ASSERT_TRUE(sp.Feed("{\"a\":1}\n{\"b\"", on));
  ASSERT_TRUE(sp.Feed(":2}\r\n\n{\"c\":3}", on));
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  // The last line has no line feed, so only Finish passes it on.
  ASSERT_TRUE(sp.Finish(on));
  EXPECT_EQ(lines.back(), "{\"c\":3}");

  LineSplitter big;
  std::string chunk(100'000, 'x');
  base::Status s;
  // Each feed adds 100,000 bytes with no line feed: five make 500,000, still within kMaxLine of
  // 512,000, and the sixth makes 600,000, which fails. The loop stops at the first failure.
  for (int i = 0; i < 6 && s; ++i) s = big.Feed(chunk, on);
  EXPECT_FALSE(s);
}

}  // namespace
}  // namespace orvane::chat

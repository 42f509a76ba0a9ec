/*
 * Checks the chat records: constructor defaults, which operations stamp UpdatedAt, the copy
 * behaviour of the message lists, validation order and limits, metadata round trips and the exact
 * JSON text.
 */
#include "pkg/chat/records.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/base/uuid.h"
#include "testing/fixtures/scoped_tz.h"

namespace orvane::chat {
namespace {

using namespace std::chrono_literals;

TEST(ChatRecordsTest, Constructors) {
  Conversation a = NewConversation("client", "org");
  Conversation b = NewConversation("client", "org");
  EXPECT_NE(a.ID, b.ID);
  EXPECT_TRUE(base::IsUUID(a.ID));
  EXPECT_EQ(a.Status, "active");
  EXPECT_TRUE(a.IsActive());
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  EXPECT_FALSE(a.Title);
  EXPECT_FALSE(a.Metadata);
  EXPECT_FALSE(a.LastMessage());

  Message m = NewMessage(a.ID, "wizard", "hi");  // the role is not checked here
  EXPECT_TRUE(base::IsUUID(m.ID));
  EXPECT_EQ(m.Role, "wizard");
  EXPECT_FALSE(m.TokenCount);
  // Two messages made one after the other still get distinct ids.
  EXPECT_NE(NewMessage(a.ID, kRoleUser, "x").ID, m.ID);
}

TEST(ChatRecordsTest, OperationsMoveUpdatedAt) {
  Conversation c = NewConversation("c", "o");
  // Set an hour back, so the greater-than check below does not depend on the clock having ticked
  // between NewConversation and the operation.
  const Time old = c.UpdatedAt - 1h;
  c.UpdatedAt = old;
  c.SetTitle("t");
  EXPECT_EQ(c.UpdatedAt, old);

  struct {
    const char* name;
    std::function<void(Conversation&)> op;
  } ops[] = {{"AddMessage", [](Conversation& x) { x.AddMessage(NewMessage(x.ID, kRoleAssistant, "a")); }},
             {"Archive", [](Conversation& x) { x.Archive(); }},
             {"Activate", [](Conversation& x) { x.Activate(); }},
             {"Touch", [](Conversation& x) { x.Touch(); }}};
  // Each operation starts from the same old stamp, so one passing cannot hide another failing.
  for (const auto& o : ops) {
    c.UpdatedAt = old;
    o.op(c);
    EXPECT_GT(c.UpdatedAt, old) << o.name;
  }
  // The list runs Archive and then Activate, so the conversation is active again before it is
  // archived here.
  EXPECT_TRUE(c.IsActive());
  c.Archive();
  EXPECT_EQ(c.Status, "archived");
  EXPECT_FALSE(c.IsActive());
}

TEST(ChatRecordsTest, MessageListsAreCopies) {
  Conversation c = NewConversation("c", "o");
  Message m = NewMessage(c.ID, kRoleAssistant, "a1");
  c.AddMessage(m);
  // Changing the original after AddMessage must not change the stored copy.
  m.Content = "changed";
  EXPECT_EQ(c.Messages[0].Content, "a1");
  EXPECT_TRUE(c.UserMessages().empty());
  c.AddMessage(NewMessage(c.ID, kRoleUser, "u1"));
  // An empty system message is allowed and counts toward MessageCount, yet it appears in neither
  // role list.
  c.AddMessage(NewMessage(c.ID, kRoleSystem, ""));
  EXPECT_EQ(c.MessageCount(), 3u);
  ASSERT_EQ(c.UserMessages().size(), 1u);
  EXPECT_EQ(c.UserMessages()[0].Content, "u1");
  EXPECT_EQ(c.AssistantMessages().size(), 1u);
  EXPECT_TRUE(c.LastMessage()->IsSystemMessage());
}

TEST(ChatRecordsTest, Validation) {
  Conversation c = NewConversation("c", "o");
  EXPECT_TRUE(c.Validate());
  struct {
    std::function<void(Conversation&)> change;
    std::string want;
  } conv_cases[] = {
      {[](Conversation& x) { x.ClientID.clear(); x.OrganizationID.clear(); }, "client_id is required"},
      {[](Conversation& x) { x.OrganizationID.clear(); }, "organization_id is required"},
      {[](Conversation& x) { x.Status = "deleted"; x.Title = std::string(300, 'x'); }, "invalid conversation status"},
      {[](Conversation& x) { x.Title = std::string(256, 'x'); }, "title exceeds maximum length"},
      {[](Conversation& x) { x.Title = std::string(255, 'x'); }, ""},
      // 85 three-byte characters are 255 bytes; one more is too long.
      {[](Conversation& x) { std::string t; for (int i = 0; i < 86; ++i) t += "€"; x.Title = t; },
       "title exceeds maximum length"},
  };
  // Each case edits a copy of the valid conversation. Cases with two faults show which check wins,
  // and an empty expected text stands for success.
  for (const auto& k : conv_cases) {
    Conversation x = c;
    k.change(x);
    EXPECT_EQ(base::ErrorText(x.Validate()), k.want);
  }

  struct {
    std::string conv, role, content, want;
  } msg_cases[] = {
      {"", "wizard", "", "conversation_id is required"},
      {"c1", "wizard", "x", "invalid message role"},
      {"c1", "user", "", "content is required for user and assistant messages"},
      {"c1", "assistant", "", "content is required for user and assistant messages"},
      {"c1", "system", "", ""},
      {"c1", "user", std::string(10000, 'x'), ""},
      {"c1", "system", std::string(10001, 'x'), "content exceeds maximum length"},
  };
  // NewMessage accepts any role, so the invalid ones reach Validate; the content cases sit on both
  // sides of the 10000-byte limit.
  for (const auto& k : msg_cases) {
    Message m = NewMessage(k.conv, k.role, k.content);
    EXPECT_EQ(base::ErrorText(m.Validate()), k.want) << k.role;
  }
  EXPECT_TRUE(MessageRole("assistant").IsValid());
  // Role and status checks are case sensitive.
  EXPECT_FALSE(ConversationStatus("Active").IsValid());
}

TEST(ChatRecordsTest, Metadata) {
  Conversation c = NewConversation("c", "o");
  auto none = c.GetMetadata();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The empty user agent is not encoded, as the stored text below shows.
  ASSERT_TRUE(c.SetMetadata(ConversationMetadata{"Sources", ""}));
  EXPECT_EQ(c.Metadata, "{\"initial_page\":\"Sources\"}");
  EXPECT_EQ((*c.GetMetadata())->InitialPage, "Sources");
  // An empty optional clears the column instead of storing {}.
  ASSERT_TRUE(c.SetMetadata(std::nullopt));
  EXPECT_FALSE(c.Metadata);

  Message m = NewMessage(c.ID, kRoleAssistant, "a");
  MessageMetadata md;
  md.Model = "qwen3:4b";
  md.LatencyMs = 1234;
  md.RAGSources = {"a.pdf", "b\xff.md"};  // invalid UTF-8 is replaced, never a failure
  ASSERT_TRUE(m.SetMetadata(md));
  EXPECT_EQ(m.Metadata, "{\"model\":\"qwen3:4b\",\"latency_ms\":1234,\"rag_sources\":[\"a.pdf\",\"b\\ufffd.md\"]}");
  auto back = m.GetMetadata();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->LatencyMs, 1234);
  EXPECT_EQ((*back)->RAGSources[1], "b\xEF\xBF\xBD.md");
  // An all-default struct still stores {} rather than clearing the column.
  ASSERT_TRUE(m.SetMetadata(MessageMetadata{}));
  EXPECT_EQ(m.Metadata, "{}");

  // A wrongly typed field and unparseable text both make GetMetadata an error, not an empty
  // result.
  m.Metadata = "{\"latency_ms\":\"slow\"}";
  EXPECT_FALSE(m.GetMetadata());
  m.Metadata = "not json";
  EXPECT_FALSE(m.GetMetadata());
}

TEST(ChatRecordsTest, JSONForm) {
  // Fixes the local zone so the offsets in the expected text stay the same on any machine.
  testing::ScopedTZ tz("Europe/Paris");

  Conversation c = NewConversation("cl", "org");
  c.ID = "c-1";
  c.CreatedAt = Time(std::chrono::seconds(1772716029)) + 500ms;  // 2026-03-05 14:07:09.5 in Paris
  c.UpdatedAt = c.CreatedAt;
  // In this first form there is no title, metadata or messages, so those keys are absent; the half
  // second prints as .5, with trailing zeros dropped.
  EXPECT_EQ(ToJSON(c),
            "{\"id\":\"c-1\",\"client_id\":\"cl\",\"organization_id\":\"org\",\"status\":\"active\","
            "\"created_at\":\"2026-03-05T14:07:09.5+01:00\",\"updated_at\":\"2026-03-05T14:07:09.5+01:00\"}");

  c.SetTitle("T");
  c.Metadata = "{\"user_agent\":\"x\"}";
  Message m = NewMessage("c-1", kRoleUser, "hi");
  m.ID = "m-1";
  m.CreatedAt = c.CreatedAt;
  m.SetTokenCount(3);
  c.Messages.push_back(m);
  // Metadata is embedded as an object, not a quoted string, and each message is nested with its
  // token count.
  EXPECT_EQ(ToJSON(c),
            "{\"id\":\"c-1\",\"client_id\":\"cl\",\"organization_id\":\"org\",\"title\":\"T\",\"status\":\"active\","
            "\"created_at\":\"2026-03-05T14:07:09.5+01:00\",\"updated_at\":\"2026-03-05T14:07:09.5+01:00\","
            "\"metadata\":{\"user_agent\":\"x\"},\"messages\":[{\"id\":\"m-1\",\"conversation_id\":\"c-1\","
            "\"role\":\"user\",\"content\":\"hi\",\"token_count\":3,\"created_at\":\"2026-03-05T14:07:09.5+01:00\"}]}");
}

}  // namespace
}  // namespace orvane::chat

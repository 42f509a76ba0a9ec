/*
 * Tests Store against a real SQLite file in a temporary folder, with the time zone set to
 * Europe/Paris so that stored local-time text has a known offset. SetUp opens the database through
 * core::InitSQLite, builds the store and runs EnsureSchema; TearDown closes the connection. The
 * Raw and SetRaw helpers read and write stored text directly, bypassing Store, so tests can check
 * the stored forms and plant mixed local and UTC timestamps. A separate test checks ChatDBDir
 * against the XDG_CONFIG_HOME setting.
 */
#include "pkg/chat/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "pkg/core/database.h"
#include "testing/fixtures/scoped_tz.h"
#include "testing/support/service_env.h"

namespace orvane::chat {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;

// A single background context serves every call in the file.
const base::Context kBg = base::Context::Background();

// 2026-03-05 13:07:09 UTC, 14:07:09 in Paris.
const Time kT0 = Time(std::chrono::seconds(1772716029));

// Members are built in declaration order, so tz_ is already in force when SetUp writes local-time
// text.
class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = core::InitSQLite(kBg, (dir_ / "chat.db").string());
    ASSERT_TRUE(db) << db.error().message();
    // store_ is an optional because Store has no default constructor and can only be built once
    // the database has opened.
    store_.emplace(NewStore(*db));
    ASSERT_TRUE(store_->EnsureSchema(kBg));
  }
  void TearDown() override {
    // If SetUp failed before the store was built, store_ is empty and there is nothing to close.
    if (store_) (void)store_->db().Close();
  }

  // A column's stored text, as the file holds it.
  std::string Raw(const std::string& table, const std::string& column, const std::string& id) {
    // Casting to TEXT shows the value as stored. A NULL column leaves out empty, so the helper
    // returns the string "NULL".
    std::optional<std::string> out;
    auto st = store_->db()
                  .QueryRow(kBg, "SELECT CAST(" + column + " AS TEXT) FROM " + table + " WHERE id = ?", {id})
                  .Scan(out);
    EXPECT_TRUE(st) << st.error().message();
    return out.value_or("NULL");
  }
  // Writes the text as given, bypassing LocalTime, so tests can store UTC text that has no offset.
  void SetRaw(const std::string& id, const std::string& updated_at) {
    ASSERT_TRUE(store_->db().Exec(kBg, "UPDATE conversations SET updated_at = ? WHERE id = ?", {updated_at, id}));
  }
  // Sets both times to the same instant, so ordering depends only on what each test changes.
  Conversation Conv(const std::string& client, Time at = kT0) {
    Conversation c = NewConversation(client, "org");
    c.CreatedAt = c.UpdatedAt = at;
    return c;
  }

  testing::ScopedTZ tz_{"Europe/Paris"};
  testing::TempDir dir_;
  std::optional<Store> store_;
};

// Compares the full sqlite_master listing before and after a second EnsureSchema.
TEST_F(ChatStoreTest, SchemaTwiceChangesNothing) {
  auto objects = [&] {
    std::vector<std::string> names;
    auto rows = store_->db().Query(kBg, "SELECT type || ':' || name FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      std::string n;
      EXPECT_TRUE(rows->Scan(n));
      names.push_back(n);
    }
    return names;
  };
  auto before = objects();
  ASSERT_TRUE(store_->EnsureSchema(kBg));
  EXPECT_EQ(objects(), before);
  for (const char* want : {"table:conversations", "table:messages", "index:idx_conversations_client_id",
                           "index:idx_conversations_status", "index:idx_messages_conversation_id",
                           "trigger:update_conversation_timestamp"})
    EXPECT_NE(std::find(before.begin(), before.end(), want), before.end()) << want;
}

// The 123456789 ns offset checks that nanoseconds survive the round trip exactly.
TEST_F(ChatStoreTest, ConversationRoundTripAndStoredForms) {
  Conversation c = Conv("client-a", kT0 + 123456789ns);
  ASSERT_TRUE(store_->CreateConversation(kBg, c));
  EXPECT_EQ(Raw("conversations", "title", c.ID), "NULL");
  EXPECT_EQ(Raw("conversations", "metadata", c.ID), "NULL");
  // kT0 is 13:07:09 UTC, and Paris in March is at +01:00, so the stored text reads 14:07:09 with
  // the full fraction.
  EXPECT_EQ(Raw("conversations", "created_at", c.ID), "2026-03-05 14:07:09.123456789+01:00");

  auto back = store_->GetConversation(kBg, c.ID);
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().message());
  EXPECT_EQ((*back)->ClientID, "client-a");
  EXPECT_EQ((*back)->OrganizationID, "org");
  EXPECT_FALSE((*back)->Title);
  EXPECT_FALSE((*back)->Metadata);
  EXPECT_EQ((*back)->Status, "active");
  EXPECT_EQ((*back)->CreatedAt, c.CreatedAt);
  EXPECT_TRUE((*back)->Messages.empty());

  c.SetTitle("How do I add a source?");
  ASSERT_TRUE(c.SetMetadata(ConversationMetadata{"Sources", ""}));
  c.UpdatedAt = kT0 + 1s;
  ASSERT_TRUE(store_->UpdateConversation(kBg, c));
  back = store_->GetConversation(kBg, c.ID);
  EXPECT_EQ((*back)->Title, "How do I add a source?");
  EXPECT_EQ((*back)->Metadata, "{\"initial_page\":\"Sources\"}");
  EXPECT_EQ((*back)->UpdatedAt, kT0 + 1s);

  // ghost is never inserted, so the update matches no row.
  Conversation ghost = Conv("client-a");
  EXPECT_TRUE(store_->UpdateConversation(kBg, ghost));  // no row, no error
  auto none = store_->GetConversation(kBg, ghost.ID);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ChatStoreTest, MessagesAndTheTrigger) {
  Conversation c = Conv("client-a");
  ASSERT_TRUE(store_->CreateConversation(kBg, c));
  Message m = NewMessage(c.ID, kRoleAssistant, "answer");
  m.CreatedAt = kT0 + 5s;
  m.SetTokenCount(42);
  ASSERT_TRUE(m.SetMetadata(MessageMetadata{"qwen3:4b", 900, {}, 0, "", ""}));
  // The two-second margin covers the trigger text, which has no fraction of a second.
  auto before = std::chrono::system_clock::now() - 2s;
  ASSERT_TRUE(store_->CreateMessage(kBg, m));

  // The trigger writes the insertion time in UTC, without fraction or offset.
  std::string updated = Raw("conversations", "updated_at", c.ID);
  EXPECT_TRUE(std::regex_match(updated, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << updated;
  auto back = store_->GetConversation(kBg, c.ID);
  EXPECT_GE((*back)->UpdatedAt, before);  // read as UTC
  EXPECT_LE((*back)->UpdatedAt, std::chrono::system_clock::now() + 2s);

  // This message is inserted second but has the earlier CreatedAt, so it must come back first.
  Message user = NewMessage(c.ID, kRoleUser, "question");
  user.CreatedAt = kT0;
  ASSERT_TRUE(store_->CreateMessage(kBg, user));
  auto msgs = store_->GetMessages(kBg, c.ID);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Content, "question");  // oldest first
  EXPECT_FALSE((*msgs)[0].TokenCount);
  EXPECT_FALSE((*msgs)[0].Metadata);
  EXPECT_EQ((*msgs)[1].TokenCount, 42);
  EXPECT_EQ((*(*msgs)[1].GetMetadata())->LatencyMs, 900);
  EXPECT_EQ((*msgs)[1].CreatedAt, kT0 + 5s);

  auto whole = store_->GetConversationWithMessages(kBg, c.ID);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->Messages.size(), 2u);
  // An unknown conversation gives an empty list, not an error.
  EXPECT_TRUE(store_->GetMessages(kBg, "nobody")->empty());
}

TEST_F(ChatStoreTest, MessagesAcrossTheClockChangeStayInTimeOrder) {
  Conversation c = Conv("client-a");
  ASSERT_TRUE(store_->CreateConversation(kBg, c));
  // Paris leaves summer time on 2026-10-25 at 01:00 UTC: the later message has the smaller text.
  Time first = Time(std::chrono::seconds(1792888200));   // 00:30 UTC, "02:30:00+02:00"
  Time second = Time(std::chrono::seconds(1792890600));  // 01:10 UTC, "02:10:00+01:00"
  Message a = NewMessage(c.ID, kRoleUser, "first");
  a.CreatedAt = first;
  Message b = NewMessage(c.ID, kRoleAssistant, "second");
  b.CreatedAt = second;
  // Inserting the later message first means rowid order cannot explain the result; only julianday
  // can.
  ASSERT_TRUE(store_->CreateMessage(kBg, b));
  ASSERT_TRUE(store_->CreateMessage(kBg, a));
  EXPECT_EQ(Raw("messages", "created_at", a.ID), "2026-10-25 02:30:00+02:00");
  EXPECT_EQ(Raw("messages", "created_at", b.ID), "2026-10-25 02:10:00+01:00");
  auto msgs = store_->GetMessages(kBg, c.ID);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Content, "first");
  EXPECT_EQ((*msgs)[1].Content, "second");
}

TEST_F(ChatStoreTest, RecentConversationByTimeNotByText) {
  Conversation local = Conv("client-a");
  Conversation utc = Conv("client-a");
  ASSERT_TRUE(store_->CreateConversation(kBg, local));
  ASSERT_TRUE(store_->CreateConversation(kBg, utc));
  // 13:00 UTC written by the store in local time, and 13:30 UTC written by the
  // trigger: comparing the texts would pick the older one.
  SetRaw(local.ID, "2026-03-05 14:00:00+01:00");
  SetRaw(utc.ID, "2026-03-05 13:30:00");
  auto recent = store_->GetRecentConversation(kBg, "client-a");
  ASSERT_TRUE(recent && *recent);
  // julianday turns "14:00:00+01:00" into 13:00 UTC, which is earlier than 13:30 UTC, so utc is
  // the most recent.
  EXPECT_EQ((*recent)->ID, utc.ID);
  auto list = store_->ListConversations(kBg, "client-a", 10);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, utc.ID);

  // A message makes its conversation the most recent one.
  ASSERT_TRUE(store_->CreateMessage(kBg, NewMessage(local.ID, kRoleUser, "hi")));
  // The trigger stamps local's updated_at with the current UTC time.
  EXPECT_EQ((*store_->GetRecentConversation(kBg, "client-a"))->ID, local.ID);

  ASSERT_TRUE(store_->ArchiveConversation(kBg, local.ID));
  EXPECT_EQ(Raw("conversations", "status", local.ID), "archived");
  std::string archived_at = Raw("conversations", "updated_at", local.ID);
  // Archiving writes local-time text that carries an offset.
  EXPECT_TRUE(std::regex_match(archived_at, std::regex(R"(.*[+-]\d\d:\d\d$)"))) << archived_at;
  EXPECT_EQ((*store_->GetRecentConversation(kBg, "client-a"))->ID, utc.ID);
  ASSERT_TRUE(store_->ArchiveConversation(kBg, utc.ID));
  auto none = store_->GetRecentConversation(kBg, "client-a");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A client with no conversations gives an empty optional, not an error.
  EXPECT_FALSE(*store_->GetRecentConversation(kBg, "client-b"));
}

// Seven active conversations one minute apart; a newer archived one and one for another client
// must both be left out.
TEST_F(ChatStoreTest, ListLimitAndDeleteCascade) {
  std::vector<Conversation> convs;
  for (int i = 0; i < 7; ++i) {
    convs.push_back(Conv("client-a", kT0 + std::chrono::minutes(i)));
    ASSERT_TRUE(store_->CreateConversation(kBg, convs.back()));
  }
  Conversation archived = Conv("client-a", kT0 + 1h);
  archived.Archive();
  archived.UpdatedAt = kT0 + 1h;
  ASSERT_TRUE(store_->CreateConversation(kBg, archived));
  ASSERT_TRUE(store_->CreateConversation(kBg, Conv("client-b", kT0 + 2h)));
  auto list = store_->ListConversations(kBg, "client-a", 5);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0].ID, convs[6].ID);
  EXPECT_EQ((*list)[4].ID, convs[2].ID);

  // The message gives the cascade something to delete.
  ASSERT_TRUE(store_->CreateMessage(kBg, NewMessage(convs[0].ID, kRoleUser, "q")));
  ASSERT_TRUE(store_->DeleteConversation(kBg, convs[0].ID));
  std::int64_t left = -1;
  ASSERT_TRUE(store_->db().QueryRow(kBg, "SELECT COUNT(*) FROM messages").Scan(left));
  EXPECT_EQ(left, 0);
  EXPECT_FALSE(*store_->GetConversation(kBg, convs[0].ID));
}

TEST_F(ChatStoreTest, ConstraintFailures) {
  Conversation c = Conv("client-a");
  ASSERT_TRUE(store_->CreateConversation(kBg, c));
  auto dup = store_->CreateConversation(kBg, c);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("failed to create conversation: ")) << dup.error().message();
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();

  Conversation bad = Conv("client-a");
  // "deleted" is outside the status CHECK list.
  bad.Status = "deleted";
  EXPECT_NE(base::ErrorText(store_->CreateConversation(kBg, bad)).find("CHECK constraint failed"), std::string::npos);

  auto orphan = store_->CreateMessage(kBg, NewMessage("no-such-conversation", kRoleUser, "q"));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().message().starts_with("failed to create message: ")) << orphan.error().message();
  EXPECT_NE(orphan.error().message().find("FOREIGN KEY"), std::string::npos) << orphan.error().message();
  // "wizard" is outside the role CHECK list.
  EXPECT_NE(base::ErrorText(store_->CreateMessage(kBg, NewMessage(c.ID, "wizard", "q"))).find("CHECK"),
            std::string::npos);

  (void)store_->db().Close();
  // Once the connection is closed, every call fails, and each error carries its own operation
  // prefix.
  EXPECT_TRUE(base::ErrorText(store_->EnsureSchema(kBg)).starts_with("failed to create chat schema: "));
  EXPECT_TRUE(store_->GetRecentConversation(kBg, "x").error().message().starts_with("failed to get recent conversation: "));
  EXPECT_TRUE(store_->ListConversations(kBg, "x", 1).error().message().starts_with("failed to list conversations: "));
  EXPECT_TRUE(store_->GetMessages(kBg, "x").error().message().starts_with("failed to get messages: "));
  EXPECT_TRUE(base::ErrorText(store_->ArchiveConversation(kBg, "x")).starts_with("failed to archive conversation: "));
  EXPECT_TRUE(base::ErrorText(store_->DeleteConversation(kBg, "x")).starts_with("failed to delete conversation: "));
}

TEST(ChatDBDirTest, PerUserConfigurationFolder) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Saves the caller's value so it can be restored at the end.
  std::optional<std::string> saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-config", 1);
  EXPECT_EQ(*ChatDBDir(), "/tmp/xdg-config/orvane-sync");
  unsetenv("XDG_CONFIG_HOME");
  auto dir = ChatDBDir();
  ASSERT_TRUE(dir);
  // Expects the ~/.config fallback that the header describes.
  EXPECT_EQ(*dir, std::string(std::getenv("HOME")) + "/.config/orvane-sync");
  if (saved) setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
}

}  // namespace
}  // namespace orvane::chat

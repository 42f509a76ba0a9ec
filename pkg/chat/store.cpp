/*
 * Keeps chat conversations and their messages in two SQLite tables, one parameterized statement
 * per Store method run through db_. Reads go through the static RecordMap tables into plain row
 * structs, which FromRow turns into Conversation and Message records. Every failure comes back
 * wrapped with a prefix naming the operation. The store writes times as local-zone text with an
 * offset, while the insert trigger writes UTC text with no offset, so every ordering compares
 * julianday values instead of text. EnsureSchema has to run before any other call, and a
 * conversation has to exist before its messages when foreign keys are enforced, as they are in the
 * tests.
 */
#include "pkg/chat/store.h"

#include <fmt/format.h>

#include "pkg/platform/paths/paths.h"

namespace orvane::chat {

namespace sql = platform::sql;

namespace {

// Each statement uses IF NOT EXISTS, so running the schema again changes nothing. The trigger's
// CURRENT_TIMESTAMP writes UTC text such as "2026-03-05 13:30:00", with no fraction and no offset.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    client_id TEXT NOT NULL,
    organization_id TEXT NOT NULL,
    title TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'archived')),
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    metadata TEXT
);

CREATE INDEX IF NOT EXISTS idx_conversations_client_id ON conversations(client_id);
CREATE INDEX IF NOT EXISTS idx_conversations_status ON conversations(status) WHERE status = 'active';

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant', 'system')),
    content TEXT NOT NULL,
    token_count INTEGER,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    metadata TEXT,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_messages_conversation_id ON messages(conversation_id, created_at ASC);

CREATE TRIGGER IF NOT EXISTS update_conversation_timestamp
AFTER INSERT ON messages
BEGIN
    UPDATE conversations SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.conversation_id;
END;
)";

// Each column selected here has a field of the same name in ConversationMap below, so a column
// added to one list needs adding to the other.
constexpr std::string_view kConversationColumns =
    "id, client_id, organization_id, title, status, created_at, updated_at, metadata";
constexpr std::string_view kMessageColumns = "id, conversation_id, role, content, token_count, created_at, metadata";

// The stored times mix the store's local texts with the trigger's UTC texts,
// so order by the time they stand for; rowid keeps insertion order for ties.
constexpr std::string_view kNewestFirst = " ORDER BY julianday(updated_at) DESC, rowid DESC";
// julianday reads the offset, so a message stored as "02:30:00+02:00" (00:30 UTC) sorts before one
// stored as "02:10:00+01:00" (01:10 UTC), although its text is larger.
constexpr std::string_view kOldestFirst = " ORDER BY julianday(created_at) ASC, rowid ASC";

// Holds one conversations row as read. Title and metadata are optional because their columns allow
// NULL, and status stays plain text until FromRow converts it.
struct conversationRow {
  std::string id, client_id, organization_id;
  std::optional<std::string> title;
  std::string status;
  base::SystemTime created_at{}, updated_at{};
  std::optional<std::string> metadata;
};

// Holds one messages row as read. token_count is an optional 64-bit integer because its INTEGER
// column allows NULL.
struct messageRow {
  std::string id, conversation_id, role, content;
  std::optional<std::int64_t> token_count;
  base::SystemTime created_at{};
  std::optional<std::string> metadata;
};

// The function-local static is built once, on the first call, and shared by every later read.
const sql::RecordMap<conversationRow>& ConversationMap() {
  static const sql::RecordMap<conversationRow> m{
      sql::Field("id", &conversationRow::id),
      sql::Field("client_id", &conversationRow::client_id),
      sql::Field("organization_id", &conversationRow::organization_id),
      sql::Field("title", &conversationRow::title),
      sql::Field("status", &conversationRow::status),
      sql::Field("created_at", &conversationRow::created_at),
      sql::Field("updated_at", &conversationRow::updated_at),
      sql::Field("metadata", &conversationRow::metadata)};
  return m;
}

const sql::RecordMap<messageRow>& MessageMap() {
  static const sql::RecordMap<messageRow> m{
      sql::Field("id", &messageRow::id),
      sql::Field("conversation_id", &messageRow::conversation_id),
      sql::Field("role", &messageRow::role),
      sql::Field("content", &messageRow::content),
      sql::Field("token_count", &messageRow::token_count),
      sql::Field("created_at", &messageRow::created_at),
      sql::Field("metadata", &messageRow::metadata)};
  return m;
}

// Moves the strings out of the row, which is taken by value, so nothing is copied twice.
Conversation FromRow(conversationRow r) {
  Conversation c;
  c.ID = std::move(r.id);
  c.ClientID = std::move(r.client_id);
  c.OrganizationID = std::move(r.organization_id);
  c.Title = std::move(r.title);
  c.Status = r.status;
  c.CreatedAt = r.created_at;
  c.UpdatedAt = r.updated_at;
  c.Metadata = std::move(r.metadata);
  return c;
}

Message FromRow(messageRow r) {
  Message m;
  m.ID = std::move(r.id);
  m.ConversationID = std::move(r.conversation_id);
  m.Role = r.role;
  m.Content = std::move(r.content);
  // A NULL column leaves TokenCount unset. A stored value is narrowed from 64 bits to int.
  if (r.token_count) m.TokenCount = static_cast<int>(*r.token_count);
  m.CreatedAt = r.created_at;
  m.Metadata = std::move(r.metadata);
  return m;
}

// Records keep their times as instants; the file shows them in local time.
sql::Value LocalTime(Time t) { return sql::Value(sql::Time::FromSystem(t).InLocalZone()); }

// Prefixes an error with what and passes a success through unchanged, so each early return inside
// the read lambdas gets the same prefix exactly once.
template <class T>
base::Result<T> Wrap(base::Result<T> r, std::string_view what) {
  if (!r) return base::Err(base::Wrapf(r.error(), "{}", what));
  return r;
}

}  // namespace

// The whole multi-statement schema goes through a single Exec call.
base::Status Store::EnsureSchema(const base::Context& ctx) const {
  auto r = db_.Exec(ctx, kSchema);
  if (!r) return base::Err(base::Wrapf(r.error(), "failed to create chat schema"));
  return {};
}

// An unset Title or Metadata is stored as NULL. A second insert with the same ID fails on the
// primary key, and the error carries the UNIQUE text under this prefix.
base::Status Store::CreateConversation(const base::Context& ctx, const Conversation& c) const {
  auto r = db_.Exec(ctx,
                    "INSERT INTO conversations (id, client_id, organization_id, title, status, created_at, updated_at, "
                    "metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    {c.ID, c.ClientID, c.OrganizationID, c.Title, c.Status.value, LocalTime(c.CreatedAt),
                     LocalTime(c.UpdatedAt), c.Metadata});
  if (!r) return base::Err(base::Wrapf(r.error(), "failed to create conversation"));
  return {};
}

// created_at, client_id and organization_id are left as stored. An id with no row matches nothing,
// which still counts as success.
base::Status Store::UpdateConversation(const base::Context& ctx, const Conversation& c) const {
  auto r = db_.Exec(ctx, "UPDATE conversations SET title = ?, status = ?, updated_at = ?, metadata = ? WHERE id = ?",
                    {c.Title, c.Status.value, LocalTime(c.UpdatedAt), c.Metadata, c.ID});
  if (!r) return base::Err(base::Wrapf(r.error(), "failed to update conversation"));
  return {};
}

base::Result<std::optional<Conversation>> Store::GetConversation(const base::Context& ctx,
                                                                 std::string_view id) const {
  auto get = [&]() -> base::Result<std::optional<Conversation>> {
    auto rows = db_.Query(ctx, fmt::format("SELECT {} FROM conversations WHERE id = ?", kConversationColumns),
                          {std::string(id)});
    if (!rows) return base::Err(rows.error());
    auto row = sql::ReadOne(*rows, ConversationMap());
    if (!row) return base::Err(row.error());
    // A missing row gives an empty optional, not an error.
    if (!*row) return std::optional<Conversation>();
    return std::optional<Conversation>(FromRow(std::move(**row)));
  };
  return Wrap(get(), "failed to get conversation");
}

// Makes two separate queries. Messages are read only when the conversation exists, and an error
// from GetMessages keeps its own "failed to get messages" prefix.
base::Result<std::optional<Conversation>> Store::GetConversationWithMessages(const base::Context& ctx,
                                                                             std::string_view id) const {
  auto c = GetConversation(ctx, id);
  // An error, or a missing conversation, is returned just as GetConversation gave it.
  if (!c || !*c) return c;
  auto msgs = GetMessages(ctx, id);
  if (!msgs) return base::Err(msgs.error());
  (*c)->Messages = std::move(*msgs);
  return c;
}

// The limit is bound as a parameter, and archived rows are skipped. With seven active
// conversations one minute apart and a limit of 5, the result runs from the newest down to the
// third-oldest.
base::Result<std::vector<Conversation>> Store::ListConversations(const base::Context& ctx,
                                                                 std::string_view client_id, int limit) const {
  auto list = [&]() -> base::Result<std::vector<Conversation>> {
    auto rows = db_.Query(ctx,
                          fmt::format("SELECT {} FROM conversations WHERE client_id = ? AND status = 'active'{} LIMIT ?",
                                      kConversationColumns, kNewestFirst),
                          {std::string(client_id), limit});
    if (!rows) return base::Err(rows.error());
    auto all = sql::ReadAll(*rows, ConversationMap());
    if (!all) return base::Err(all.error());
    std::vector<Conversation> out;
    for (auto& r : *all) out.push_back(FromRow(std::move(r)));
    return out;
  };
  return Wrap(list(), "failed to list conversations");
}

// The ON DELETE CASCADE clause removes the conversation's messages in the same statement.
base::Status Store::DeleteConversation(const base::Context& ctx, std::string_view id) const {
  auto r = db_.Exec(ctx, "DELETE FROM conversations WHERE id = ?", {std::string(id)});
  if (!r) return base::Err(base::Wrapf(r.error(), "failed to delete conversation"));
  return {};
}

// Stamps the current time as local-zone text. The row drops out of ListConversations and
// GetRecentConversation, which read active rows only.
base::Status Store::ArchiveConversation(const base::Context& ctx, std::string_view id) const {
  auto r = db_.Exec(ctx, "UPDATE conversations SET status = 'archived', updated_at = ? WHERE id = ?",
                    {LocalTime(base::SystemClock().Now()), std::string(id)});
  if (!r) return base::Err(base::Wrapf(r.error(), "failed to archive conversation"));
  return {};
}

// Inserting fires update_conversation_timestamp, which overwrites the parent's updated_at with UTC
// text. This is why stored times come in two forms.
base::Status Store::CreateMessage(const base::Context& ctx, const Message& m) const {
  auto r = db_.Exec(ctx,
                    "INSERT INTO messages (id, conversation_id, role, content, token_count, created_at, metadata) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {m.ID, m.ConversationID, m.Role.value, m.Content, m.TokenCount, LocalTime(m.CreatedAt), m.Metadata});
  if (!r) return base::Err(base::Wrapf(r.error(), "failed to create message"));
  return {};
}

// An unknown conversation id gives an empty vector, not an error.
base::Result<std::vector<Message>> Store::GetMessages(const base::Context& ctx,
                                                      std::string_view conversation_id) const {
  auto get = [&]() -> base::Result<std::vector<Message>> {
    auto rows = db_.Query(
        ctx, fmt::format("SELECT {} FROM messages WHERE conversation_id = ?{}", kMessageColumns, kOldestFirst),
        {std::string(conversation_id)});
    if (!rows) return base::Err(rows.error());
    auto all = sql::ReadAll(*rows, MessageMap());
    if (!all) return base::Err(all.error());
    std::vector<Message> out;
    for (auto& r : *all) out.push_back(FromRow(std::move(r)));
    return out;
  };
  return Wrap(get(), "failed to get messages");
}

// Uses the same filter and ordering as ListConversations, so the result is that list's first
// entry.
base::Result<std::optional<Conversation>> Store::GetRecentConversation(const base::Context& ctx,
                                                                       std::string_view client_id) const {
  auto get = [&]() -> base::Result<std::optional<Conversation>> {
    auto rows = db_.Query(ctx,
                          fmt::format("SELECT {} FROM conversations WHERE client_id = ? AND status = 'active'{} LIMIT 1",
                                      kConversationColumns, kNewestFirst),
                          {std::string(client_id)});
    if (!rows) return base::Err(rows.error());
    auto row = sql::ReadOne(*rows, ConversationMap());
    if (!row) return base::Err(row.error());
    if (!*row) return std::optional<Conversation>();
    return std::optional<Conversation>(FromRow(std::move(**row)));
  };
  return Wrap(get(), "failed to get recent conversation");
}

// Passes on any error from UserConfigDir, and otherwise appends the folder name after a "/".
base::Result<std::string> ChatDBDir() {
  auto dir = platform::paths::UserConfigDir();
  if (!dir) return dir;
  return *dir + "/orvane-sync";
}

}  // namespace orvane::chat

// The chat store: conversations and messages in the SQLite file "chat.db",
// one statement with bound values per operation, nothing cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/chat/records.h"
#include "pkg/platform/sql/db.h"

namespace orvane::chat {

class Store {
 public:
  explicit Store(platform::sql::DB db) : db_(std::move(db)) {}

  base::Status EnsureSchema(const base::Context& ctx) const;

  // The conversation's row only; its messages go in one by one.
  base::Status CreateConversation(const base::Context& ctx, const Conversation& c) const;
  // Title, status, update time and metadata; an unknown id changes nothing.
  base::Status UpdateConversation(const base::Context& ctx, const Conversation& c) const;
  // None when there is no such conversation.
  base::Result<std::optional<Conversation>> GetConversation(const base::Context& ctx, std::string_view id) const;
  base::Result<std::optional<Conversation>> GetConversationWithMessages(const base::Context& ctx,
                                                                        std::string_view id) const;
  // The client's active conversations, the most recently updated first.
  base::Result<std::vector<Conversation>> ListConversations(const base::Context& ctx, std::string_view client_id,
                                                            int limit) const;
  // Its messages go with it.
  base::Status DeleteConversation(const base::Context& ctx, std::string_view id) const;
  base::Status ArchiveConversation(const base::Context& ctx, std::string_view id) const;

  base::Status CreateMessage(const base::Context& ctx, const Message& m) const;
  // Oldest first.
  base::Result<std::vector<Message>> GetMessages(const base::Context& ctx, std::string_view conversation_id) const;
  // The client's most recently updated active conversation, or none.
  base::Result<std::optional<Conversation>> GetRecentConversation(const base::Context& ctx,
                                                                  std::string_view client_id) const;

  const platform::sql::DB& db() const { return db_; }

 private:
  platform::sql::DB db_;
};

inline Store NewStore(platform::sql::DB db) { return Store(std::move(db)); }

inline constexpr std::string_view kChatDBName = "chat.db";
// The folder of "chat.db": "orvane-sync" in the per-user configuration folder
// (~/Library/Application Support on macOS; $XDG_CONFIG_HOME, else ~/.config,
// elsewhere). Not created here.
base::Result<std::string> ChatDBDir();

}  // namespace orvane::chat

// The assistant's chat history records: conversations of one client and
// organisation, and the messages exchanged in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace orvane::chat {

using Time = base::SystemTime;

// A text with a fixed set of valid values.
template <class Tag>
struct Enumerated {
  std::string value;
  Enumerated() = default;
  Enumerated(std::string_view v) : value(v) {}  // NOLINT: texts convert freely, as the stored form is text
  Enumerated(const char* v) : value(v) {}       // NOLINT
  Enumerated(const std::string& v) : value(v) {}  // NOLINT
  bool IsValid() const { return Tag::Valid(value); }
  const std::string& str() const { return value; }
  operator std::string_view() const { return value; }  // NOLINT
  friend bool operator==(const Enumerated& a, std::string_view b) { return a.value == b; }
};

struct StatusTag {
  static bool Valid(std::string_view v) { return v == "active" || v == "archived"; }
};
struct RoleTag {
  static bool Valid(std::string_view v) { return v == "user" || v == "assistant" || v == "system"; }
};
using ConversationStatus = Enumerated<StatusTag>;
using MessageRole = Enumerated<RoleTag>;

inline const ConversationStatus kStatusActive{"active"};
inline const ConversationStatus kStatusArchived{"archived"};
inline const MessageRole kRoleUser{"user"};
inline const MessageRole kRoleAssistant{"assistant"};
inline const MessageRole kRoleSystem{"system"};

struct ConversationMetadata {
  std::string InitialPage;
  std::string UserAgent;
};

struct MessageMetadata {
  std::string Model;
  std::int64_t LatencyMs = 0;
  std::vector<std::string> RAGSources;
  int RAGChunksUsed = 0;
  std::string ErrorType;
  std::string ErrorMessage;
};

// Compact JSON with empty and zero fields left out.
std::string EncodeMetadata(const ConversationMetadata& m);
std::string EncodeMetadata(const MessageMetadata& m);
base::Result<ConversationMetadata> DecodeConversationMetadata(std::string_view json);
base::Result<MessageMetadata> DecodeMessageMetadata(std::string_view json);

struct Message {
  std::string ID;
  std::string ConversationID;
  MessageRole Role;
  std::string Content;
  std::optional<int> TokenCount;
  Time CreatedAt{};
  std::optional<std::string> Metadata;  // raw JSON of a MessageMetadata

  void SetTokenCount(int n) { TokenCount = n; }
  base::Status SetMetadata(const std::optional<MessageMetadata>& m);
  // None, without error, when there is no metadata.
  base::Result<std::optional<MessageMetadata>> GetMetadata() const;
  base::Status Validate() const;
  bool IsUserMessage() const { return Role == "user"; }
  bool IsAssistantMessage() const { return Role == "assistant"; }
  bool IsSystemMessage() const { return Role == "system"; }
};

struct Conversation {
  std::string ID;
  std::string ClientID;
  std::string OrganizationID;
  std::optional<std::string> Title;
  ConversationStatus Status;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<std::string> Metadata;  // raw JSON of a ConversationMetadata
  std::vector<Message> Messages;

  // Leaves UpdatedAt alone.
  void SetTitle(std::string title) { Title = std::move(title); }
  base::Status SetMetadata(const std::optional<ConversationMetadata>& m);
  base::Result<std::optional<ConversationMetadata>> GetMetadata() const;
  void Archive();
  void Activate();
  bool IsActive() const { return Status == "active"; }
  void AddMessage(const Message& m);
  void Touch();
  base::Status Validate() const;
  std::size_t MessageCount() const { return Messages.size(); }
  std::optional<Message> LastMessage() const;
  std::vector<Message> UserMessages() const;
  std::vector<Message> AssistantMessages() const;
};

// Now, a new UUID, status "active", no title, no metadata, no messages.
Conversation NewConversation(std::string client_id, std::string organization_id);
// Now and a new UUID; the role is taken as given.
Message NewMessage(std::string conversation_id, MessageRole role, std::string content);

// The JSON form: times as RFC 3339 in local time, metadata embedded verbatim,
// absent and empty optional parts left out.
std::string ToJSON(const Message& m);
std::string ToJSON(const Conversation& c);

}  // namespace orvane::chat

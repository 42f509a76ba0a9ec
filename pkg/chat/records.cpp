/*
 * Turns chat records to and from their stored and JSON forms and keeps their rules. Metadata lives
 * on each record as raw JSON text. SetMetadata encodes a typed struct through EncodeMetadata,
 * GetMetadata parses it back through the Decode functions, and ToJSON embeds that text verbatim
 * once it has checked that it parses. The mutating Conversation methods stamp UpdatedAt from the
 * system clock, and the constructors give fresh UUIDs and creation times. The Validate methods
 * check fields in a fixed order and report only the first failure.
 */
#include "pkg/chat/records.h"

#include <nlohmann/json.hpp>

#include "pkg/base/json_reader.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/uuid.h"

namespace orvane::chat {

namespace {

Time Now() { return base::SystemClock().Now(); }

using json = nlohmann::json;

// Text that fails to parse comes back as a discarded value rather than throwing. That case and any
// non-object top level, such as an array or a number, are both errors, so the decoders can always
// call find on the result.
base::Result<json> ParseObject(std::string_view text) {
  json j = base::json::ParseOrDiscarded(text);
  if (j.is_discarded()) return base::Err("invalid metadata JSON");
  if (!j.is_object()) return base::Err(base::Errorf("metadata is not a JSON object: {}", j.type_name()));
  return j;
}

// An absent or null key leaves out untouched, so the caller's default survives. Only a present key
// of the wrong type is an error, and the error names that key.
base::Status GetString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Err(base::Errorf("metadata field \"{}\" is not a string", key));
  out = it->get<std::string>();
  return {};
}

// The same rule as GetString, for integer fields. A float such as 1.5 fails is_number_integer and
// is reported, not truncated.
template <class Int>
base::Status GetInt(const json& j, const char* key, Int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return base::Err(base::Errorf("metadata field \"{}\" is not an integer", key));
  out = it->get<Int>();
  return {};
}

void WriteRaw(base::json::Writer& w, const std::string& raw) {
  // Only valid JSON is embedded; anything else would break the document.
  if (json::accept(raw)) {
    w.Raw(raw);
  } else {
    // The caller has already written the key, so a value must follow; null keeps the object well
    // formed.
    w.Null();
  }
}

// Uses the process's local time, so the offset in the text follows the time zone setting; the
// records test fixes the zone for that reason.
std::string TimeText(Time t) { return base::FormatRFC3339Nano(base::ToLocal(t)); }

void WriteMessage(base::json::Writer& w, const Message& m) {
  w.BeginObject();
  w.Key("id").String(m.ID);
  w.Key("conversation_id").String(m.ConversationID);
  w.Key("role").String(m.Role.value);
  w.Key("content").String(m.Content);
  // Written whenever a count is set, zero included; an unset count leaves the key out.
  if (m.TokenCount) w.Key("token_count").Int(*m.TokenCount);
  w.Key("created_at").String(TimeText(m.CreatedAt));
  // An empty stored string is treated like no metadata and omitted, the same way LoadMetadata
  // treats it.
  if (m.Metadata && !m.Metadata->empty()) {
    w.Key("metadata");
    WriteRaw(w, *m.Metadata);
  }
  w.EndObject();
}

}  // namespace

// Empty fields are skipped, so an all-empty struct encodes as {} rather than as nothing.
std::string EncodeMetadata(const ConversationMetadata& m) {
  base::json::Writer w;
  w.BeginObject();
  if (!m.InitialPage.empty()) w.Key("initial_page").String(m.InitialPage);
  if (!m.UserAgent.empty()) w.Key("user_agent").String(m.UserAgent);
  w.EndObject();
  return w.Take();
}

std::string EncodeMetadata(const MessageMetadata& m) {
  base::json::Writer w;
  w.BeginObject();
  if (!m.Model.empty()) w.Key("model").String(m.Model);
  // Zero means unset here: a latency of 0 is not written, and a missing key decodes back to the
  // default 0, so the round trip holds.
  if (m.LatencyMs != 0) w.Key("latency_ms").Int(m.LatencyMs);
  if (!m.RAGSources.empty()) w.Key("rag_sources").StringList(m.RAGSources, false);
  if (m.RAGChunksUsed != 0) w.Key("rag_chunks_used").Int(m.RAGChunksUsed);
  if (!m.ErrorType.empty()) w.Key("error_type").String(m.ErrorType);
  if (!m.ErrorMessage.empty()) w.Key("error_message").String(m.ErrorMessage);
  w.EndObject();
  return w.Take();
}

// Fields missing from the text keep their defaults, so {} decodes to an all-empty struct; unknown
// keys are ignored.
base::Result<ConversationMetadata> DecodeConversationMetadata(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Err(j.error());
  ConversationMetadata m;
  if (auto s = GetString(*j, "initial_page", m.InitialPage); !s) return base::Err(s.error());
  if (auto s = GetString(*j, "user_agent", m.UserAgent); !s) return base::Err(s.error());
  return m;
}

base::Result<MessageMetadata> DecodeMessageMetadata(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Err(j.error());
  MessageMetadata m;
  // Each pair points into m, so GetString fills the struct's own fields; the first wrongly typed
  // field stops the decode.
  for (auto [key, out] : {std::pair{"model", &m.Model}, {"error_type", &m.ErrorType}, {"error_message", &m.ErrorMessage}})
    if (auto s = GetString(*j, key, *out); !s) return base::Err(s.error());
  if (auto s = GetInt(*j, "latency_ms", m.LatencyMs); !s) return base::Err(s.error());
  if (auto s = GetInt(*j, "rag_chunks_used", m.RAGChunksUsed); !s) return base::Err(s.error());
  // A null or missing list leaves RAGSources empty. A single non-string element fails the whole
  // decode rather than being skipped, so ["a", 1] is an error.
  if (auto it = j->find("rag_sources"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return base::Err("metadata field \"rag_sources\" is not a list");
    for (const auto& e : *it) {
      if (!e.is_string()) return base::Err("metadata field \"rag_sources\" holds a non-string");
      m.RAGSources.push_back(e.get<std::string>());
    }
  }
  return m;
}

// The metadata column's text: none clears it. Our encoder cannot fail.
template <class M>
base::Status StoreMetadata(std::optional<std::string>& field, const std::optional<M>& m) {
  if (m) {
    field = EncodeMetadata(*m);
  } else {
    field.reset();
  }
  return {};
}

template <class M>
base::Result<std::optional<M>> LoadMetadata(const std::optional<std::string>& field,
                                            base::Result<M> (*decode)(std::string_view)) {
  // Absent and empty text both mean no metadata and give an empty optional without error, so an
  // empty column never reaches the parser.
  if (!field || field->empty()) return std::optional<M>();
  auto m = decode(*field);
  if (!m) return base::Err(m.error());
  return std::optional<M>(std::move(*m));
}

base::Status Message::SetMetadata(const std::optional<MessageMetadata>& m) { return StoreMetadata(Metadata, m); }

base::Result<std::optional<MessageMetadata>> Message::GetMetadata() const {
  return LoadMetadata<MessageMetadata>(Metadata, DecodeMessageMetadata);
}

base::Status Message::Validate() const {
  if (ConversationID.empty()) return base::Err("conversation_id is required");
  if (!Role.IsValid()) return base::Err("invalid message role");
  // Checked before the length, so an empty system message passes while an empty user or assistant
  // message fails.
  if (Content.empty() && Role != "system") return base::Err("content is required for user and assistant messages");
  // Size counts bytes, not characters: 10000 bytes pass and 10001 fail.
  if (Content.size() > 10000) return base::Err("content exceeds maximum length");
  return {};
}

base::Status Conversation::SetMetadata(const std::optional<ConversationMetadata>& m) {
  return StoreMetadata(Metadata, m);
}

base::Result<std::optional<ConversationMetadata>> Conversation::GetMetadata() const {
  return LoadMetadata<ConversationMetadata>(Metadata, DecodeConversationMetadata);
}

void Conversation::Archive() {
  Status = kStatusArchived;
  UpdatedAt = Now();
}

void Conversation::Activate() {
  Status = kStatusActive;
  UpdatedAt = Now();
}

// Stores a copy, so later changes to the caller's message do not reach the conversation; neither
// the message's conversation id nor its role is checked.
void Conversation::AddMessage(const Message& m) {
  Messages.push_back(m);
  UpdatedAt = Now();
}

void Conversation::Touch() { UpdatedAt = Now(); }

// The checks run in this order and the first failure wins, so a record with both ids empty reports
// only the client id.
base::Status Conversation::Validate() const {
  if (ClientID.empty()) return base::Err("client_id is required");
  if (OrganizationID.empty()) return base::Err("organization_id is required");
  if (!Status.IsValid()) return base::Err("invalid conversation status");
  // The limit is in bytes, so multi-byte titles reach it with fewer characters; an unset title is
  // always accepted.
  if (Title && Title->size() > 255) return base::Err("title exceeds maximum length");
  return {};
}

// Returns a copy of the newest message, or none when there are no messages.
std::optional<Message> Conversation::LastMessage() const {
  if (Messages.empty()) return std::nullopt;
  return Messages.back();
}

// Copies in conversation order; system messages land in neither this list nor AssistantMessages.
std::vector<Message> Conversation::UserMessages() const {
  std::vector<Message> out;
  for (const auto& m : Messages)
    if (m.IsUserMessage()) out.push_back(m);
  return out;
}

std::vector<Message> Conversation::AssistantMessages() const {
  std::vector<Message> out;
  for (const auto& m : Messages)
    if (m.IsAssistantMessage()) out.push_back(m);
  return out;
}

Conversation NewConversation(std::string client_id, std::string organization_id) {
  Conversation c;
  c.ID = base::NewUUID();
  c.ClientID = std::move(client_id);
  c.OrganizationID = std::move(organization_id);
  c.Status = kStatusActive;
  c.CreatedAt = Now();
  // Copied rather than read from the clock again, so a new conversation's two times are exactly
  // equal.
  c.UpdatedAt = c.CreatedAt;
  return c;
}

// Nothing is validated here; an unknown role or empty content is caught only by Message::Validate.
Message NewMessage(std::string conversation_id, MessageRole role, std::string content) {
  Message m;
  m.ID = base::NewUUID();
  m.ConversationID = std::move(conversation_id);
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.CreatedAt = Now();
  return m;
}

std::string ToJSON(const Message& m) {
  base::json::Writer w;
  WriteMessage(w, m);
  return w.Take();
}

// Key order is fixed, and the tests compare the exact text. An empty title string is still
// written, since only an unset Title is skipped; the messages array is left out when there are
// none.
std::string ToJSON(const Conversation& c) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id").String(c.ID);
  w.Key("client_id").String(c.ClientID);
  w.Key("organization_id").String(c.OrganizationID);
  if (c.Title) w.Key("title").String(*c.Title);
  w.Key("status").String(c.Status.value);
  w.Key("created_at").String(TimeText(c.CreatedAt));
  w.Key("updated_at").String(TimeText(c.UpdatedAt));
  if (c.Metadata && !c.Metadata->empty()) {
    w.Key("metadata");
    WriteRaw(w, *c.Metadata);
  }
  if (!c.Messages.empty()) {
    w.Key("messages").BeginArray();
    for (const auto& m : c.Messages) WriteMessage(w, m);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace orvane::chat

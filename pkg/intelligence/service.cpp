/*
 * Turns an assistant context and one message into an Enhancement, and builds such a context from
 * separate parts. ProcessContext copies screen metadata and filters into ScreenData, lets
 * enhancer_ rewrite the message only for user messages that carry an action, and then appends the
 * entity text and the screen text from builder_, in that order. BuildIntelligenceContext copies
 * its inputs, so the result does not depend on the caller's objects. IsProactiveAction checks
 * membership in a fixed set of four action names.
 */
#include "pkg/intelligence/service.h"

namespace orvane::intelligence {

Enhancement Service::ProcessContext(const IntelligenceContext* ctx, std::string_view message,
                                    std::string_view role) const {
  Enhancement out;
  // The message passes through unchanged unless the action branch below rewrites it.
  out.EnhancedMessage = std::string(message);
  if (ctx == nullptr) return out;

  if (ctx->Screen) {
    out.CurrentScreen = ctx->Screen->CurrentPage;
    for (const auto& [k, v] : ctx->Screen->Metadata) out.ScreenData[k] = v;
    // Filters are written after metadata with a "Filter: " prefix, so filter "status" becomes key
    // "Filter: status" and replaces a metadata entry with that same key.
    for (const auto& [k, v] : ctx->Screen->Filters) out.ScreenData["Filter: " + k] = v;
  }
  if (!ctx->Action.empty() && role == "user") {
    // PageData and Filters stay empty. EntityType is taken from the context itself rather than
    // from the entity. The pointer passed below refers to this local object and is valid only for
    // the duration of the call.
    ActionContext ac;
    ac.EntityType = ctx->EntityType;
    if (ctx->Entity) {
      ac.EntityData = ctx->Entity->EntityData;
      ac.Errors = ctx->Entity->Errors;
    }
    out.EnhancedMessage = enhancer_.EnhancePrompt(message, ctx->Action, &ac);
  }
  if (ctx->Entity) {
    if (std::string s = builder_.BuildEntityContext(&*ctx->Entity); !s.empty()) out.AdditionalContext.push_back(s);
  }
  if (ctx->Screen) {
    if (std::string s = builder_.BuildScreenContext(&*ctx->Screen); !s.empty()) out.AdditionalContext.push_back(s);
  }
  return out;
}

IntelligenceContext Service::BuildIntelligenceContext(std::string_view action, std::string_view entity_type,
                                                      const ValueMap* entity_data, const ScreenContext* screen,
                                                      const std::vector<ErrorInfo>& errors) const {
  IntelligenceContext c;
  c.Action = std::string(action);
  c.EntityType = std::string(entity_type);
  if (screen != nullptr) c.Screen = *screen;
  if (entity_data != nullptr) {
    EntityContext e;
    e.EntityType = c.EntityType;
    e.EntityData = *entity_data;
    e.Errors = errors;
    // The ID is set only from a string "id". A numeric id leaves it empty, and the entity text
    // then shows an empty ID.
    if (auto it = entity_data->find("id"); it != entity_data->end() && it->second.is_string())
      e.EntityID = it->second.get<std::string>();
    c.Entity = std::move(e);
  }
  return c;
}

bool Service::IsProactiveAction(std::string_view a) const {
  return a == "detect_anomalies" || a == "trend_analysis" || a == "policy_insights" || a == "check_alerts";
}

}  // namespace orvane::intelligence

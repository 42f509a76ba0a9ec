// Prompt enrichment: a task block chosen by the action, and Markdown blocks
// describing the entity and the screen in view. Plain text work only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/intelligence/context.h"

namespace orvane::intelligence {

class ActionEnhancer {
 public:
  ActionEnhancer();

  // The message unchanged when the action has no task prompt, else
  // "%s\n\n%s" with the prompt's placeholders filled from ctx.
  std::string EnhancePrompt(std::string_view message, std::string_view action, const ActionContext* ctx) const;
  bool HasAction(std::string_view action) const;
  // The actions with a task prompt, in the order they were registered.
  const std::vector<std::string>& Actions() const { return order_; }

 private:
  void Register(std::string action, std::string prompt);
  std::map<std::string, std::string, std::less<>> prompts_;
  std::vector<std::string> order_;
};

class ContextBuilder {
 public:
  std::string BuildScreenContext(const ScreenContext* screen) const;
  std::string BuildEntityContext(const EntityContext* entity) const;
};

class Service {
 public:
  Service() = default;

  Enhancement ProcessContext(const IntelligenceContext* ctx, std::string_view message, std::string_view role) const;
  Enhancement ProcessContext(const std::optional<IntelligenceContext>& ctx, std::string_view message,
                             std::string_view role) const {
    return ProcessContext(ctx ? &*ctx : nullptr, message, role);
  }

  IntelligenceContext BuildIntelligenceContext(std::string_view action, std::string_view entity_type,
                                               const ValueMap* entity_data, const ScreenContext* screen,
                                               const std::vector<ErrorInfo>& errors) const;
  std::vector<std::string> GetSupportedActions() const { return enhancer_.Actions(); }
  bool IsProactiveAction(std::string_view action) const;

  const ActionEnhancer& enhancer() const { return enhancer_; }
  const ContextBuilder& builder() const { return builder_; }

 private:
  ActionEnhancer enhancer_;
  ContextBuilder builder_;
};

inline Service NewService() { return Service(); }

}  // namespace orvane::intelligence

// What the window tells the assistant about the screen in view and the
// entity shown there, and the enhancement built from it for one question.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::intelligence {

using Action = std::string;

// Entity and page data hold values of any kind; null means "no value".
using Value = nlohmann::json;
using ValueMap = std::map<std::string, Value>;

struct ErrorInfo {
  std::string Code;
  std::string Message;
  std::string Field;
  std::string Grade;  // "Error", "Warning", "Information"; empty counts as "Error"
  std::string RecordType;
};

struct FieldMeta {
  bool Editable = false;
  bool Required = false;
  std::string Description;
};

struct EntityContext {
  std::string EntityType;
  std::string EntityID;
  ValueMap EntityData;
  std::vector<ErrorInfo> Errors;
  std::map<std::string, FieldMeta> FieldMetadata;
  ValueMap PageData;
};

struct ScreenContext {
  std::string PageType;
  std::string CurrentPage;
  std::string UserEmail;
  std::vector<std::string> UserGroups;
  std::map<std::string, std::string> Filters;
  std::vector<ValueMap> SelectedItems;
  std::map<std::string, std::string> Metadata;
  std::string Error;
};

struct IntelligenceContext {
  std::string Action;
  std::string EntityType;
  std::optional<EntityContext> Entity;
  std::optional<ScreenContext> Screen;
};

struct ActionContext {
  std::string EntityType;
  ValueMap EntityData;
  ValueMap PageData;
  std::map<std::string, std::string> Filters;
  std::vector<ErrorInfo> Errors;
};

struct Enhancement {
  std::map<std::string, std::string> ScreenData;
  std::string CurrentScreen;
  std::string EnhancedMessage;
  std::vector<std::string> AdditionalContext;
};

// A value as Go's %v verb prints it (texts as they are, shortest floats).
std::string FormatValue(const Value& v);

}  // namespace orvane::intelligence

// The assistant's actions in the window.
#pragma once

#include <map>
#include <string>

namespace orvane::gui {

struct ChatAction {
  std::string Type;
  std::string Target;
  std::map<std::string, std::string> Params;
  bool Destructive = false;
  std::string Description;
};

}  // namespace orvane::gui

/*
 * Keeps one process-wide GuiEntry in a function-local static; SetGuiEntry replaces it and
 * GetGuiEntry reads it, empty until set.
 */
#include "cmd/orvane-sync/gui_entry.h"

namespace orvane::cli {

namespace {
GuiEntry& Entry() {
  static GuiEntry e;
  return e;
}
}  // namespace

void SetGuiEntry(GuiEntry entry) { Entry() = std::move(entry); }
const GuiEntry& GetGuiEntry() { return Entry(); }

}  // namespace orvane::cli

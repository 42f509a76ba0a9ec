#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/gui_entry.h"

namespace orvane::cli {

Command guiCmd() {
  Command c;
  c.use = "gui";
  c.short_text = "Launch native GUI interface";
  c.long_text = "Launch the native graphical user interface for orvane Sync";
  c.run = [](const Invocation&) -> base::Status {
    const GuiEntry& entry = GetGuiEntry();
    if (!entry) return base::Err("the desktop application is not part of this build");
    fmt::print("🚀 Starting orvane Sync GUI...\n");
    std::fflush(stdout);
    return entry("orvane Sync - Client Data Migration", false, 1200, 800);
  };
  return c;
}

}  // namespace orvane::cli

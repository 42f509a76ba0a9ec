/*
 * Defines the `gui` command. Its run step fetches the GUI entry point linked into this build and
 * fails when there is none. On non-Apple systems it then needs one of DISPLAY, WAYLAND_DISPLAY or
 * QT_QPA_PLATFORM set to a non-empty value; on Apple platforms that check always passes. Only then
 * does it print a start line and hand over to the entry, whose status the command returns.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/gui_entry.h"

namespace orvane::cli {

base::Status CheckDisplay() {
#ifdef __APPLE__
  return {};
#else
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return {};
  return base::Err(
      base::Error("cannot open the window: no display (set DISPLAY, or QT_QPA_PLATFORM=offscreen to run without one)")
          .WithDetail(NoUsage{}));
#endif
}

Command guiCmd() {
  Command c;
  c.use = "gui";
  c.short_text = "Launch native GUI interface";
  c.long_text = "Launch the native graphical user interface for orvane Sync";
  c.run = [](const Invocation&) -> base::Status {
    const GuiEntry& entry = GetGuiEntry();
    if (!entry) return base::Err("the desktop application is not part of this build");
    // Without a display the toolkit aborts the process when the application
    // is created; say so while we still can.
    if (auto st = CheckDisplay(); !st) return st;
    fmt::print("🚀 Starting orvane Sync GUI...\n");
    // Flushed so the start line is out before the entry takes over.
    std::fflush(stdout);
    return entry("orvane Sync - Client Data Migration", false, 1200, 800);
  };
  return c;
}

}  // namespace orvane::cli

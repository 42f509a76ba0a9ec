#include "cmd/orvane-sync/commands.h"

namespace orvane::cli {

Command infoCmd() {
  Command c;
  c.use = "info";
  c.short_text = "Display build information, platform details, and configuration paths";
  c.long_text =
      "Display diagnostic information about orvane-sync including:\n  - Version and build information\n"
      "  - Platform and architecture\n  - Configuration file locations\n  - Data directory paths\n"
      "  - Service status";
  c.run = [](const Invocation&) { return runInfo(); };
  return c;
}

base::Status runInfo() { return {}; }

}  // namespace orvane::cli

#include "pkg/gui/shell/entry.h"

#include <unistd.h>

#include <cstdio>

#include "pkg/gui/common/gui.h"

namespace orvane::gui {

base::Status RunDesktopApp(const std::string& title, bool flag, int width, int height) {
  auto gui = NewGUI(title, flag, static_cast<float>(width), static_cast<float>(height));
  gui->Run();
  // The process ends now: the running jobs were stopped by the quit (or
  // outlasted its limit, and end with the process), and the configuration
  // saves in flight are finished first.
  gui->waitForSaves();
  gui->logger.Sync();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace orvane::gui

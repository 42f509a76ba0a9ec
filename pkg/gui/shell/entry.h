// The `gui` command's entry into the desktop application.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace orvane::gui {

// NewGUI with the title, flag and size, then Run; the process ends when the
// application quits (which stops the running jobs first, within its limit).
base::Status RunDesktopApp(const std::string& title, bool flag, int width, int height);

}  // namespace orvane::gui

// The desktop application's entry. The GUI library is linked into the
// program only where it is built; the program's main registers its entry
// here, and until then `gui` fails with a clear error.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/error.h"

namespace orvane::cli {

// Creates the desktop application (title, a flag the application does not
// read, width, height), shows its window and runs the event loop until the
// application quits.
using GuiEntry = std::function<base::Status(const std::string& title, bool flag, int width, int height)>;

void SetGuiEntry(GuiEntry entry);
const GuiEntry& GetGuiEntry();

}  // namespace orvane::cli

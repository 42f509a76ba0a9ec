// The process entry. The desktop application registers itself here when the
// GUI library is part of the build.
#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/gui_entry.h"

#if __has_include("pkg/gui/shell/entry.h")
#include "pkg/gui/shell/entry.h"
#define ORVANE_HAVE_GUI 1
#endif

int main(int argc, char** argv) {
#ifdef ORVANE_HAVE_GUI
  orvane::cli::SetGuiEntry(&orvane::gui::RunDesktopApp);
#endif
  return orvane::cli::Main(argc, argv);
}

// Placeholder until the application state summary is built.
#include "pkg/gui/assistant_state.h"
#include "pkg/gui/gui.h"

namespace orvane::gui {

AppState GUI::GetAppState() { return AppState{}; }

}  // namespace orvane::gui

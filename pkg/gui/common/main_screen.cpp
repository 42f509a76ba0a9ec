// The meta-object of the main screen's requests is made with this file.
#include "pkg/gui/common/main_screen.h"

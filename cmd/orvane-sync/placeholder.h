// Shared by the announced commands that take one identifier.
#pragma once

#include <string>

#include "cmd/orvane-sync/command.h"

namespace orvane::cli {

// A handler printing "<prefix>: <id>" and the pending line.
Handler PrintIdPending(std::string prefix, std::string pending);

}  // namespace orvane::cli

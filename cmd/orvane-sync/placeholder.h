// Shared by the announced commands that are not available from the command
// line yet: they repeat what they were asked, say it is pending and fail, so
// that a script calling them never takes them for a run that moved data.
#pragma once

#include <string>

#include "cmd/orvane-sync/command.h"

namespace orvane::cli {

// The failure a placeholder ends with after its lines: exit status 1 and the
// entry's one "Error:" line, without the usage text (nothing was mistyped).
base::Status NotAvailableYet(const Invocation& inv);

// A handler printing "<prefix>: <id>" and the pending line, then failing as
// NotAvailableYet.
Handler PrintIdPending(std::string prefix, std::string pending);

// c with the long help of a placeholder, on it and on its subcommands.
Command Announced(Command c);

}  // namespace orvane::cli

/*
 * Defines the `logs` command, passed through Announced: its run echoes the job-id, when non-empty,
 * and the follow flag, then returns NotAvailableYet's status.
 */
#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/placeholder.h"

namespace orvane::cli {

Command logsCmd() {
  Command c;
  c.use = "logs";
  c.short_text = "View logs";
  c.flags = {StringFlag("job-id", 0, "", "Job ID to view logs for"),
             BoolFlag("follow", 'f', "Follow logs (tail -f behavior)")};
  c.run = [](const Invocation& inv) -> base::Status {
    // An empty job-id selects the application-wide wording.
    if (!inv.String("job-id").empty()) {
      fmt::print("Viewing logs for job: {} (follow: {})\n", inv.String("job-id"), inv.Bool("follow"));
    } else {
      fmt::print("Viewing application logs (follow: {})\n", inv.Bool("follow"));
    }
    fmt::print("Logs implementation pending (Phase 3)\n");
    return NotAvailableYet(inv);
  };
  return Announced(std::move(c));
}

}  // namespace orvane::cli

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include "cmd/orvane-sync/commands.h"
#include "pkg/base/text.h"
#include "pkg/base/version.h"
#include "pkg/platform/paths/paths.h"

namespace orvane::cli {

Command RootCmd() {
  Command root;
  root.use = "orvane-sync";
  root.short_text = "orvane Sync - Client Data Migration Tool";
  root.long_text =
      "A cross-platform tool for migrating on-premises data to orvane's cloud platform.\n"
      "Supports MySQL, PostgreSQL, SQLite databases and file systems.";
  root.version = std::string(base::kVersion);
  root.subcommands = {guiCmd(),   serveCmd(),      migrateCmd(), syncCmd(),    validateCmd(),
                      statusCmd(), configCmd(),    scheduleCmd(), migrationsCmd(), logsCmd(),
                      upgradeCmd(), serviceCmd(),  infoCmd(),     ingestCmd()};
  return root;
}

bool IsAppBundlePath(const std::string& path) { return path.find(".app/Contents/MacOS/") != std::string::npos; }

bool isRunningFromAppBundle() {
  // Made absolute against the start folder; links are not resolved, so a
  // link to the bundle's executable does not count as the bundle.
  auto p = platform::paths::ExecutablePath();
  if (!p || p->empty()) return false;
  return IsAppBundlePath(*p);
}

int Main(int argc, char** argv) {
  // A reader that leaves (`serve | head`) must not end the daemon or the
  // window: writes to a closed pipe fail instead, the log file goes on.
  // Children get the default back (the process runner resets signals).
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Opened from Finder, the bundle's executable gets no arguments: open the
  // window.
  if (args.empty() && isRunningFromAppBundle()) args = {"gui"};
  Command root = RootCmd();
  base::Status st;
  try {
    st = Execute(root, args);
  } catch (const std::system_error& e) {
    // Printing to a standard output whose reader has gone (`config show |
    // head -1`): the reader took what it wanted, so the command ends quietly,
    // as `serve | head` does.
    if (e.code() != std::errc::broken_pipe && e.code().value() != EPIPE) throw;
    return 0;
  }
  std::fflush(stdout);
  if (!st) {
    // Errors quote paths, names and servers' words: one line, unless the
    // error's own line breaks are marked (base::SeveralLines).
    // Without an exception: a reader of standard error that left meanwhile
    // must not abort the program; the status still tells the failure.
    std::fprintf(stderr, "Error: %s\n", base::PrintableError(st.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace orvane::cli

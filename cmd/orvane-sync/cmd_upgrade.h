// The upgrade command's handler with its upgrader settings given, so that
// tests can point it at fake release servers.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/upgrade/upgrader.h"

namespace orvane::cli {

// Prints to standard output and reads the answer to its prompt from `in`.
base::Status runUpgradeWith(upgrade::Settings settings, bool check, const std::string& channel, bool skip_checksum,
                            std::FILE* in = stdin);

// "\r[ 10%] Downloading new version...", with a line break at 100%.
std::string UpgradeProgressLine(std::string_view message, double percent);

}  // namespace orvane::cli

// The consistency check and the masking of the `config` commands.
#pragma once

#include <string>
#include <vector>

#include "pkg/config/config_data.h"

namespace orvane::cli {

// Every problem found, in record order; empty when the document is consistent.
std::vector<std::string> validateConfig(const config::ConfigData& doc);

// Replaces each non-empty credential field by "********".
void maskSecrets(config::ConfigData& doc);

}  // namespace orvane::cli

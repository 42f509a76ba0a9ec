// The configuration document: the configured sources, destinations and
// schedules, with the file's "version" and "encrypted" marks.
#pragma once

#include <cstdint>
#include <vector>

#include "pkg/core/records.h"

namespace orvane::config {

struct ConfigData {
  std::vector<core::DataSourceConfig> Sources;
  std::vector<core::DestinationConfig> Destinations;
  std::vector<core::ScheduleConfig> Schedules;
  std::int64_t Version = 1;  // written as 1, kept as read
  bool Encrypted = false;    // the credential fields hold stored (encrypted) values

  bool operator==(const ConfigData&) const = default;
};

}  // namespace orvane::config

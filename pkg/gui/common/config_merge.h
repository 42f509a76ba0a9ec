// The window's three lists as one value, and the merge that applies the
// window's change to a file that was changed outside it meanwhile.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/records.h"

namespace orvane::gui {

struct ConfigLists {
  std::vector<core::DataSourceConfig> sources;
  std::vector<core::DestinationConfig> destinations;
  std::vector<core::ScheduleConfig> schedules;

  bool operator==(const ConfigLists&) const = default;
};

struct MergedLists {
  ConfigLists lists;
  // The records that both the window and the outside change touched, each
  // as 'source "Name"'; when there is any, `lists` is not to be written.
  std::vector<std::string> conflicts;
};

// Applies the change that made `mine` from `base` (records added, changed,
// removed, told apart by ID) to `theirs`, the lists as the file now holds
// them. A list the window left alone is taken from theirs whole; a record
// that both sides changed, or that one changed and the other removed, is a
// conflict, as is any change to a list whose IDs repeat (no record can be
// told apart there). Records the window added go after theirs, in the
// window's order. Applying a change that theirs already holds changes
// nothing. With mine_wins a conflict takes the window's side (its version
// of the record, its removal, its list whole where IDs repeat); without,
// theirs stays. Conflicts are named either way.
MergedLists MergeLists(const ConfigLists& base, const ConfigLists& mine, const ConfigLists& theirs,
                       bool mine_wins = false);

}  // namespace orvane::gui

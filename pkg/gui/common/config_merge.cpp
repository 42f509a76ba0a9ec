/*
 * Three-way merge of the window's lists against the lists the file holds now. MergeLists runs
 * MergeList once per record kind, and all three runs append to the one conflict list in the order
 * sources, destinations, schedules. MergeList returns a side whole when the other side did not
 * change, and falls back to whole lists when any list repeats an ID. Otherwise it starts from
 * theirs, replays mine's changes and removals in base's order, then appends mine's additions.
 */
#include "pkg/gui/common/config_merge.h"

#include <map>
#include <set>

#include <fmt/format.h>

namespace orvane::gui {

namespace {

template <class T>
bool RepeatsIDs(const std::vector<T>& list) {
  std::set<std::string> seen;
  for (const T& r : list) {
    // A failed insert means this ID was seen before.
    if (!seen.insert(r.ID).second) return true;
  }
  return false;
}

template <class T>
std::map<std::string, const T*> ByID(const std::vector<T>& list) {
  std::map<std::string, const T*> out;
  for (const T& r : list) out.emplace(r.ID, &r);
  return out;
}

template <class T>
std::string Named(const char* kind, const T& r) {
  // `{:?}` writes the text quoted and escaped; a record with an empty name is named by its ID.
  return fmt::format("{} {:?}", kind, r.Name.empty() ? r.ID : r.Name);
}

template <class T>
std::vector<T> MergeList(const char* kind, const std::vector<T>& base, const std::vector<T>& mine,
                         const std::vector<T>& theirs, bool mine_wins, std::vector<std::string>& conflicts) {
  // A side that did not change gives way whole; theirs equal to mine means the change is already
  // in the file, so nothing conflicts.
  if (mine == base) return theirs;
  if (theirs == base || theirs == mine) return mine;
  if (RepeatsIDs(base) || RepeatsIDs(mine) || RepeatsIDs(theirs)) {
    conflicts.push_back(fmt::format("the {}s (their identifiers repeat)", kind));
    return mine_wins ? mine : theirs;
  }
  const auto b = ByID(base);
  const auto m = ByID(mine);
  std::vector<T> out = theirs;
  // A linear search on every call, because erase and push_back below shift `out` and no index can
  // be kept.
  auto find = [&](const std::string& id) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].ID == id) return static_cast<std::ptrdiff_t>(i);
    }
    return std::ptrdiff_t{-1};
  };
  // Changed and removed records, in base's order.
  for (const T& was : base) {
    const std::ptrdiff_t at = find(was.ID);
    const T* now = at >= 0 ? &out[static_cast<std::size_t>(at)] : nullptr;
    auto in_mine = m.find(was.ID);
    // Mine removed the record: unchanged in theirs it is removed; changed there it is a conflict,
    // removed only with mine_wins.
    if (in_mine == m.end()) {
      if (now == nullptr) continue;  // removed on both sides
      if (!(*now == was)) conflicts.push_back(Named(kind, *now));
      if (*now == was || mine_wins) out.erase(out.begin() + at);
      continue;
    }
    const T& want = *in_mine->second;
    if (want == was) continue;
    // Theirs left it alone: mine's version goes in. Both sides making the same change falls
    // through with nothing to do.
    if (now != nullptr && *now == was) {
      out[static_cast<std::size_t>(at)] = want;
    } else if (now == nullptr || !(*now == want)) {
      conflicts.push_back(Named(kind, want));
      if (mine_wins && now != nullptr) {
        out[static_cast<std::size_t>(at)] = want;
      } else if (mine_wins) {
        out.push_back(want);
      }
    }
  }
  // Added records, in mine's order.
  for (const T& added : mine) {
    // IDs that base already held were handled above; a record theirs added under the same ID with
    // other content is a conflict.
    if (b.contains(added.ID)) continue;
    const std::ptrdiff_t at = find(added.ID);
    if (at < 0) {
      out.push_back(added);
    } else if (!(out[static_cast<std::size_t>(at)] == added)) {
      conflicts.push_back(Named(kind, added));
      if (mine_wins) out[static_cast<std::size_t>(at)] = added;
    }
  }
  return out;
}

}  // namespace

MergedLists MergeLists(const ConfigLists& base, const ConfigLists& mine, const ConfigLists& theirs, bool mine_wins) {
  MergedLists r;
  r.lists.sources = MergeList("source", base.sources, mine.sources, theirs.sources, mine_wins, r.conflicts);
  r.lists.destinations =
      MergeList("destination", base.destinations, mine.destinations, theirs.destinations, mine_wins, r.conflicts);
  r.lists.schedules =
      MergeList("schedule", base.schedules, mine.schedules, theirs.schedules, mine_wins, r.conflicts);
  return r;
}

}  // namespace orvane::gui

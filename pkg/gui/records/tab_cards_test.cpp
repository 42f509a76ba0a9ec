#include "pkg/gui/records/tab_cards.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::gui {
namespace {

TEST(FreeRecordIDTest, TakesTheNextFreeSecondOrACount) {
  struct Case {
    const char* id;
    std::vector<std::string> taken;
    const char* want;
  } cases[] = {
      {"src-100", {}, "src-100"},
      {"src-100", {"src-99", "dst-100"}, "src-100"},
      {"src-100", {"src-100"}, "src-101"},
      {"sch-100", {"sch-100", "sch-101", "sch-103"}, "sch-102"},
      // Identifiers typed into the file by hand need not end in seconds.
      {"src-share", {"src-share"}, "src-share-2"},
      {"src-share", {"src-share", "src-share-2"}, "src-share-3"},
      {"plain", {"plain"}, "plain-2"},
      {"src-9223372036854775807", {"src-9223372036854775807"}, "src-9223372036854775807-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FreeRecordID(c.id, c.taken), c.want) << c.id;
  }
}

struct Rec {
  std::string ID, Name;
};

TEST(FindCardRecordTest, ActsOnTheCardsOwnRecordOrRefuses) {
  const std::vector<Rec> start = {{"src-1", "A"}, {"src-7", "B"}, {"src-7", "C"}};
  struct Case {
    const char* what;
    std::vector<Rec> list;  // as it is when the card's button acts
    CardRef ref;
    int want;  // index, or -1
    bool ambiguous;
  } cases[] = {
      {"by position despite the repeated identifier", start, {2, "src-7", "C"}, 2, false},
      {"by position, the first of the two", start, {1, "src-7", "B"}, 1, false},
      {"moved: the only one with identifier and name", {{"src-7", "C"}, {"src-7", "B"}}, {1, "src-7", "C"}, 0, false},
      {"moved: the only one with the identifier", {{"src-7", "X"}}, {2, "src-7", "C"}, 0, false},
      {"gone", {{"src-1", "A"}}, {2, "src-7", "C"}, -1, false},
      {"cannot be told apart", {{"src-7", "B"}, {"src-7", "D"}, {"src-7", "E"}}, {1, "src-7", "C"}, -1, true},
      {"no card: several with the identifier", start, {-1, "src-7", ""}, -1, true},
      {"no card: the only one", start, {-1, "src-1", ""}, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool ambiguous = false;
    const Rec* got = FindCardRecord(c.list, c.ref, &ambiguous);
    EXPECT_EQ(got ? got - c.list.data() : -1, c.want);
    EXPECT_EQ(ambiguous, c.ambiguous);
  }
}

}  // namespace
}  // namespace orvane::gui

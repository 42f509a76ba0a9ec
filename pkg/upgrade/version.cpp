/*
 * Decides whether one version string is newer than another by Semantic Versioning precedence. A
 * version is matched against one regular expression, then split into its three numeric fields and
 * its dot-separated pre-release identifiers, and compared field by field. Build metadata is
 * matched but not captured, so it has no effect. Numbers stay as text and are compared by length
 * and then by bytes, so numbers of any length compare without overflow.
 */
#include "pkg/upgrade/version.h"

#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/text.h"

namespace orvane::upgrade {

namespace {

// Compiled once on first use. Numeric parts reject leading zeros, which CompareNumeric relies on;
// the fourth group is the pre-release and the fifth the build, which ParseSemVer does not read.
const RE2& SemVerPattern() {
  static const RE2 re(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return re;
}

struct SemVer {
  std::string major, minor, patch;
  std::vector<std::string> pre;
};

// Example: "1.0.16-alpha.10" gives 1, 0 and 16 with pre ["alpha", "10"]; an empty pre-release
// leaves pre empty.
std::optional<SemVer> ParseSemVer(std::string_view v) {
  std::string ma, mi, pa, pre;
  if (!RE2::FullMatch(v, SemVerPattern(), &ma, &mi, &pa, &pre)) return std::nullopt;
  SemVer s{ma, mi, pa, {}};
  if (!pre.empty()) s.pre = base::Split(pre, ".");
  return s;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Numbers without leading zeros: the longer is larger, else by text.
int CompareNumeric(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Returns -1, 0 or 1. Example: 1.0.16-alpha.10 against 1.0.16-alpha.9: the core fields tie and
// alpha ties, then 10 against 9 compare as numbers, the longer wins, and the result is 1.
int Compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}}) {
    if (int c = CompareNumeric(*x, *y); c != 0) return c;
  }
  // A pre-release is lower than its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = AllDigits(x), yn = AllDigits(y);
    int c = 0;
    if (xn && yn) {
      c = CompareNumeric(x, y);
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one, so alpha.beta beats alpha.1.
      c = xn ? -1 : 1;
    } else {
      // Alphanumeric identifiers compare by byte value.
      c = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
    if (c != 0) return c;
  }
  // With an equal common prefix the longer list wins, so alpha.1 is newer than alpha.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::string_view StripV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

bool IsSemVer(std::string_view v) { return RE2::FullMatch(v, SemVerPattern()); }

bool IsNewerVersion(std::string_view release, std::string_view current) {
  auto r = ParseSemVer(StripV(release));
  auto c = ParseSemVer(StripV(current));
  // Unparseable text on either side means not newer, so 01.0.16 or vv1.0.16 never counts as an
  // upgrade.
  if (!r || !c) return false;
  return Compare(*r, *c) > 0;
}

}  // namespace orvane::upgrade

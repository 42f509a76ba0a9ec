/*
 * Cleans a "/"-separated path in one pass: it splits the path into elements, drops empty and "."
 * ones, lets ".." remove the last real element, then joins what remains, with a leading "/" for
 * rooted paths.
 */
#include "pkg/base/slashpath.h"

#include <vector>

namespace orvane::base {

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  std::size_t leading_dotdots = 0;  // ".." kept at the start of a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only elements after the run of kept leading ".." can be removed. For "../a/../x", the
      // second ".." removes "a", giving "../x".
      if (elems.size() > leading_dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++leading_dotdots;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace orvane::base

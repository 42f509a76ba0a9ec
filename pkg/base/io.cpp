#include "pkg/base/io.h"

namespace orvane::base {

Result<std::string> ReadAll(Reader& r, std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return Err(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Err(Errorf("stream longer than {} bytes", limit));
    out.append(buf, *n);
  }
}

}  // namespace orvane::base

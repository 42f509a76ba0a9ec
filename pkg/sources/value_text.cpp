#include "pkg/sources/value_text.h"

#include <charconv>
#include <cmath>

#include "pkg/base/timefmt.h"
#include "pkg/base/vformat.h"

namespace orvane::sources {

namespace sql = platform::sql;

namespace {

// Six decimals ("%f") as other tools expect, unless they do not read back as
// the same value (0.1234567890123, 1e-10): then the shortest text that does.
// A float32 is read back as a float32, so its shortest text is its own.
template <typename F>
void AppendCSVFloat(std::string& out, F v) {
  std::size_t start = out.size();
  base::AppendFixed(out, v);
  if (!std::isfinite(v)) return;
  F back{};
  const char* end = out.data() + out.size();
  auto [ptr, ec] = std::from_chars(out.data() + start, end, back);
  if (ec == std::errc() && ptr == end && back == v) return;
  out.resize(start);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The instant as RFC 3339 writes it. An offset that is not whole minutes
// (a zone's local mean time before standard time, -04:56:02) cannot be
// written there, and cut to minutes it would move the instant; nor can a
// year past 9999 (9999-12-31T23:30Z is in the year 10000 at +09:00): such a
// time is written in UTC.
base::CivilTime ExactCivil(const sql::Time& t) {
  base::CivilTime c = t.Civil();
  long year = c.tm.tm_year + 1900L;
  if (c.offset_seconds % 60 != 0 || year < 0 || year > 9999) c = t.InUTC().Civil();
  return c;
}

}  // namespace

void AppendTimeText(std::string& out, const sql::Time& t) {
  base::CivilTime c = ExactCivil(t);
  if (c.nanos == 0) {
    base::AppendRFC3339(out, c);
  } else {
    out.append(base::FormatRFC3339Nano(c));
  }
}

std::string_view CSVText(const sql::Value& v, std::string& scratch) {
  scratch.clear();
  switch (v.kind()) {
    case sql::Kind::kNull: return {};
    case sql::Kind::kText: return v.text();
    case sql::Kind::kBytes: return v.bytes();
    case sql::Kind::kInt: base::AppendInt(scratch, v.int_value()); break;
    case sql::Kind::kUint: base::AppendUint(scratch, v.uint_value()); break;
    case sql::Kind::kFloat32: AppendCSVFloat(scratch, v.float32_value()); break;
    case sql::Kind::kFloat64: AppendCSVFloat(scratch, v.float64_value()); break;
    case sql::Kind::kBool: base::AppendBool(scratch, v.bool_value()); break;
    case sql::Kind::kTime: AppendTimeText(scratch, v.time_value()); break;
  }
  return scratch;
}

}  // namespace orvane::sources

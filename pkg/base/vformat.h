// Value texts in the forms our CSV files share with other tools: integers in
// decimal, floats as "%f" (six decimals; "+Inf", "-Inf" and "NaN" for the
// values that have no digits), booleans as "true" and "false".
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/timefmt.h"

namespace orvane::base {

void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
// Fixed-point, correctly rounded (ties to even) to `precision` decimals.
void AppendFixed(std::string& out, double v, int precision = 6);
inline void AppendBool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

std::string FormatFixed(double v, int precision = 6);

// RFC 3339 to the second: "2006-01-02T15:04:05Z", or the offset as "+07:00"
// (seconds of an offset dropped). The same text as FormatRFC3339, written
// without temporaries for exports that format a time per row.
void AppendRFC3339(std::string& out, const CivilTime& c);

}  // namespace orvane::base

// The text a table export writes for a value of the SQL access layer: the
// CSV export's fields, and the Parquet export's text columns, which keep a
// value that fits no typed column exactly as CSV shows it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/platform/sql/value.h"

namespace orvane::sources {

// A value as CSV text: into `scratch`, or as a view of the value itself.
// Null is empty; floats "%f" unless that does not read back as the value;
// times as RFC 3339 (see AppendTimeText).
std::string_view CSVText(const platform::sql::Value& v, std::string& scratch);

// A time as RFC 3339 to the second, with the fraction when there is one, at
// its own offset; in UTC when the offset is not whole minutes or the year is
// outside 0000-9999 there, which RFC 3339 cannot write.
void AppendTimeText(std::string& out, const platform::sql::Time& t);

}  // namespace orvane::sources

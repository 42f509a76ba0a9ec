// The engine's values as text: exact numbers beyond 64 bits, UUIDs, and the
// text forms of dates and times (declared in duckdb.h). The helpers below
// serve the layer's result reader.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/platform/duckdb/capi.h"
#include "pkg/platform/duckdb/duckdb.h"

namespace orvane::platform::duckdb {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

std::string Uint128Text(uint128 u, bool negative = false);
std::string Int128Text(int128 v);
int128 HugeToInt128(duckdb_hugeint h);
// An unscaled decimal integer with `scale` digits after the point.
std::string ScaledText(int128 unscaled, int scale);
// The canonical 8-4-4-4-12 form of the engine's stored UUID.
std::string UuidText(duckdb_hugeint h);
// Division rounding towards minus infinity.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b);

}  // namespace orvane::platform::duckdb

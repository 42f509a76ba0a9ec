// Names written into SQL text as quoted identifiers in the dialect of the
// driver that runs the statement.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace orvane::platform::sql {

// `a``b` for "mysql", "a""b" for every other driver. A NUL character cannot
// be quoted and fails.
base::Result<std::string> QuoteIdentifier(std::string_view driver, std::string_view name);
// A name that contains "." is schema (or database) and table, split at the
// first ".": "public.users" -> "public"."users".
base::Result<std::string> QuoteTableName(std::string_view driver, std::string_view name);

}  // namespace orvane::platform::sql

// The values of the "postgres" driver: the server's texts as Values by
// column type, and Values as statement arguments in libpq's form.
#pragma once

#include <libpq-fe.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/sql/value.h"

namespace orvane::platform::sql::internal::postgres {

// A value of a column of the type, as the server sends it in text form.
// raw_text: the session's text is not UTF-8 (its client encoding is
// another, or SQL_ASCII's bytes as stored): a text value that is not valid
// UTF-8 is handed on as the bytes it is, so that no export replaces them.
void DecodeValue(Oid type, std::string_view s, bool raw_text, Value& out);

// Statement arguments in libpq's form: text, except bytes in binary.
struct Params {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;

  explicit Params(std::span<const Value> args);
};

}  // namespace orvane::platform::sql::internal::postgres

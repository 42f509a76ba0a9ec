/*
 * Makes random UUIDs as lower-case text and validates 36-character text with the libuuid parser.
 */
#include "pkg/base/uuid.h"

#include <uuid/uuid.h>

namespace orvane::base {

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

bool IsUUID(const std::string& s) {
  if (s.size() != 36) return false;
  uuid_t u;
  return uuid_parse(s.c_str(), u) == 0;
}

}  // namespace orvane::base

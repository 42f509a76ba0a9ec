// The connection text of the "postgres" driver, as far as the driver reads
// it itself: libpq reads the text (a "postgres://" address, each part
// percent-encoded, or "key=value" pairs) and the driver takes from it where
// it points the client, its password, its limit and its encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace orvane::platform::sql {

struct PostgresConfig {
  std::string dsn;  // the text as given, for libpq
  // The password, and what may be it as the text spells it (percent-encoded),
  // to be masked in every message.
  std::vector<std::string> secrets;
  std::optional<int> connect_timeout;  // seconds, as the text gives them
  bool encoding_given = false;         // the text names a client encoding
  // Where the text points the client: its own values, unset when empty (the
  // environment may then name them).
  std::string host, hostaddr, port;
  bool service = false;  // a service file names the hosts
};

// Errors never repeat the password.
base::Result<PostgresConfig> ParsePostgresDSN(std::string_view dsn);

namespace internal::postgres {

// libpq's message without the line ends and spaces it closes with.
std::string TrimMessage(const char* msg);
// text with every one of the secrets masked.
std::string Mask(std::string text, const std::vector<std::string>& secrets);

}  // namespace internal::postgres

}  // namespace orvane::platform::sql

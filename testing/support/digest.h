// Digests of test data in lower-case hexadecimal: SHA-256 as releases
// publish it, MD5 as S3 answers it in the ETag of a single PUT or a part.
#pragma once

#include <string>
#include <string_view>

namespace orvane::testing {

std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

}  // namespace orvane::testing

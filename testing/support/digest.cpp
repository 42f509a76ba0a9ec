/*
 * Hashes the data in one call with OpenSSL's EVP_Digest and writes each digest byte as two
 * lower-case hex digits, so SHA-256 gives 64 characters and MD5 gives 32.
 */
#include "testing/support/digest.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace orvane::testing {

namespace {

std::string HexDigest(std::string_view data, const EVP_MD* kind) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, kind, nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) { return HexDigest(data, EVP_sha256()); }
std::string Md5Hex(std::string_view data) { return HexDigest(data, EVP_md5()); }

}  // namespace orvane::testing

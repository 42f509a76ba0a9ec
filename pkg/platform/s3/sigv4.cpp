#include "pkg/platform/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "pkg/base/base64.h"
#include "pkg/base/text.h"
#include "pkg/platform/http/url.h"

namespace orvane::platform::s3 {

namespace {

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

// Header values are trimmed and inner runs of spaces folded to one.
std::string CanonicalValue(std::string_view v) {
  v = base::TrimSpace(v);
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::string BodyDigests::Md5Base64() const { return base::Base64Encode(md5); }
std::string BodyDigests::Md5Hex() const {
  return Hex(reinterpret_cast<const unsigned char*>(md5.data()), static_cast<unsigned>(md5.size()));
}

BodyDigests DigestsOf(std::string_view data) {
  BodyDigestStream s;
  s.Update(data.data(), data.size());
  return s.Finish();
}

BodyDigestStream::BodyDigestStream() : sha256_(EVP_MD_CTX_new()), md5_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(sha256_), EVP_sha256(), nullptr);
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md5_), EVP_md5(), nullptr);
}
BodyDigestStream::~BodyDigestStream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha256_));
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md5_));
}
void BodyDigestStream::Update(const char* data, std::size_t n) {
  if (n == 0) return;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha256_), data, n);
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md5_), data, n);
}
BodyDigests BodyDigestStream::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  BodyDigests d;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(sha256_), md, &len);
  d.sha256_hex = Hex(md, len);
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md5_), md, &len);
  d.md5.assign(reinterpret_cast<char*>(md), len);
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(sha256_), EVP_sha256(), nullptr);
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md5_), EVP_md5(), nullptr);
  return d;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string SigV4Escape(std::string_view s) { return http::PercentEncode(s); }

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(SigV4Escape(k), SigV4Escape(v));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

SigningSteps Sign(SigningInput& in, const Credentials& creds, const SigningScope& scope,
                  std::chrono::system_clock::time_point now) {
  const std::string amz_date = AmzDate(now);
  const std::string day = amz_date.substr(0, 8);
  // Drop any earlier signature (a retried request is signed afresh).
  std::erase_if(in.headers, [](const auto& h) {
    return base::EqualFold(h.first, "Authorization") || base::EqualFold(h.first, "X-Amz-Date") ||
           base::EqualFold(h.first, "X-Amz-Security-Token");
  });
  in.headers.emplace_back("X-Amz-Date", amz_date);
  if (!creds.SessionToken.empty()) in.headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);

  // Lower-case names, sorted; repeated names join their values with ",".
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [k, v] : in.headers) {
    std::string name = base::ToLower(base::TrimSpace(k));
    std::string value = CanonicalValue(v);
    auto it = std::find_if(canon.begin(), canon.end(), [&](const auto& c) { return c.first == name; });
    if (it != canon.end()) {
      it->second += "," + value;
    } else {
      canon.emplace_back(std::move(name), std::move(value));
    }
  }
  std::sort(canon.begin(), canon.end());

  SigningSteps st;
  std::string header_block;
  for (const auto& [k, v] : canon) {
    header_block += k + ":" + v + "\n";
    if (!st.signed_headers.empty()) st.signed_headers += ';';
    st.signed_headers += k;
  }
  st.canonical_request = in.method + "\n" + in.canonical_uri + "\n" + CanonicalQuery(in.query) + "\n" + header_block +
                         "\n" + st.signed_headers + "\n" + in.payload_hash;
  const std::string credential_scope = day + "/" + scope.region + "/" + scope.service + "/aws4_request";
  st.string_to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + credential_scope + "\n" + Sha256Hex(st.canonical_request);

  std::string key = HmacSha256("AWS4" + creds.SecretAccessKey, day);
  key = HmacSha256(key, scope.region);
  key = HmacSha256(key, scope.service);
  key = HmacSha256(key, "aws4_request");
  std::string raw = HmacSha256(key, st.string_to_sign);
  st.signature = Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  st.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyID + "/" + credential_scope +
                     ", SignedHeaders=" + st.signed_headers + ", Signature=" + st.signature;
  in.headers.emplace_back("Authorization", st.authorization);
  return st;
}

}  // namespace orvane::platform::s3

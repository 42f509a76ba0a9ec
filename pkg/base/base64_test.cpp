/*
 * Checks both encoders and decoders against the RFC 4648 test vectors and a round trip of all 256
 * byte values, and checks the exact error offset for each malformed input the strict decoders
 * refuse.
 */
#include "pkg/base/base64.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(Base64Test, EncodesTheRfcVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // Each vector is checked both ways: encoding the plain text, then decoding the expected text
  // back.
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(Base64Encode(plain), enc);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, plain);
  }
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // The round trip includes every byte above 0x7f, which the encoder must not sign-extend.
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  // These two bytes encode to "+" and "/", the characters where the two alphabets differ; the URL
  // test expects "-_8" for the same bytes.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64Test, RefusesAnythingButTheStrictForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},        // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},       // padding short
      {"Zm9v\n", "illegal base64 data at input byte 4"},    // line end
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v-_==", "illegal base64 data at input byte 4"},  // URL alphabet
      {"Zh==", "illegal base64 data at input byte 1"},      // stray bits
      {"Zm9=", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 5"},
  };
  // Each offset is that of the first byte at fault: for example, the space in "Zm 9v" is at 2, and
  // "-" in "Zm9v-_==" is at 4.
  for (auto [text, msg] : cases) {
    auto dec = Base64Decode(text);
    ASSERT_FALSE(dec) << text;
    EXPECT_EQ(dec.error().message(), msg) << text;
  }
}

TEST(Base64Test, URLSafeFormsWithAndWithoutPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
  };
  for (auto [plain, enc] : cases) {
    // Same vectors without padding; padding is added only when asked for, as the two checks after
    // the loop show.
    EXPECT_EQ(Base64URLEncode(plain, false), enc);
    auto dec = Base64RawURLDecode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, plain);
  }
  EXPECT_EQ(Base64URLEncode("f", true), "Zg==");
  EXPECT_EQ(Base64URLEncode("\xfb\xff", true), "-_8=");
  const std::pair<const char*, const char*> bad[] = {
      {"Zh", "illegal base64 data at input byte 1"},     // stray bits
      {"Zm9vY", "illegal base64 data at input byte 4"},  // a lone character
      {"+/8", "illegal base64 data at input byte 0"},    // the standard alphabet
      {"Zg==", "illegal base64 data at input byte 2"},   // padding
  };
  // "+/8" fails at 0 because "+" is not in the URL alphabet, and "Zg==" fails at its first "=".
  for (auto [text, msg] : bad) {
    auto dec = Base64RawURLDecode(text);
    ASSERT_FALSE(dec) << text;
    EXPECT_EQ(dec.error().message(), msg) << text;
  }
}

}  // namespace
}  // namespace orvane::base

/*
 * Checks the URL helpers against fixed inputs by exact string comparison: how ParseUrl splits a
 * URL and which texts it rejects, the encoders, the strict and lenient decoders, loopback
 * detection and userinfo redaction. Any change in escape case, separators or accepted forms shows
 * up here.
 */
#include "pkg/platform/http/url.h"

#include <gtest/gtest.h>

namespace orvane::platform::http {
namespace {

TEST(UrlTest, Parse) {
  // One text holds an upper-case scheme, escaped userinfo, a bracketed IPv6 host and a fragment;
  // the scheme comes back lower-cased, while userinfo and path keep their escapes.
  auto u = ParseUrl("HTTPS://user:p%40ss@[::1]:8443/a/b%20c?x=1&y=2#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:p%40ss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  // The host is stored without brackets, so HostPort has to put them back; String also leaves out
  // userinfo and fragment.
  EXPECT_EQ(u->HostPort(), "[::1]:8443");
  EXPECT_EQ(u->String(), "https://[::1]:8443/a/b%20c?x=1&y=2");

  auto plain = ParseUrl("http://127.0.0.1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->EffectivePort(), 80);
  // With no path given, the path stays empty rather than becoming "/".
  EXPECT_EQ(plain->path, "");

  // A text with no scheme, nothing after the scheme, a port above 65535 and a port with a
  // non-digit must each fail.
  for (const char* bad : {"no-scheme", "http://", "http://host:99999/", "http://host:8x/"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

TEST(UrlTest, Escaping) {
  // The two-byte UTF-8 character is encoded one byte at a time, and "/" is encoded here, unlike in
  // PathEncode.
  EXPECT_EQ(PercentEncode("a b/c~_.-é"), "a%20b%2Fc~_.-%C3%A9");
  EXPECT_EQ(PathEncode("dir/a b"), "dir/a%20b");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
  // With plus_is_space, both "+" and "%20" decode to a space.
  EXPECT_EQ(*PercentDecode("a%20b+c", true), "a b c");
  // The strict decoder fails on a truncated escape here and on non-hex digits on the next line.
  EXPECT_FALSE(PercentDecode("bad%2"));
  EXPECT_FALSE(PercentDecode("bad%zz"));
  EXPECT_EQ(EncodeQuery({{"response_type", "code"}, {"redirect_uri", "http://localhost:8765/callback"}}),
            "response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback");
  // The trailing "empty=" still yields a pair, making three; the escaped plus decodes to a literal
  // "+", not a space.
  auto q = ParseQuery("code=abc&state=x%2By&empty=");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 3u);
  EXPECT_EQ((*q)[1].second, "x+y");
}

// Connection texts keep what is no escape as written, where a URL fails.
TEST(UrlTest, LenientDecodingKeepsWhatIsNoEscape) {
  struct Case {
    const char* in;
    bool plus_is_space;
    const char* out;
  } cases[] = {
      {"Europe%2FBerlin", false, "Europe/Berlin"}, {"a+b%2b", true, "a b+"},  {"a+b", false, "a+b"},
      {"100%", false, "100%"},                     {"%4", false, "%4"},       {"%zz%41", false, "%zzA"},
      {"%%41", false, "%A"},                       {"%e2%82%ac", false, "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    // In "%%41", the first "%" is followed by "%", so it stays as written, and the "%41" after it
    // decodes to "A".
    EXPECT_EQ(PercentDecodeLenient(c.in, c.plus_is_space), c.out) << c.in;
    // Where the text holds only good escapes, both readings agree.
    auto strict = PercentDecode(c.in, c.plus_is_space);
    if (strict) {
      EXPECT_EQ(*strict, c.out) << c.in;
    }
  }
}

TEST(UrlTest, LoopbackAndRedaction) {
  // Any 127.x.y.z address counts as loopback, the name is matched without regard to case, and the
  // bracketed IPv6 form is accepted too.
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.9.9", "::1", "[::1]"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"10.0.0.1", "example.com", "128.0.0.1", "::2", "localhost.example.com"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
  EXPECT_EQ(RedactUrl("postgres://u:secret@h:5432/db?x=1"), "postgres://h:5432/db?x=1");
  // An "@" inside the path is not userinfo, so the text comes back unchanged.
  EXPECT_EQ(RedactUrl("http://h/p@q"), "http://h/p@q");
}

}  // namespace
}  // namespace orvane::platform::http

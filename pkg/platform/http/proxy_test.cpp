/*
 * Table tests for reading proxy variables and choosing a proxy per URL. The first test feeds
 * ProxyFromEnvironment a map in place of the process environment. The second builds each URL with
 * ParseUrl and checks the no_proxy matching through ProxyFor.
 */
#include "pkg/platform/http/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::platform::http {
namespace {

// The variables as the AWS command line reads them: either case, the
// lower-case one first, ALL_PROXY where a scheme has none of its own.
TEST(ProxyFromEnvironment, ReadsTheVariablesInEitherCase) {
  using Vars = std::map<std::string, std::string>;
  // One case is a variable map and the three settings expected from it, with its name printed when
  // a check fails.
  struct Case {
    const char* name;
    Vars vars;
    ProxySettings want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"upper case", {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}, {"NO_PROXY", "a.b"}}, {"h:1", "s:2", "a.b"}},
      {"lower case", {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"no_proxy", "a.b"}}, {"h:1", "s:2", "a.b"}},
      {"the lower-case one first",
       {{"HTTP_PROXY", "H"}, {"http_proxy", "h"}, {"HTTPS_PROXY", "S"}, {"https_proxy", "s"}, {"NO_PROXY", "N"},
        {"no_proxy", "n"}},
       {"h", "s", "n"}},
      {"an empty lower-case one is unset", {{"http_proxy", ""}, {"HTTP_PROXY", "H"}}, {"H", "", ""}},
      {"ALL_PROXY for both", {{"ALL_PROXY", "a:3"}}, {"a:3", "a:3", ""}},
      {"all_proxy only where a scheme has none", {{"all_proxy", "a:3"}, {"HTTPS_PROXY", "s:2"}}, {"a:3", "s:2", ""}},
  };
  for (const auto& c : cases) {
    // Names missing from the map give nullopt; a name mapped to "" gives an empty string, which
    // ProxyFromEnvironment also treats as unset.
    auto got = ProxyFromEnvironment([&](const std::string& n) -> std::optional<std::string> {
      auto it = c.vars.find(n);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.http, c.want.http) << c.name;
    EXPECT_EQ(got.https, c.want.https) << c.name;
    EXPECT_EQ(got.no_proxy, c.want.no_proxy) << c.name;
  }
}

TEST(ProxyFor, PicksTheSchemesProxyUnlessNoProxyNamesTheHost) {
  // Each case gives a no_proxy list, a request URL and the expected proxy, where "" means direct.
  struct Case {
    std::string no_proxy, url, want;
  };
  const std::string h = "http://127.0.0.1:3128", s = "http://127.0.0.1:3129";
  const Case cases[] = {
      {"", "http://s3.example.com/b", h},
      {"", "https://s3.example.com/b", s},
      {"*", "https://s3.example.com/b", ""},
      {"s3.example.com", "https://s3.example.com/b", ""},
      {"S3.Example.COM", "https://s3.example.com/b", ""},
      {"example.com", "https://s3.example.com/b", ""},
      {".example.com", "https://s3.example.com/b", ""},
      {"other.org, example.com", "https://s3.example.com/b", ""},
      {"ample.com", "https://s3.example.com/b", s},  // a suffix that is no domain
      {"127.0.0.1", "http://127.0.0.1:9000/b", ""},
      {"127.0.0.1:9000", "http://127.0.0.1:9000/b", ""},
      {"127.0.0.1:9001", "http://127.0.0.1:9000/b", h},
      {"localhost", "http://127.0.0.1:9000/b", h},
  };
  const ProxySettings settings{"127.0.0.1:3128", "http://127.0.0.1:3129", ""};
  for (const auto& c : cases) {
    // A fresh copy for each case, so only no_proxy differs between cases.
    ProxySettings with = settings;
    with.no_proxy = c.no_proxy;
    auto url = ParseUrl(c.url);
    // ASSERT ends the test at once rather than dereferencing an empty result below.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(ProxyFor(with, *url), c.want) << c.no_proxy << " " << c.url;
  }
  // No proxy for the scheme: direct.
  auto url = ParseUrl("https://s3.example.com/b");
  // The http proxy is set but ignored, since an https URL looks only at the https field; the
  // ALL_PROXY fallback belongs to ProxyFromEnvironment, not here.
  EXPECT_EQ(ProxyFor(ProxySettings{"127.0.0.1:3128", "", ""}, *url), "");
}

}  // namespace
}  // namespace orvane::platform::http

// Which proxy a request goes through, read from the environment as the AWS
// command line reads it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/platform/http/url.h"

namespace orvane::platform::http {

struct ProxySettings {
  std::string http;      // for http:// addresses; empty: none
  std::string https;     // for https:// addresses
  std::string no_proxy;  // hosts reached directly: "*", or names and domains separated by commas
};

// A variable of the environment, or nothing when unset or empty.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// http_proxy or HTTP_PROXY, https_proxy or HTTPS_PROXY, the lower-case one
// first; all_proxy or ALL_PROXY for a scheme without a proxy of its own;
// no_proxy or NO_PROXY.
ProxySettings ProxyFromEnvironment(const Environment& env);

// The proxy for a request to `url` ("http://" in front when it names no
// scheme), or "" to go direct: no proxy for its scheme, or a host that
// no_proxy names, itself or a domain above it ("example.com" and
// ".example.com" both take "s3.example.com"), with or without its port.
std::string ProxyFor(const ProxySettings& settings, const Url& url);

}  // namespace orvane::platform::http

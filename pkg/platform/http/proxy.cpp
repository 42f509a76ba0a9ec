/*
 * Picks the proxy for one request. ProxyFromEnvironment fills ProxySettings from environment
 * variables once, and ProxyFor then takes the scheme's proxy for each URL. It gives "" when no
 * proxy is set or Bypassed finds the host in no_proxy.
 */
#include "pkg/platform/http/proxy.h"

#include "pkg/base/text.h"

namespace orvane::platform::http {

namespace {

bool Bypassed(std::string_view no_proxy, const Url& url) {
  const std::string_view list = base::TrimSpace(no_proxy);
  if (list == "*") return true;
  const std::string host = base::ToLower(url.host);
  const std::string host_port = url.port.empty() ? host : host + ":" + url.port;
  for (const std::string& entry : base::Split(list, ",")) {
    std::string name = base::ToLower(base::TrimSpace(entry));
    // Leading dots are stripped, so ".example.com" works like "example.com"; an entry of dots only
    // becomes empty and is skipped.
    name.erase(0, name.find_first_not_of('.'));
    if (name.empty()) continue;
    for (const std::string& h : {host, host_port}) {
      if (h == name || h.ends_with("." + name)) return true;
    }
  }
  return false;
}

}  // namespace

ProxySettings ProxyFromEnvironment(const Environment& env) {
  auto either = [&](const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
      // An empty value counts as unset, so the upper-case name is tried next.
      if (auto v = env(name); v && !v->empty()) return *v;
    }
    return std::string();
  };
  const std::string all = either("all_proxy", "ALL_PROXY");
  ProxySettings s;
  s.http = either("http_proxy", "HTTP_PROXY");
  if (s.http.empty()) s.http = all;
  s.https = either("https_proxy", "HTTPS_PROXY");
  if (s.https.empty()) s.https = all;
  s.no_proxy = either("no_proxy", "NO_PROXY");
  return s;
}

std::string ProxyFor(const ProxySettings& settings, const Url& url) {
  const std::string proxy(base::TrimSpace(url.scheme == "https" ? settings.https : settings.http));
  if (proxy.empty() || Bypassed(settings.no_proxy, url)) return "";
  return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

}  // namespace orvane::platform::http

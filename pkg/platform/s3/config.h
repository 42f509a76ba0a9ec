// Where the S3 client's settings come from: the standard credential chain,
// the region and an endpoint override, read from the environment and the
// shared credentials and config files as the AWS tools read them.
//
// Credentials, in order: an explicitly named profile; AWS_ACCESS_KEY_ID /
// AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN; the profile AWS_PROFILE (else
// "default"). A profile gives static keys or a credential_process command.
// Not supported: instance and container metadata, SSO, web identity and
// assume-role profiles (a profile that asks for one fails with a clear error).
// Proxies: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, in either case.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/http/proxy.h"
#include "pkg/platform/s3/sigv4.h"

namespace orvane::platform::s3 {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment (an empty value counts as unset).
std::optional<std::string> ProcessEnv(const std::string& name);

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Current credentials; temporary ones are renewed before they run out.
  virtual base::Result<Credentials> Retrieve(const base::Context& ctx) = 0;
  // Where the credentials come from, for messages ("environment", ...).
  virtual std::string Source() const = 0;
};

std::shared_ptr<CredentialsProvider> StaticCredentials(Credentials creds);
// Runs `command` through /bin/sh and reads the JSON document it prints
// (Version 1, AccessKeyId, SecretAccessKey, SessionToken, Expiration);
// renews five minutes before Expiration.
std::shared_ptr<CredentialsProvider> ProcessCredentials(std::string command, std::string source,
                                                        std::chrono::seconds timeout = std::chrono::seconds(60));

struct LoadOptions {
  std::string region;   // wins over every other source when set
  std::string profile;  // a named profile of the shared files
  EnvLookup env;        // the process environment when empty
};

struct Config {
  std::string region;
  // An S3-compatible endpoint ("http://127.0.0.1:9000"); empty for AWS.
  std::string endpoint_url;
  // CA bundle for TLS (AWS_CA_BUNDLE); empty for the default.
  std::string ca_file;
  // The proxy variables, read as the AWS command line reads them.
  http::ProxySettings proxy;
  std::shared_ptr<CredentialsProvider> credentials;
  // The profile whose region and endpoint were consulted.
  std::string profile;
};

// Region when nothing names one, as the AWS command line tools use for S3.
inline constexpr const char* kDefaultRegion = "us-east-1";

base::Result<Config> LoadDefaultConfig(const LoadOptions& opts = {});

// The sections of one shared file: "profile dev" / "default" (config file) or
// "dev" (credentials file), each with lower-case keys. A nested setting
// ("s3 =" followed by indented lines) is stored as "s3.endpoint_url".
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile ParseIni(std::string_view text);

}  // namespace orvane::platform::s3

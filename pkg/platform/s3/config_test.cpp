/*
 * Tests LoadDefaultConfig, ProcessCredentials and ParseIni against shared credentials and config
 * files written into a temporary directory. The environment is never the real one: each case hands
 * LoadDefaultConfig an EnvLookup built from a map, with AWS_SHARED_CREDENTIALS_FILE and
 * AWS_CONFIG_FILE pointing at those files. Table-driven cases trace the credential chain, the
 * errors for unusable settings, and the order in which region and endpoint are chosen.
 * Process-credential tests use small shell scripts that count their own runs, to check caching,
 * renewal and error messages.
 */
#include "pkg/platform/s3/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "testing/support/service_env.h"

namespace orvane::platform::s3 {
namespace {

using base::Context;

// Members start in declaration order, so dir exists before the two paths are built from it. An
// empty text leaves that file absent rather than empty.
struct Files {
  orvane::testing::TempDir dir;
  std::string credentials = (dir / "credentials").string();
  std::string config = (dir / "config").string();
  Files(const std::string& creds_text, const std::string& config_text) {
    if (!creds_text.empty()) orvane::testing::WriteFile(credentials, creds_text);
    if (!config_text.empty()) orvane::testing::WriteFile(config, config_text);
  }
};

LoadOptions With(const Files& f, std::map<std::string, std::string> env, std::string profile = "",
                 std::string region = "") {
  // emplace keeps a value the case already set. HOME points at the temporary directory so that no
  // default path can reach files outside it.
  env.emplace("AWS_SHARED_CREDENTIALS_FILE", f.credentials);
  env.emplace("AWS_CONFIG_FILE", f.config);
  env.emplace("HOME", f.dir.str());
  LoadOptions o;
  o.profile = std::move(profile);
  o.region = std::move(region);
  // The lambda holds its own copy of the map, so the lookup stays valid after With returns.
  o.env = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return o;
}

const char* kCredentials = R"(# shared credentials
[default]
aws_access_key_id = DEFAULTKEY
aws_secret_access_key = defaultsecret

[work]
aws_access_key_id=WORKKEY
aws_secret_access_key=worksecret
aws_session_token = worktoken

[split]
aws_access_key_id = SPLITFROMCREDS
aws_secret_access_key = splitsecret
)";

// Exercises the parser on purpose: CRLF endings in [default], two spaces in "[profile  dev]", a
// ';' comment, a nested s3 block, a services section, a profile whose keys are split across both
// files, one with role_arn and one with only half its keys.
const char* kConfig = "[default]\r\nregion = eu-north-1\r\n"
                      "[profile work]\nregion = ap-south-1\nendpoint_url = http://127.0.0.1:9001\n"
                      "[profile  dev]\n; keys in the config file\naws_access_key_id = DEVKEY\n"
                      "aws_secret_access_key = devsecret\nregion = us-west-2\nservices = local\n"
                      "s3 =\n  addressing_style = path\n  endpoint_url = http://127.0.0.1:9999\n"
                      "[services local]\ns3 =\n  endpoint_url = http://127.0.0.1:9002\n"
                      "[profile split]\naws_access_key_id = SPLITFROMCONFIG\nregion = sa-east-1\n"
                      "[profile regiononly]\nregion = eu-south-2\n"
                      "[profile assume]\nrole_arn = arn:aws:iam::123:role/x\nsource_profile = default\n"
                      "[profile halfkeys]\naws_access_key_id = ONLYID\n";

TEST(LoadDefaultConfig, FollowsTheCredentialChain) {
  Files f(kCredentials, kConfig);
  const std::map<std::string, std::string> env_keys = {{"AWS_ACCESS_KEY_ID", "ENVKEY"},
                                                       {"AWS_SECRET_ACCESS_KEY", "envsecret"},
                                                       {"AWS_SESSION_TOKEN", "envtoken"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string profile;
    std::string key, token, source, region, endpoint;
  };
  // Credentials and region/endpoint are resolved separately. In "environment beats AWS_PROFILE"
  // the keys come from the environment, yet region us-west-2 and endpoint 9002 still come from
  // profile dev. That endpoint is 9002 from [services local], not the profile's own nested 9999. A
  // named profile without keys (regiononly) falls through to the environment but keeps its region
  // eu-south-2.
  const std::vector<Case> cases = {
      {"explicit profile beats the environment", env_keys, "work", "WORKKEY", "worktoken", "profile work", "ap-south-1",
       "http://127.0.0.1:9001"},
      {"environment keys", env_keys, "", "ENVKEY", "envtoken", "environment", "eu-north-1", ""},
      {"environment beats AWS_PROFILE", [&] { auto e = env_keys; e["AWS_PROFILE"] = "dev"; return e; }(), "",
       "ENVKEY", "envtoken", "environment", "us-west-2", "http://127.0.0.1:9002"},
      {"AWS_PROFILE in the config file", {{"AWS_PROFILE", "dev"}}, "", "DEVKEY", "", "profile dev", "us-west-2",
       "http://127.0.0.1:9002"},
      {"default profile", {}, "", "DEFAULTKEY", "", "profile default", "eu-north-1", ""},
      {"credentials file over config file", {}, "split", "SPLITFROMCREDS", "", "profile split", "sa-east-1", ""},
      {"explicit default", env_keys, "default", "DEFAULTKEY", "", "profile default", "eu-north-1", ""},
      {"profile without keys falls through", env_keys, "regiononly", "ENVKEY", "envtoken", "environment", "eu-south-2",
       ""},
      {"old variable names", {{"AWS_ACCESS_KEY", "OLDKEY"}, {"AWS_SECRET_KEY", "oldsecret"}}, "", "OLDKEY", "",
       "environment", "eu-north-1", ""},
  };
  for (const auto& c : cases) {
    auto cfg = LoadDefaultConfig(With(f, c.env, c.profile));
    // gtest evaluates the streamed message only when the assertion fails, so error() is called
    // only on a failed result.
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message();
    auto creds = cfg->credentials->Retrieve(Context::Background());
    ASSERT_TRUE(creds.has_value()) << c.name;
    EXPECT_EQ(creds->AccessKeyID, c.key) << c.name;
    EXPECT_EQ(creds->SessionToken, c.token) << c.name;
    EXPECT_EQ(cfg->credentials->Source(), c.source) << c.name;
    EXPECT_EQ(cfg->region, c.region) << c.name;
    EXPECT_EQ(cfg->endpoint_url, c.endpoint) << c.name;
  }
}

TEST(LoadDefaultConfig, RefusesWhatItCannotUse) {
  Files f(kCredentials, kConfig);
  // Neither file is written, so both paths name files that do not exist.
  Files empty("", "");
  struct Case {
    const char* name;
    const Files* files;
    std::map<std::string, std::string> env;
    std::string profile;
    std::string want;
  };
  // A missing explicit profile fails even though complete environment keys are present; naming a
  // profile does not fall back to the environment.
  const std::vector<Case> cases = {
      {"missing explicit profile", &f, {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}}, "nosuch",
       "profile nosuch not found in " + f.credentials + " or " + f.config},
      {"missing AWS_PROFILE", &f, {{"AWS_PROFILE", "nosuch"}}, "",
       "profile nosuch (AWS_PROFILE) not found in " + f.credentials + " or " + f.config},
      {"half the environment keys", &f, {{"AWS_ACCESS_KEY_ID", "K"}}, "",
       "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together"},
      {"assume-role profile", &f, {}, "assume",
       "profile assume uses role_arn, which this program does not support: give it keys or a credential_process"},
      {"half the profile keys", &f, {}, "halfkeys",
       "profile halfkeys has only one of aws_access_key_id and aws_secret_access_key"},
      {"nothing anywhere", &empty, {}, "",
       "no credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give profile default keys or a "
       "credential_process in " +
           empty.credentials + " or " + empty.config},
  };
  for (const auto& c : cases) {
    auto cfg = LoadDefaultConfig(With(*c.files, c.env, c.profile));
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg.error().message(), c.want) << c.name;
  }
}

TEST(LoadDefaultConfig, TakesRegionAndEndpointInOrder) {
  Files f(kCredentials, kConfig);
  struct Case {
    std::map<std::string, std::string> env;
    std::string region_arg, want_region, want_endpoint;
  };
  // Region: the argument, then AWS_REGION, then AWS_DEFAULT_REGION, then the profile. Endpoint:
  // AWS_ENDPOINT_URL_S3, then AWS_ENDPOINT_URL, then the profile. The last case shows
  // AWS_ENDPOINT_URL beating dev's services endpoint.
  const std::vector<Case> cases = {
      {{{"AWS_REGION", "r-env"}, {"AWS_DEFAULT_REGION", "r-default"}}, "r-arg", "r-arg", ""},
      {{{"AWS_REGION", "r-env"}, {"AWS_DEFAULT_REGION", "r-default"}}, "", "r-env", ""},
      {{{"AWS_DEFAULT_REGION", "r-default"}}, "", "r-default", ""},
      {{{"AWS_PROFILE", "work"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}}, "", "ap-south-1", "http://127.0.0.1:1"},
      {{{"AWS_PROFILE", "work"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:2"}},
       "", "ap-south-1", "http://127.0.0.1:2"},
      {{{"AWS_PROFILE", "dev"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}}, "", "us-west-2", "http://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadDefaultConfig(With(f, c.env, "", c.region_arg));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->region, c.want_region);
    EXPECT_EQ(cfg->endpoint_url, c.want_endpoint);
  }
  // With no region anywhere, S3's home region.
  Files bare("[default]\naws_access_key_id=A\naws_secret_access_key=B\n", "");
  // Only a credentials file exists and no region is set anywhere, so the region falls to
  // kDefaultRegion. AWS_CA_BUNDLE goes straight into ca_file.
  auto cfg = LoadDefaultConfig(With(bare, {{"AWS_CA_BUNDLE", "/etc/ca.pem"}}));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->region, "us-east-1");
  EXPECT_EQ(cfg->ca_file, "/etc/ca.pem");
}

TEST(ProcessCredentials, RunsTheCommandAndRenewsBeforeExpiry) {
  orvane::testing::TempDir dir;
  std::string counter = (dir / "runs").string();
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = (dir / name).string();
    // Each run appends one line to the shared counter file, so runs() counts how many times any
    // script ran.
    orvane::testing::WriteFile(path, "#!/bin/sh\necho run >> " + counter + "\n" + body);
    ::chmod(path.c_str(), 0700);
    return path;
  };
  auto runs = [&] {
    std::string text = orvane::testing::ReadFile(counter);
    return std::count(text.begin(), text.end(), '\n');
  };
  // An Expiration far in the future means the first result stays cached.
  std::string later = script("later.sh", R"(echo '{"Version": 1, "AccessKeyId": "PROCKEY", "SecretAccessKey": "procsecret", "SessionToken": "proctoken", "Expiration": "2999-01-01T00:00:00Z"}')");
  // The command line carries arguments, one of them quoted; since it runs through /bin/sh, the
  // quoting is the shell's to handle.
  Files f("", "[profile proc]\ncredential_process = " + later + " --flag 'quoted arg'\n");
  auto cfg = LoadDefaultConfig(With(f, {}, "proc"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  for (int i = 0; i < 3; ++i) {
    auto c = cfg->credentials->Retrieve(Context::Background());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->AccessKeyID, "PROCKEY");
    EXPECT_EQ(c->SessionToken, "proctoken");
  }
  // Three Retrieve calls, one run of the script.
  EXPECT_EQ(runs(), 1) << "cached credentials were fetched again";

  // Already expired, and written with a +01:00 offset, so every Retrieve runs the script again.
  std::string soon = script("soon.sh", R"(echo '{"Version": 1, "AccessKeyId": "K", "SecretAccessKey": "S", "Expiration": "2000-01-01T00:00:00+01:00"}')");
  auto p = ProcessCredentials(soon, "profile soon");
  ASSERT_TRUE(p->Retrieve(Context::Background()).has_value());
  ASSERT_TRUE(p->Retrieve(Context::Background()).has_value());
  // 3 is the one run of later.sh plus two runs of soon.sh.
  EXPECT_EQ(runs(), 3) << "expired credentials were not renewed";
}

TEST(ProcessCredentials, FailsWithoutQuotingTheOutput) {
  orvane::testing::TempDir dir;
  struct Case {
    std::string body;
    std::string want;
  };
  // Every body that prints anything includes TOPSECRET. The first prints valid JSON but exits 3,
  // so a failing exit status wins over good output. The last sleeps past the 1 s timeout given
  // below.
  const std::vector<Case> cases = {
      {"echo '{\"Version\": 1, \"AccessKeyId\": \"K\", \"SecretAccessKey\": \"TOPSECRET\"}'; exit 3",
       "credential_process of profile p failed: exit status 3"},
      {"echo 'TOPSECRET is not json'", "credential_process of profile p failed: its output is not a JSON object"},
      {"echo '{\"Version\": 2, \"AccessKeyId\": \"K\", \"SecretAccessKey\": \"TOPSECRET\"}'",
       "credential_process of profile p failed: its output must have \"Version\": 1"},
      {"echo '{\"Version\": 1, \"SecretAccessKey\": \"TOPSECRET\"}'",
       "credential_process of profile p failed: its output lacks AccessKeyId or SecretAccessKey"},
      // Month 13 is no month, not next January.
      {"echo '{\"Version\": 1, \"AccessKeyId\": \"K\", \"SecretAccessKey\": \"TOPSECRET\", \"Expiration\": "
       "\"2024-13-01T00:00:00Z\"}'",
       "credential_process of profile p failed: its Expiration 2024-13-01T00:00:00Z is not an RFC 3339 time"},
      {"sleep 30", "credential_process of profile p failed: timed out after 1s"},
  };
  for (const auto& c : cases) {
    std::string path = (dir / "p.sh").string();
    orvane::testing::WriteFile(path, "#!/bin/sh\n" + c.body + "\n");
    ::chmod(path.c_str(), 0700);
    // A fresh provider for each case, so nothing cached from a previous script can answer.
    auto got = ProcessCredentials(path, "profile p", std::chrono::seconds(1))->Retrieve(Context::Background());
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().message(), c.want);
    // Error messages describe what was wrong with the output without repeating any of it.
    EXPECT_EQ(got.error().message().find("TOPSECRET"), std::string::npos);
  }
}

TEST(ParseIni, ReadsSectionsNestedSettingsAndComments) {
  // Covers a key before any section, padded section brackets with a double space, a value
  // containing '=', both comment markers, nested lines indented by spaces and by a tab, an
  // indented line after a plain key, and a CRLF section holding only "k=".
  auto ini = ParseIni("top = ignored\n[ profile  a ]\nKey = v = w\n# c\n; c\ns3 =\n  max = 3\n\tother=4\nnext = n\n"
                      "  not_nested = x\n[b]\r\nk=\r\n");
  // Checked before the operator[] lookups below, which insert missing sections.
  EXPECT_EQ(ini.size(), 2u);
  // The key is lower-cased, and only the first '=' splits: "Key = v = w" gives "v = w".
  EXPECT_EQ(ini["profile a"]["key"], "v = w");
  EXPECT_EQ(ini["profile a"]["s3.max"], "3");
  EXPECT_EQ(ini["profile a"]["s3.other"], "4");
  EXPECT_EQ(ini["profile a"]["next"], "n");
  // The indent alone does not make it a setting of its own: nesting follows only a key with an
  // empty value.
  EXPECT_EQ(ini["profile a"].count("not_nested"), 0u);
  // "k=" opens a nested block that has no indented lines, so section b ends up with no keys.
  EXPECT_TRUE(ini["b"].empty());
}

}  // namespace
}  // namespace orvane::platform::s3

#include "pkg/destinations/s3_destination.h"

#include "pkg/base/slashpath.h"
#include "pkg/base/text.h"
#include "pkg/base/utf8.h"

namespace orvane::destinations {

namespace s3 = platform::s3;

S3Destination::S3Destination(std::string bucket_name, std::string prefix, std::string region, std::string aws_profile,
                             std::string storage_class, bool use_acceleration, std::int64_t part_size, int concurrency)
    : bucket_name_(std::move(bucket_name)),
      prefix_(std::move(prefix)),
      region_(std::move(region)),
      aws_profile_(std::move(aws_profile)),
      storage_class_(std::move(storage_class)),
      use_acceleration_(use_acceleration),
      part_size_(part_size),
      concurrency_(concurrency) {}

std::unique_ptr<S3Destination> NewS3Destination(std::string bucket_name, std::string prefix, std::string region,
                                                std::string aws_profile, std::string storage_class,
                                                bool use_acceleration, std::int64_t part_size_mb, int concurrency) {
  if (prefix.ends_with('/')) prefix.pop_back();
  std::int64_t part_size = part_size_mb > 0 ? part_size_mb * 1024 * 1024 : 10 * 1024 * 1024;
  if (concurrency <= 0) concurrency = 5;
  return std::make_unique<S3Destination>(std::move(bucket_name), std::move(prefix), std::move(region),
                                         std::move(aws_profile), std::move(storage_class), use_acceleration,
                                         part_size, concurrency);
}

base::Result<std::string> CleanS3Prefix(std::string_view prefix) {
  std::string p = base::ReplaceAll(prefix, "\\", "/");
  // A key that begins with "/" is another object than the one without it,
  // and one that no listing of the folder shows: "/backups" is "backups".
  p.erase(0, p.find_first_not_of('/'));
  int depth = 0;
  for (const std::string& element : base::Split(p, "/")) {
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      ++depth;
    } else if (--depth < 0) {
      return base::Err(base::Errorf("prefix {:?} climbs above the bucket", std::string(prefix)));
    }
  }
  if (p.empty()) return std::string();
  std::string cleaned = base::CleanSlashPath(p);
  return cleaned == "." ? std::string() : cleaned;
}

base::Status S3Destination::Close() {
  connected_.store(false);
  return {};
}

base::Result<s3::Config> S3Destination::ClientConfig() const {
  if (!HasStaticKeys()) {
    s3::LoadOptions lo = load_options_;
    lo.region = region_;
    lo.profile = aws_profile_;
    auto cfg = s3::LoadDefaultConfig(lo);
    if (!cfg) return base::Err(cfg.error());
    if (!endpoint_url_.empty()) cfg->endpoint_url = endpoint_url_;
    return cfg;
  }
  // The keys typed into the destination's form are the only ones a program
  // started without a shell environment has: they alone sign, and no profile
  // or credential variable can put another identity in their place.
  auto env = [&](const char* name) {
    return load_options_.env ? load_options_.env(name) : s3::ProcessEnv(name);
  };
  s3::Config cfg;
  cfg.credentials = s3::StaticCredentials(
      s3::Credentials{access_key_id_, secret_access_key_, "", std::nullopt, "destination record"});
  if (!region_.empty()) {
    cfg.region = region_;
  } else if (auto r = env("AWS_REGION")) {
    cfg.region = *r;
  } else if (auto r2 = env("AWS_DEFAULT_REGION")) {
    cfg.region = *r2;
  } else {
    cfg.region = s3::kDefaultRegion;
  }
  if (!endpoint_url_.empty()) {
    cfg.endpoint_url = endpoint_url_;
  } else if (auto e = env("AWS_ENDPOINT_URL_S3")) {
    cfg.endpoint_url = *e;
  } else if (auto e2 = env("AWS_ENDPOINT_URL")) {
    cfg.endpoint_url = *e2;
  }
  cfg.ca_file = env("AWS_CA_BUNDLE").value_or("");
  cfg.proxy = platform::http::ProxyFromEnvironment([&](const std::string& name) { return env(name.c_str()); });
  return cfg;
}

base::Status S3Destination::Connect(const base::Context& ctx) {
  auto cfg = ClientConfig();
  if (!cfg) return base::Err(base::Wrapf(cfg.error(), "failed to load AWS config"));
  s3::ClientOptions co = s3::OptionsFrom(*cfg);
  co.use_acceleration = use_acceleration_;
  auto client = s3::Client::New(co);
  if (!client) return base::Err(base::Wrapf(client.error(), "failed to load AWS config"));
  client_ = *client;
  uploader_ = std::make_unique<s3::Uploader>(client_, s3::UploaderOptions{part_size_, concurrency_});
  if (auto st = client_->HeadBucket(ctx, bucket_name_); !st)
    return base::Err(base::Wrapf(st.error(), "failed to access bucket {}", bucket_name_));
  connected_.store(true);
  return {};
}

base::Result<std::string> S3Destination::ObjectKey(const std::string& path) const {
  // Item paths come from outside (file and table names): read "\" as "/"
  // and clean the path as a rooted one before it meets the prefix.
  // Keys are UTF-8 on the wire; other bytes would only come back from the
  // server as a signature mismatch.
  if (!base::utf8::Valid(path)) return base::Err(base::Errorf("invalid object name {:?}: not valid UTF-8", path));
  std::string item = base::CleanSlashPath("/" + base::ReplaceAll(path, "\\", "/"));
  if (item == "/") return base::Err(base::Errorf("invalid object name {:?}", path));
  auto prefix = CleanS3Prefix(prefix_);
  if (!prefix) return base::Err(prefix.error());
  return prefix->empty() ? item.substr(1) : base::CleanSlashPath(*prefix + item);
}

base::Result<std::int64_t> S3Destination::WriteFile(const base::Context& ctx, const std::string& path,
                                                    base::Reader& stream, std::int64_t size) {
  return WriteFileReporting(ctx, path, stream, size, {});
}

base::Result<std::int64_t> S3Destination::WriteFileReporting(const base::Context& ctx, const std::string& path,
                                                             base::Reader& stream, std::int64_t size,
                                                             const SentFunc& on_sent) {
  if (!connected_.load() || !uploader_) return base::Err("destination not connected");
  auto key = ObjectKey(path);
  if (!key) return base::Err(base::Wrapf(key.error(), "failed to upload file {} to S3", path));
  s3::UploadInput in;
  in.bucket = bucket_name_;
  in.key = *key;
  in.body = &stream;
  in.size_hint = size;
  in.storage_class = storage_class_.empty() ? "STANDARD" : storage_class_;
  auto out = uploader_->Upload(ctx, in, on_sent);
  if (!out) return base::Err(base::Wrapf(out.error(), "failed to upload file {} to S3", path));
  // What went up, not the size passed: a listed size is an estimate for an
  // exported table, and a file may have changed since it was listed.
  return out->bytes;
}

}  // namespace orvane::destinations

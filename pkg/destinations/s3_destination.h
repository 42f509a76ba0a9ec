// The destination that stores each transferred item as one object in an S3
// bucket, under a key made of a prefix and the item's path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/transfer.h"
#include "pkg/platform/s3/client.h"
#include "pkg/platform/s3/config.h"
#include "pkg/platform/s3/uploader.h"

namespace orvane::destinations {

class S3Destination final : public core::Destination {
 public:
  S3Destination(std::string bucket_name, std::string prefix, std::string region, std::string aws_profile,
                std::string storage_class, bool use_acceleration, std::int64_t part_size, int concurrency);

  base::Status Close() override;
  // Takes the credentials, region and endpoint from the record's keys and
  // endpoint where set, else from the standard chain, and checks the bucket.
  base::Status Connect(const base::Context& ctx) override;
  std::string GetType() const override { return "S3"; }
  // Returns the bytes stored. The size passed only plans the upload.
  base::Result<std::int64_t> WriteFile(const base::Context& ctx, const std::string& path, base::Reader& stream,
                                       std::int64_t size) override;
  // Tells on_sent the bytes the server has acknowledged: after each part of
  // a multipart upload, and once for a single request.
  bool ReportsSent() const override { return true; }
  base::Result<std::int64_t> WriteFileReporting(const base::Context& ctx, const std::string& path,
                                                base::Reader& stream, std::int64_t size,
                                                const SentFunc& on_sent) override;

  // The object key for an item path: the path is cleaned as a rooted path
  // (backslashes read as "/"), so no key ever leaves the prefix.
  // A path that is not valid UTF-8 has no key.
  base::Result<std::string> ObjectKey(const std::string& path) const;
  base::Result<std::string> StoredName(const std::string& path) const override { return ObjectKey(path); }

  const std::string& BucketName() const { return bucket_name_; }
  const std::string& Prefix() const { return prefix_; }
  const std::string& Region() const { return region_; }
  const std::string& AWSProfile() const { return aws_profile_; }
  const std::string& StorageClass() const { return storage_class_; }
  bool UseAcceleration() const { return use_acceleration_; }
  std::int64_t PartSize() const { return part_size_; }
  int Concurrency() const { return concurrency_; }

  // Keys stored with the destination record: when both are set they sign
  // every request, and neither a profile nor the environment is consulted
  // for credentials.
  void SetStaticKeys(std::string access_key_id, std::string secret_access_key) {
    access_key_id_ = std::move(access_key_id);
    secret_access_key_ = std::move(secret_access_key);
  }
  // An S3-compatible endpoint stored with the record, addressed path-style;
  // empty: the chain's endpoint.
  void SetEndpointURL(std::string url) { endpoint_url_ = std::move(url); }
  const std::string& EndpointURL() const { return endpoint_url_; }
  bool HasStaticKeys() const { return !access_key_id_.empty() && !secret_access_key_.empty(); }
  // Settings for the chain; tests point them at their own files and variables.
  void SetLoadOptions(platform::s3::LoadOptions opts) { load_options_ = std::move(opts); }

 private:
  std::shared_ptr<platform::s3::Client> client_;
  std::unique_ptr<platform::s3::Uploader> uploader_;
  std::string bucket_name_;
  std::string prefix_;
  std::string region_;
  std::string aws_profile_;
  std::string storage_class_;
  bool use_acceleration_;
  std::int64_t part_size_;
  int concurrency_;
  std::atomic<bool> connected_{false};
  platform::s3::LoadOptions load_options_;
  std::string access_key_id_;
  std::string secret_access_key_;
  std::string endpoint_url_;

  base::Result<platform::s3::Config> ClientConfig() const;
};

// The prefix as object keys use it: backslashes read as "/", cleaned as item
// paths are (leading "/", "." and empty elements go, ".." removes the
// element before it).
// A prefix that would climb above the bucket ("..", "../x", "a/../..") is
// refused: its keys would name objects of another bucket. "" for no prefix.
base::Result<std::string> CleanS3Prefix(std::string_view prefix);

// Contacts nothing. A prefix loses one trailing "/"; a part size of 0 MiB
// or less means 10 MiB, a concurrency of 0 or less means 5.
std::unique_ptr<S3Destination> NewS3Destination(std::string bucket_name, std::string prefix, std::string region,
                                                std::string aws_profile, std::string storage_class,
                                                bool use_acceleration = false, std::int64_t part_size_mb = 0,
                                                int concurrency = 0);

}  // namespace orvane::destinations

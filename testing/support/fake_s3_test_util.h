// A small S3 stand-in on loopback for the client's tests: it keeps objects
// and multipart uploads in memory, records every request, and lets a test
// answer any request itself (errors, delays, stalls) or lose an answer on
// the way back.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/s3/client.h"
#include "pkg/platform/s3/xml.h"
#include "testing/support/digest.h"
#include "testing/support/http_server.h"

namespace orvane::platform::s3::testing {

// A copy of one request, taken before any hook or store logic sees it.
struct Recorded {
  std::string method;
  std::string target;  // the raw path and query as sent
  std::string path;    // decoded
  std::map<std::string, std::string> params;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      // Names compare without regard to case, as HTTP header names do; the first match wins and ""
      // means absent.
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return "";
  }
  // A parameter counts even with an empty value, e.g. "?uploads" gives "uploads".
  bool Has(const std::string& param) const { return params.count(param) > 0; }
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Client settings for a test endpoint: fixed keys, quick retries (also of
// throttling, which is waited out for 20 ms in all).
inline ClientOptions TestOptions(const std::string& endpoint,
                                 Credentials creds = {"AKIDTEST", "SECRETKEYVALUE", "", {}, "test"}) {
  ClientOptions o;
  o.region = "us-east-1";
  o.endpoint_url = endpoint;
  o.credentials = StaticCredentials(std::move(creds));
  o.retry.base_delay = std::chrono::milliseconds(1);
  o.retry.max_delay = std::chrono::milliseconds(5);
  o.retry.throttle_base_delay = std::chrono::milliseconds(1);
  o.retry.throttle_max_delay = std::chrono::milliseconds(5);
  o.retry.throttle_wait = std::chrono::milliseconds(20);
  return o;
}

// code and message go into the XML unescaped.
inline Reply ErrorReply(int status, const std::string& code, const std::string& message) {
  return Reply{status,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
                   "</Message><RequestId>REQ123</RequestId></Error>",
               {{"Content-Type", "application/xml"}}};
}

class FakeS3 {
 public:
  struct Upload {
    std::string key;
    std::string storage_class;
    std::map<int, std::string> parts;
  };

  FakeS3() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    // The "/.*" pattern sends every path of these methods to Handle.
    server_.server().Get(R"(/.*)", h);
    server_.server().Put(R"(/.*)", h);
    server_.server().Post(R"(/.*)", h);
    server_.server().Delete(R"(/.*)", h);
    // 64 << 20 bytes is 64 MiB; httplib refuses larger bodies before Handle runs.
    server_.server().set_payload_max_length(64u << 20);
    server_.Start();
  }

  std::string Endpoint() const { return server_.Url(); }

  // Answers a request in place of the store when it returns a reply.
  void SetIntercept(std::function<std::optional<Reply>(const Recorded&)> f) {
    std::lock_guard lk(mu_);
    intercept_ = std::move(f);
  }
  // Requests for which this holds are carried out, but their answer is
  // lost: the connection drops after the status line and headers, before
  // the body.
  void SetLoseAnswer(std::function<bool(const Recorded&)> f) {
    std::lock_guard lk(mu_);
    lose_answer_ = std::move(f);
  }
  // Requests are carried out by the store, and then answered with what this
  // returns in place of the store's answer, when it returns one.
  void SetRewriteAnswer(std::function<std::optional<Reply>(const Recorded&, const Reply&)> f) {
    std::lock_guard lk(mu_);
    rewrite_ = std::move(f);
  }

  std::vector<Recorded> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // For example, Count("PUT", "partNumber") counts part uploads, and an empty param counts every
  // request of the method.
  int Count(const std::string& method, const std::string& param = "") const {
    int n = 0;
    for (const auto& r : Requests()) n += r.method == method && (param.empty() || r.Has(param));
    return n;
  }
  std::optional<std::string> Object(const std::string& bucket_and_key) const {
    std::lock_guard lk(mu_);
    auto it = objects_.find(bucket_and_key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::string StorageClassOf(const std::string& bucket_and_key) const {
    std::lock_guard lk(mu_);
    auto it = storage_classes_.find(bucket_and_key);
    return it == storage_classes_.end() ? "" : it->second;
  }
  std::size_t OpenUploads() const {
    std::lock_guard lk(mu_);
    return uploads_.size();
  }
  int MaxPartsInFlight() const { return max_in_flight_.load(); }

 private:
  // The hooks are copied under mu_ and called outside it, so a hook may call Requests or Object
  // without blocking on the non-recursive mutex.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params[k] = v;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    std::function<std::optional<Reply>(const Recorded&)> intercept;
    std::function<bool(const Recorded&)> lose_answer;
    std::function<std::optional<Reply>(const Recorded&, const Reply&)> rewrite;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
      intercept = intercept_;
      lose_answer = lose_answer_;
      rewrite = rewrite_;
    }
    std::optional<Reply> reply;
    // A reply from intercept skips the store entirely, so no state changes and rewrite is not
    // applied.
    if (intercept) reply = intercept(r);
    if (!reply) {
      reply = Store(r);
      if (rewrite) {
        if (auto other = rewrite(r, *reply)) reply = std::move(other);
      }
    }
    res.status = reply->status;
    // Content-Type is kept out of the headers here because set_content sets it; the type defaults
    // to XML.
    std::string type = "application/xml";
    for (const auto& [k, v] : reply->headers) {
      if (k == "Content-Type") {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    // With no body, set_content is never called, so a non-XML type has to be set as a plain
    // header.
    if (reply->body.empty() && type != "application/xml") res.set_header("Content-Type", type);
    if (lose_answer && lose_answer(r)) {
      // A body that fails before its first byte: the server hangs up.
      res.set_chunked_content_provider(type, [](std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (!reply->body.empty()) res.set_content(reply->body, type);
  }

  Reply Store(const Recorded& r) {
    // For example, "/b/dir/f.txt" gives bucket "b" and key "dir/f.txt"; a path with no second
    // slash is a bucket request, answered 200 whatever its method.
    std::string name = r.path.substr(1);  // "bucket/key"
    auto slash = name.find('/');
    std::string bucket = name.substr(0, slash);
    if (slash == std::string::npos) return Reply{200, "", {}};  // HeadBucket
    std::string key = name.substr(slash + 1);
    if (r.method == "POST" && r.Has("uploads")) {
      std::lock_guard lk(mu_);
      // Ids run "upload-1", "upload-2", and so on from next_id_, and are never reused.
      std::string id = "upload-" + std::to_string(++next_id_);
      // The storage class is taken when the upload starts and given to the object on completion.
      uploads_[id] = Upload{key, r.Header("x-amz-storage-class"), {}};
      return Reply{200,
                   "<InitiateMultipartUploadResult><Bucket>" + bucket + "</Bucket><Key>" + XmlEscape(key) +
                       "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>",
                   {}};
    }
    if (r.method == "PUT" && r.Has("partNumber")) {
      // in_flight_ counts the part PUTs between this increment and the decrement; the loop raises
      // max_in_flight_ to now unless another thread already set it higher, and a failed
      // compare_exchange_weak reloads seen before the next try.
      int now = ++in_flight_;
      for (int seen = max_in_flight_.load(); now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
      }
      --in_flight_;
      std::lock_guard lk(mu_);
      auto it = uploads_.find(r.params.at("uploadId"));
      if (it == uploads_.end()) return ErrorReply(404, "NoSuchUpload", "The specified upload does not exist.");
      int n = std::stoi(r.params.at("partNumber"));
      // A repeated part number replaces the earlier body; the map keeps parts in number order, so
      // parts sent as 2 then 1 join as 1, 2.
      it->second.parts[n] = r.body;
      return Reply{200, "", {{"ETag", "\"" + orvane::testing::Md5Hex(r.body) + "\""}}};
    }
    if (r.method == "POST" && r.Has("uploadId")) {
      std::lock_guard lk(mu_);
      auto it = uploads_.find(r.params.at("uploadId"));
      if (it == uploads_.end()) return ErrorReply(404, "NoSuchUpload", "The specified upload does not exist.");
      std::string data;
      std::size_t size = 0;
      for (const auto& [n, p] : it->second.parts) size += p.size();
      data.reserve(size);
      for (const auto& [n, p] : it->second.parts) {
        // Each stored part must appear in the body as exactly this text, with the quotes escaped
        // as &quot; and PartNumber right after ETag; a listed number that was never uploaded is
        // not checked.
        if (r.body.find("<ETag>&quot;" + orvane::testing::Md5Hex(p) + "&quot;</ETag><PartNumber>" +
                        std::to_string(n) + "</PartNumber>") == std::string::npos)
          return ErrorReply(400, "InvalidPart", "part " + std::to_string(n) + " is not listed");
        data += p;
      }
      // As S3 names a multipart object: a digest, "-", the number of parts.
      const std::string etag = "\"3858f62230ac3c915f300c664312c11f-" + std::to_string(it->second.parts.size()) + "\"";
      objects_[bucket + "/" + key] = std::move(data);
      etags_[bucket + "/" + key] = etag;
      storage_classes_[bucket + "/" + key] = it->second.storage_class;
      // Removing the upload lowers OpenUploads, and completing it a second time gives
      // NoSuchUpload.
      uploads_.erase(it);
      return Reply{200, "<CompleteMultipartUploadResult><ETag>" + XmlEscape(etag) + "</ETag></CompleteMultipartUploadResult>",
                   {}};
    }
    if (r.method == "DELETE" && r.Has("uploadId")) {
      std::lock_guard lk(mu_);
      // An unknown upload id is still answered 204.
      uploads_.erase(r.params.at("uploadId"));
      return Reply{204, "", {}};
    }
    // A plain PUT replaces any earlier object, ETag and storage class; with no storage-class
    // header, "" is stored.
    if (r.method == "PUT") {
      std::lock_guard lk(mu_);
      // As S3 names a single PUT's object: the MD5 of what it holds.
      const std::string etag = "\"" + orvane::testing::Md5Hex(r.body) + "\"";
      objects_[bucket + "/" + key] = r.body;
      etags_[bucket + "/" + key] = etag;
      storage_classes_[bucket + "/" + key] = r.Header("x-amz-storage-class");
      return Reply{200, "", {{"ETag", etag}}};
    }
    // The whole object is returned; Range headers are not looked at.
    if (r.method == "GET" || r.method == "HEAD") {
      std::lock_guard lk(mu_);
      auto it = objects_.find(bucket + "/" + key);
      if (it == objects_.end()) return ErrorReply(404, "NoSuchKey", "The specified key does not exist.");
      return Reply{200, it->second, {{"ETag", etags_[bucket + "/" + key]}}};
    }
    // Any other method on a key gets 405.
    return ErrorReply(405, "MethodNotAllowed", "not in this fake");
  }

  // mu_ guards every field below it except the two atomics.
  mutable std::mutex mu_;
  std::function<std::optional<Reply>(const Recorded&)> intercept_;
  std::function<bool(const Recorded&)> lose_answer_;
  std::function<std::optional<Reply>(const Recorded&, const Reply&)> rewrite_;
  std::vector<Recorded> requests_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::string> storage_classes_;
  std::map<std::string, std::string> etags_;
  std::map<std::string, Upload> uploads_;
  int next_id_ = 0;
  // The two atomics are updated without mu_ by concurrent part PUTs.
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  // Last, so that it stops before the state its handlers use goes away.
  orvane::testing::LoopbackServer server_;
};

}  // namespace orvane::platform::s3::testing

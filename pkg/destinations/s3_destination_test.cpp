// Against the local S3 server (it checks SigV4 signatures); objects are read
// back with the aws command line tool.
#include "pkg/destinations/s3_destination.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/executor/file_executor.h"
#include "pkg/sources/filesystem_source.h"
#include "testing/support/aws_cli.h"
#include "testing/support/service_env.h"

namespace orvane::destinations {
namespace {

using base::Context;
namespace fs = std::filesystem;

// Builds n bytes that depend only on the seed, so the same call always makes the same data; each
// byte is the low eight bits of one generator draw, and the tests give each file its own seed so
// that no two files share contents.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

using orvane::testing::ShellQuote;

// Each test gets its own key prefix under the server's bucket, made from the test name and the
// process id, and TearDown deletes everything under it, so tests and concurrent runs do not see
// each other's objects.
class S3DestinationTest : public ::testing::Test {
 protected:
  // ready_ is set only as the last step, so TearDown does cleanup only when SetUp got as far as
  // having a server and a prefix.
  void SetUp() override {
    ORVANE_REQUIRE_S3_SERVER(s3);
    s3_ = s3;
    // For example, the test StorageClassIsStored run as process 4242 writes under
    // "s3dest-StorageClassIsStored-4242".
    prefix_ = std::string("s3dest-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
              std::to_string(::getpid());
    ready_ = true;
  }
  void TearDown() override {
    if (!ready_) return;
    // A recursive remove of the whole prefix comes first; the loop below then deletes any keys
    // that are still listed afterwards.
    Aws("s3 rm --quiet --recursive s3://" + s3_.bucket + "/" + prefix_ + "/");
    // The server's listing escapes "&" twice, so the tool removes the wrong
    // key for such names; remove what is left by its real name.
    for (const auto& [key, _] : List())
      Aws("s3api delete-object --bucket " + ShellQuote(s3_.bucket) + " --key " +
          ShellQuote(base::ReplaceAll(key, "&amp;", "&")));
  }

  // The chain as a user would set it for an S3-compatible store.
  platform::s3::LoadOptions Env(const std::string& secret) const {
    // The shared credentials and config files point at paths that do not exist, so none of the
    // user's own files feed the chain and only these variables do.
    std::map<std::string, std::string> env = {{"AWS_ACCESS_KEY_ID", s3_.access_key},
                                              {"AWS_SECRET_ACCESS_KEY", secret},
                                              {"AWS_ENDPOINT_URL_S3", s3_.endpoint},
                                              {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
                                              {"AWS_CONFIG_FILE", "/nonexistent/config"}};
    platform::s3::LoadOptions o;
    // The map is captured by value, so the lookup keeps working after Env returns; a name not in
    // the map reads as unset.
    o.env = [env](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }

  // Connect's failure is checked with EXPECT, not ASSERT, so the destination is still returned and
  // the calling test continues. Region and profile are always passed as empty strings here.
  std::unique_ptr<S3Destination> Connected(const std::string& prefix, const std::string& storage_class = "",
                                           std::int64_t part_mb = 0, int concurrency = 0) {
    auto d = NewS3Destination(s3_.bucket, prefix, "", "", storage_class, false, part_mb, concurrency);
    d->SetLoadOptions(Env(s3_.secret_key));
    auto st = d->Connect(Context::Background());
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return d;
  }

  // Runs the aws tool against the server; returns its standard output.
  std::string Aws(const std::string& args, int* status = nullptr) const {
    // Each call builds the command line tool's wrapper with the server's endpoint and real keys,
    // so reads and cleanups never depend on the destination under test. When status is given, it
    // receives the tool's exit status.
    return orvane::testing::AwsCli{s3_.endpoint, s3_.access_key, s3_.secret_key}.Run(args, status);
  }

  // Only the size from a listing entry is kept; storage classes come from StorageClassOf instead.
  struct Listed {
    std::int64_t size;
  };
  // The object's storage class, or nothing when there is no such object.
  // (The server's listing always says STANDARD.)
  std::optional<std::string> StorageClassOf(const std::string& key) const {
    // Standard error is discarded and any nonzero exit, such as for a key that does not exist,
    // gives nothing. head-object leaves StorageClass out for standard objects, which is why a
    // missing field reads as "STANDARD".
    int rc = 0;
    std::string out = Aws("s3api head-object --output json --bucket " + ShellQuote(s3_.bucket) + " --key " +
                              ShellQuote(key) + " 2>/dev/null",
                          &rc);
    if (rc != 0) return std::nullopt;
    return nlohmann::json::parse(out).value("StorageClass", "STANDARD");
  }
  // Lists only keys under the fixture's prefix plus a slash. Empty output, or a document with no
  // "Contents" field, gives an empty map.
  std::map<std::string, Listed> List() const {
    std::string out = Aws("s3api list-objects-v2 --output json --bucket " + ShellQuote(s3_.bucket) + " --prefix " +
                          ShellQuote(prefix_ + "/"));
    std::map<std::string, Listed> objects;
    if (out.empty()) return objects;
    auto doc = nlohmann::json::parse(out);
    for (const auto& o : doc.value("Contents", nlohmann::json::array()))
      objects[o["Key"].get<std::string>()] =
          Listed{o["Size"].get<std::int64_t>()};
    return objects;
  }

  // A size of -1 means the data's real length is passed. Any other value is handed to WriteFile as
  // is, even when it differs from the data, which is how the byte-count test passes a wrong
  // estimate.
  base::Result<std::int64_t> Write(S3Destination& d, const std::string& path, const std::string& data,
                                   std::int64_t size = -1) {
    base::StringReader r(data);
    return d.WriteFile(Context::Background(), path, r, size < 0 ? static_cast<std::int64_t>(data.size()) : size);
  }

  bool ready_ = false;
  orvane::testing::S3TestServer s3_;
  std::string prefix_;
};

// A bucket named after the process id is taken not to exist. Its error message nests the reasons
// as bucket access, then head bucket, then the server's 404. A write on a destination whose
// Connect failed is refused as not connected.
TEST_F(S3DestinationTest, ConnectChecksTheBucket) {
  auto ok = Connected(prefix_);
  EXPECT_EQ(ok->GetType(), "S3");
  std::string missing = "orvane-missing-" + std::to_string(::getpid());
  auto d = NewS3Destination(missing, prefix_, "", "", "");
  d->SetLoadOptions(Env(s3_.secret_key));
  auto st = d->Connect(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to access bucket " + missing + ": head bucket " + missing + ": bucket " +
                                      missing + " does not exist (404 Not Found)");
  std::string data = "x";
  base::StringReader r(data);
  auto w = d->WriteFile(Context::Background(), "a", r, 1);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "destination not connected");
}

// The refused Connect must name the 403 and never echo the secret that was used.
TEST_F(S3DestinationTest, WrongSecretIsRefused) {
  auto d = NewS3Destination(s3_.bucket, prefix_, "", "", "");
  d->SetLoadOptions(Env("not-the-secret"));
  auto st = d->Connect(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to access bucket " + s3_.bucket + ": head bucket " + s3_.bucket +
                                      ": access denied: the credentials were refused or lack permission for bucket " +
                                      s3_.bucket + " (403 Forbidden)");
  EXPECT_EQ(st.error().message().find("not-the-secret"), std::string::npos);

  // A request with a body gets the server's reason, and no secret either.
  auto client = platform::s3::Client::New([&] {
    platform::s3::ClientOptions o;
    o.endpoint_url = s3_.endpoint;
    o.credentials = platform::s3::StaticCredentials({s3_.access_key, "not-the-secret", "", {}, "test"});
    return o;
  }());
  ASSERT_TRUE(client.has_value());
  auto put = (*client)->PutObject(Context::Background(), s3_.bucket, prefix_ + "/refused", "data", "");
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().message().starts_with("put object " + s3_.bucket + "/" + prefix_ +
                                                "/refused: access denied: the secret access key does not match the "
                                                "access key: SignatureDoesNotMatch: "))
      << put.error().message();
  EXPECT_EQ(put.error().message().find("not-the-secret"), std::string::npos);
  EXPECT_EQ(put.error().message().find("Signature="), std::string::npos);
}

// With 5 MiB parts, the names give the expected part counts: 0 and 4096 bytes stay under one part,
// exactly 5 MiB is one part, one byte more makes two, and 12 MiB + 123 splits as 5 + 5 + 2 MiB +
// 123 bytes.
TEST_F(S3DestinationTest, SmallAndMultipartUploadsArriveByteForByte) {
  // 5 MiB parts, two at a time.
  auto d = Connected(prefix_, "", 5, 2);
  const std::int64_t mib = 1024 * 1024;
  const std::map<std::string, std::size_t> sizes = {{"empty", 0},
                                                    {"small.bin", 4096},
                                                    {"dir/one-part.bin", 5 * mib},
                                                    {"dir/two-parts.bin", 5 * mib + 1},
                                                    {"dir/sub/three-parts.bin", 12 * mib + 123}};
  std::map<std::string, std::string> data;
  // The seed goes up by one for each file, so every file's bytes differ.
  unsigned seed = 1;
  for (const auto& [path, size] : sizes) {
    data[path] = RandomBytes(size, seed++);
    auto w = Write(*d, path, data[path]);
    ASSERT_TRUE(w.has_value()) << path << ": " << w.error().message();
    EXPECT_EQ(*w, static_cast<std::int64_t>(size));
  }
  auto listed = List();
  // Comparing the count rules out stray keys; comparing each size shows that every key is the
  // prefix, a slash and the path as given.
  ASSERT_EQ(listed.size(), sizes.size());
  for (const auto& [path, size] : sizes)
    EXPECT_EQ(listed.at(prefix_ + "/" + path).size, static_cast<std::int64_t>(size)) << path;
  EXPECT_EQ(StorageClassOf(prefix_ + "/dir/sub/three-parts.bin"), "STANDARD");

  // The same client and uploader the destination uses, to see the parts.
  auto cfg = platform::s3::LoadDefaultConfig(Env(s3_.secret_key));
  ASSERT_TRUE(cfg.has_value());
  auto client = platform::s3::Client::New(platform::s3::OptionsFrom(*cfg));
  ASSERT_TRUE(client.has_value());
  platform::s3::Uploader uploader(*client, {5 * mib, 2});
  data["direct/three-parts.bin"] = RandomBytes(11 * mib, 99);
  base::StringReader r(data["direct/three-parts.bin"]);
  auto up = uploader.Upload(Context::Background(), {s3_.bucket, prefix_ + "/direct/three-parts.bin", &r, -1, ""});
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(up->parts, 3);

  // Everything under the prefix is downloaded, including the direct upload, whose entry was added
  // to data, and then compared byte for byte against what was written.
  testing::TempDir back;
  Aws("s3 cp --quiet --recursive s3://" + s3_.bucket + "/" + prefix_ + "/ " + ShellQuote(back.str()));
  for (const auto& [path, bytes] : data) {
    ASSERT_TRUE(fs::exists(back / path)) << path;
    EXPECT_TRUE(testing::ReadFile(back / path) == bytes) << path << " differs";
  }
}

// The STANDARD_IA destination uses 5 MiB parts, so the 6 MiB object goes up as a multipart upload
// while "small" goes as a single put; the class has to be kept on both paths. The GLACIER
// destination uses its default part size.
TEST_F(S3DestinationTest, StorageClassIsStored) {
  auto standard_ia = Connected(prefix_ + "/ia", "STANDARD_IA", 5, 2);
  auto glacier = Connected(prefix_ + "/glacier", "GLACIER");
  ASSERT_TRUE(Write(*standard_ia, "small", "s").has_value());
  ASSERT_TRUE(Write(*standard_ia, "large", RandomBytes(6 * 1024 * 1024, 3)).has_value());
  ASSERT_TRUE(Write(*glacier, "small", "g").has_value());
  EXPECT_EQ(StorageClassOf(prefix_ + "/ia/small"), "STANDARD_IA");
  EXPECT_EQ(StorageClassOf(prefix_ + "/ia/large"), "STANDARD_IA");
  EXPECT_EQ(StorageClassOf(prefix_ + "/glacier/small"), "GLACIER");
}

// The three prefixes show that trailing, doubled and leading slashes all clean to the same form.
// For item paths, a ".." segment that would climb above the prefix is dropped rather than refused,
// and backslashes become slashes. "notes..txt" is kept because only whole ".." segments count.
// Characters that need escaping in a URL are stored literally.
TEST_F(S3DestinationTest, KeysStayUnderThePrefix) {
  auto d = Connected(prefix_ + "/p/");
  auto doubled = Connected(prefix_ + "/q//");
  auto rooted = Connected("//" + prefix_ + "/r");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.txt", "p/a/b.txt"},
      {"../x", "p/x"},
      {"../../../../escape", "p/escape"},
      {"dir\\file.txt", "p/dir/file.txt"},
      {"dir\\..\\..\\up.txt", "p/up.txt"},
      {"./c//d.txt", "p/c/d.txt"},
      {"/abs.txt", "p/abs.txt"},
      {"notes..txt", "p/notes..txt"},
      {"sp ace+plus%25&=?#\xc3\xbc~.txt", "p/sp ace+plus%25&=?#\xc3\xbc~.txt"},
  };
  for (const auto& [path, _] : cases) {
    auto w = Write(*d, path, path);
    ASSERT_TRUE(w.has_value()) << path << ": " << w.error().message();
  }
  ASSERT_TRUE(Write(*doubled, "a/b.txt", "q").has_value());
  ASSERT_TRUE(Write(*rooted, "a.txt", "r").has_value());
  // A path of ".." cleans to nothing, leaving no object name, so it is refused and stores nothing.
  auto w = Write(*d, "..", "nothing");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "failed to upload file .. to S3: invalid object name \"..\"");

  // Exactly the expected objects: as many as listed, each found by its key.
  std::set<std::string> want = {"q/a/b.txt", "r/a.txt"};
  for (const auto& [_, key] : cases) want.insert(key);
  EXPECT_EQ(List().size(), want.size());
  for (const auto& key : want) EXPECT_TRUE(StorageClassOf(prefix_ + "/" + key).has_value()) << key;

  // With no prefix, keys are the cleaned paths.
  auto bare = Connected("");
  ASSERT_TRUE(Write(*bare, "../" + prefix_ + "/bare\\x.txt", "b").has_value());
  EXPECT_EQ(List().count(prefix_ + "/bare/x.txt"), 1u);
}

// The bytes stored count, not the size the caller passed (an estimate for
// an exported table): for a short and a long stream, and for one that goes
// up in parts, whose acknowledged bytes are told as they come.
TEST_F(S3DestinationTest, ReportsTheBytesStoredNotTheSizePassed) {
  // The short case passes a size larger than its data (100 for 10 bytes), the long case passes a
  // smaller one (500 for 5000), and the third case is 21 MiB + 3 bytes, which the Connected
  // destination uploads in parts.
  auto d = Connected(prefix_);
  const std::string parts = RandomBytes(21 * 1024 * 1024 + 3, 9);
  struct Case {
    std::string path;
    std::string data;
    std::int64_t size_passed;
  };
  for (const Case& c : std::vector<Case>{{"short", "ten bytes!", 100},
                                         {"long", std::string(5000, 'x'), 500},
                                         {"parts", parts, 500}}) {
    SCOPED_TRACE(c.path);
    // The callback fills told under a lock in case the uploader's workers report from several
    // threads. Its values must never go down, and its last value must be the full byte count.
    std::vector<std::int64_t> told;
    std::mutex mu;
    base::StringReader r(c.data);
    ASSERT_TRUE(d->ReportsSent());
    auto w = d->WriteFileReporting(Context::Background(), c.path, r, c.size_passed, [&](std::int64_t n) {
      std::lock_guard lk(mu);
      told.push_back(n);
    });
    ASSERT_TRUE(w.has_value()) << w.error().message();
    const auto want = static_cast<std::int64_t>(c.data.size());
    EXPECT_EQ(*w, want);
    EXPECT_EQ(List().at(prefix_ + "/" + c.path).size, want);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), want);
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  }
  // Plain WriteFile also returns the 10 bytes stored, not the 100 the caller passed.
  auto w = Write(*d, "plain", "ten bytes!", 100);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 10);
}

// The user's road: a directory tree through the transfer engine into the bucket.
TEST_F(S3DestinationTest, DirectoryTreeMigratesThroughTheEngine) {
  // The empty directory yields no object, so the engine counts four files and the listing holds
  // four keys. The 11 MiB + 7 file is larger than one part.
  testing::TempDir tree;
  std::map<std::string, std::string> files = {{"a.txt", "alpha"},
                                              {"notes..txt", "two dots"},
                                              {"docs/b.bin", RandomBytes(70'000, 5)},
                                              {"docs/deep/large.bin", RandomBytes(11 * 1024 * 1024 + 7, 6)}};
  for (const auto& [path, data] : files) testing::WriteFile(tree / path, data);
  fs::create_directories(tree / "empty");
  auto logger = observability::NewLoggerWithOutputs(observability::LogConfig{},
                                                    {{std::make_shared<observability::MemorySink>(), false}});
  executor::FileExecutor engine(logger, 16);
  sources::FileSystemSource src(tree.str());
  auto dst = NewS3Destination(s3_.bucket, prefix_ + "/", "", "", "");
  dst->SetLoadOptions(Env(s3_.secret_key));
  // The job is started before the engine runs it; the result is then read from the job's snapshot.
  auto job = models::NewMigrationJob("tree", models::MigrationMode::InitialMigration, "s", "d");
  ASSERT_TRUE(job->Start().has_value());
  auto st = engine.ExecuteFileMigration(Context::Background(), job, src, *dst, {});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto snap = job->Snapshot();
  EXPECT_EQ(snap.State, models::MigrationState::Completed) << snap.ErrorMessage.value_or("");
  EXPECT_EQ(snap.FilesTransferred, 4);

  EXPECT_EQ(List().size(), files.size());
  testing::TempDir back;
  Aws("s3 cp --quiet --recursive s3://" + s3_.bucket + "/" + prefix_ + "/ " + ShellQuote(back.str()));
  for (const auto& [path, data] : files) EXPECT_TRUE(testing::ReadFile(back / path) == data) << path;
}

// Hands the stream on to the real destination and calls `change` once, after
// the uploader's first read.
class ChangingDestination final : public core::Destination {
 public:
  // Holds the real destination by reference, so that destination must outlive this wrapper. Every
  // call other than WriteFile goes straight through to it.
  ChangingDestination(S3Destination& inner, std::function<void()> change)
      : inner_(inner), change_(std::move(change)) {}
  base::Status Close() override { return inner_.Close(); }
  base::Status Connect(const Context& ctx) override { return inner_.Connect(ctx); }
  std::string GetType() const override { return inner_.GetType(); }
  base::Result<std::string> StoredName(const std::string& path) const override { return inner_.StoredName(path); }
  base::Result<std::int64_t> WriteFile(const Context& ctx, const std::string& path, base::Reader& stream,
                                       std::int64_t size) override {
    // Hooked refers to both the stream and change_, so it is valid only for the duration of this
    // inner WriteFile call.
    Hooked hooked(stream, change_);
    return inner_.WriteFile(ctx, path, hooked, size);
  }

 private:
  struct Hooked final : base::Reader {
    Hooked(base::Reader& r, std::function<void()>& c) : inner(r), change(c) {}
    // change runs after the first read has already returned its bytes, and only once per Hooked.
    // The uploader therefore holds data from the file as it was before the change.
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      auto got = inner.Read(buf, n);
      if (!done) {
        done = true;
        change();
      }
      return got;
    }
    base::Reader& inner;
    std::function<void()>& change;
    bool done = false;
  };
  S3Destination& inner_;
  std::function<void()> change_;
};

// One file through the engine into the bucket; the job when it ended.
models::MigrationJobData RunTree(const fs::path& tree, core::Destination& dst,
                                     const std::shared_ptr<observability::MemorySink>& sink = nullptr) {
  // With no sink given, a fresh one collects the log and nothing reads it. The source gets the
  // same logger, so its discovery messages reach the sink as well.
  auto logger = observability::NewLoggerWithOutputs(
      observability::LogConfig{}, {{sink ? sink : std::make_shared<observability::MemorySink>(), false}});
  executor::FileExecutor engine(logger, 16);
  sources::FileSystemSource src(tree.string());
  src.SetLogger(logger);
  auto job = models::NewMigrationJob("tree", models::MigrationMode::InitialMigration, "s", "d");
  EXPECT_TRUE(job->Start().has_value());
  (void)engine.ExecuteFileMigration(Context::Background(), job, src, dst, {});
  return job->Snapshot();
}

// A share linked into place, holding a link to a large file kept elsewhere:
// every file arrives, and the log's and the job's counts are the bucket's.
TEST_F(S3DestinationTest, LinkedShareWithALinkedLargeFileCountsWhatWentUp) {
  // "share" is a directory link to "share-real", and "big_link" inside it points at a file outside
  // the share. Seven files are expected: six plain files and the linked one. data/big.bin itself
  // is outside the share, so it is not counted.
  testing::TempDir dir;
  const std::string big = RandomBytes(12 * 1024 * 1024, 11);
  testing::WriteFile(dir / "data/big.bin", big);
  std::map<std::string, std::string> files = {{"a.txt", "alpha"}, {"b.txt", "bravo!"},   {"docs/c.md", "# c"},
                                              {"docs/d.csv", "1,2\n"}, {"e.json", "{}"}, {"docs/deep/f", "f"}};
  for (const auto& [path, data] : files) testing::WriteFile(dir / "share-real" / path, data);
  fs::create_symlink(dir / "data/big.bin", dir / "share-real/big_link");
  fs::create_directory_symlink(dir / "share-real", dir / "share");
  files["big_link"] = big;
  std::int64_t total = 0;
  // total is the sum of all seven files' sizes. The log's "12.00 MB" for the linked file is 12 ×
  // 1024 × 1024 bytes divided by 1024 × 1024.
  for (const auto& [_, data] : files) total += static_cast<std::int64_t>(data.size());

  auto sink = std::make_shared<observability::MemorySink>();
  // The leading slash in this prefix cleans away, so keys are the fixture's prefix, a slash and
  // the path.
  auto dst = NewS3Destination(s3_.bucket, "/" + prefix_, "", "", "");
  dst->SetLoadOptions(Env(s3_.secret_key));
  auto snap = RunTree(dir / "share", *dst, sink);
  EXPECT_EQ(snap.State, models::MigrationState::Completed) << snap.ErrorMessage.value_or("");
  const std::string log = sink->Text();
  EXPECT_NE(log.find(fmt::format("Discovered 7 files ({} bytes total)", total)), std::string::npos) << log;
  EXPECT_NE(log.find("Transferring large file: big_link (12.00 MB)"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("Migration completed: 7 files, {} bytes", total)), std::string::npos) << log;
  EXPECT_EQ(snap.FilesTransferred, 7);
  EXPECT_EQ(snap.BytesTransferred, total);
  EXPECT_EQ(snap.ProgressPercent, 100);

  // The bucket's summed sizes must equal both the job's byte count and the log's byte count.
  std::int64_t in_bucket = 0;
  auto listed = List();
  for (const auto& [key, o] : listed) in_bucket += o.size;
  EXPECT_EQ(listed.size(), files.size());
  EXPECT_EQ(in_bucket, total);
  testing::TempDir back;
  Aws("s3 cp --quiet --recursive s3://" + s3_.bucket + "/" + prefix_ + "/ " + ShellQuote(back.str()));
  for (const auto& [path, data] : files) EXPECT_TRUE(testing::ReadFile(back / path) == data) << path;
}

// In each case the file changes after the uploader's first read, and the job must fail, counting
// nothing and storing nothing.
TEST_F(S3DestinationTest, FileChangedDuringItsUploadFailsTheJobAndStoresNothing) {
  const std::int64_t mib = 1024 * 1024;
  struct Case {
    std::string name;
    std::int64_t size;
    std::function<void(const std::string&)> change;
    std::int64_t read;  // what the file yielded
    bool multipart;     // the change is seen after a multipart upload began
  };
  const Case cases[] = {
      // Read whole in the first read: the size checked at the end differs.
      {"small-truncated", 100'000, [](const std::string& p) { fs::resize_file(p, 5000); }, 100'000, false},
      // 5 MiB parts: the first is sent before the end shows the change.
      {"large-truncated", 12 * mib, [](const std::string& p) { fs::resize_file(p, 7 * mib); }, 7 * mib, true},
      {"large-rewritten", 12 * mib,
       [](const std::string& p) {
         // Opening with in and out together does not truncate, so the file keeps its 12 MiB length
         // and only its bytes change. The size stays the same and all 12 MiB are read.
         std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << RandomBytes(12 * 1024 * 1024, 8);
       },
       12 * mib, true},
  };
  auto d = Connected(prefix_, "", 5, 2);
  for (const auto& c : cases) {
    testing::TempDir tree;
    const std::string file = (tree / c.name).string();
    testing::WriteFile(file, RandomBytes(static_cast<std::size_t>(c.size), 7));
    // The write time is set a day back, so the write made during the upload leaves a clearly
    // different time.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24));
    // Each case writes under its own prefix, with 5 MiB parts and two at a time, so both large
    // cases start a multipart upload.
    auto dst = NewS3Destination(s3_.bucket, prefix_ + "/" + c.name, "", "", "", false, 5, 2);
    dst->SetLoadOptions(Env(s3_.secret_key));
    // The lambda captures the case and the path by reference; both outlive the RunTree call that
    // uses it.
    ChangingDestination changing(*dst, [&] { c.change(file); });
    auto snap = RunTree(tree.path(), changing);
    EXPECT_EQ(snap.State, models::MigrationState::Failed) << c.name;
    const std::string msg = snap.ErrorMessage.value_or("");
    // The message nests the reasons: the engine's write error, then the destination's upload
    // error, then the reader's error naming the path, the expected size and the bytes actually
    // read.
    EXPECT_TRUE(msg.starts_with("failed to write file " + c.name + ": failed to upload file " + c.name + " to S3: "))
        << msg;
    EXPECT_NE(msg.find("failed to read the data to upload: file changed while it was read: " + file + " (" +
                       std::to_string(c.size) + " bytes, " + std::to_string(c.read) + " read)"),
              std::string::npos)
        << msg;
    // A started multipart upload went the way of a failed one, which sends
    // the abort. (The test server implements no abort and refuses it.)
    EXPECT_EQ(msg.find("multipart upload failed (upload ") != std::string::npos, c.multipart) << msg;
    // If the abort was reported as failing too, the reason must be the server's refusal.
    if (auto at = msg.find("aborting it failed too"); at != std::string::npos) {
      EXPECT_NE(msg.find("MethodNotAllowed", at), std::string::npos) << msg;
    }
    EXPECT_EQ(snap.FilesTransferred, 0) << c.name;
    EXPECT_EQ(snap.BytesTransferred, 0) << c.name;
  }
  // The listing covers all three cases' prefixes, so it shows that no case stored an object.
  EXPECT_TRUE(List().empty()) << "an object of a changed file was stored";
}

TEST_F(S3DestinationTest, FilesThatShareAKeyFailTheJob) {
  // "..\x" cleans to "x". "a\b" cleans to "a/b", the same key as "a/b", so the later of the two is
  // refused.
  testing::TempDir tree;
  // In listing order: "..\x", "a/b", "a\b", "x". The first of each pair
  // keeps the key; the other is refused, whichever worker is quicker.
  testing::WriteFile(tree / "..\\x", "dotted");
  testing::WriteFile(tree / "a/b", "slash");
  testing::WriteFile(tree / "a\\b", "backslash");
  testing::WriteFile(tree / "x", "plain");
  // Three rounds are run because workers race each other; the failure and the stored bytes must
  // come out the same each time.
  for (int round = 0; round < 3; ++round) {
    auto dst = NewS3Destination(s3_.bucket, prefix_, "", "", "");
    dst->SetLoadOptions(Env(s3_.secret_key));
    auto snap = RunTree(tree.path(), *dst);
    EXPECT_EQ(snap.State, models::MigrationState::Failed);
    EXPECT_EQ(snap.ErrorMessage.value_or(""),
              "failed to write file a\\b: object key " + prefix_ + "/a/b is also the key of a/b");
    // Whatever was stored before the failure holds the first file's bytes.
    const std::map<std::string, std::string> owners = {{prefix_ + "/x", "dotted"}, {prefix_ + "/a/b", "slash"}};
    // Any key that is listed must belong to its first owner and hold that owner's bytes. A key may
    // be missing if the job failed before storing it.
    for (const auto& [key, listed] : List()) {
      ASSERT_TRUE(owners.contains(key)) << key;
      EXPECT_EQ(Aws("s3 cp --quiet s3://" + s3_.bucket + "/" + ShellQuote(key) + " -"), owners.at(key)) << key;
      EXPECT_EQ(listed.size, static_cast<std::int64_t>(owners.at(key).size())) << key;
    }
  }

  // A name that is not UTF-8 has no key, and says so.
  testing::TempDir latin1;
  // A name holding a byte that is not valid UTF-8 is refused both through the engine and by a
  // direct WriteFile. The error message writes the byte as an escape.
  testing::WriteFile(latin1 / "caf\xe9", "bytes");
  auto dst = NewS3Destination(s3_.bucket, prefix_, "", "", "");
  dst->SetLoadOptions(Env(s3_.secret_key));
  auto snap = RunTree(latin1.path(), *dst);
  EXPECT_EQ(snap.State, models::MigrationState::Failed);
  EXPECT_EQ(snap.ErrorMessage.value_or(""),
            "failed to write file caf\xe9: invalid object name \"caf\\xe9\": not valid UTF-8");
  base::StringReader r("bytes");
  auto w = Connected(prefix_)->WriteFile(Context::Background(), "caf\xe9", r, 5);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "failed to upload file caf\xe9 to S3: invalid object name \"caf\\xe9\": not valid UTF-8");
}

// A prefix is cleaned as item paths are; one that would climb above the
// bucket would address another bucket's objects and is refused, also by a
// destination built around the factory.
TEST(CleanS3Prefix, StaysInsideTheBucket) {
  struct Case {
    std::string prefix;
    std::optional<std::string> cleaned;  // nothing: refused
  };
  // Unlike item paths, a prefix whose ".." would climb above the bucket is refused rather than
  // clamped. Leading slashes and backslashes are dropped, a trailing slash is dropped, and "a/.."
  // cleans to nothing.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"nightly", "nightly"},
           {"a//b/./c", "a/b/c"},
           {"a/b/../c", "a/c"},
           {"a/..", ""},
           {".", ""},
           {"a\\b", "a/b"},
           {"notes..d", "notes..d"},
           {"/rooted", "rooted"},
           {"//backups/", "backups"},
           {"/", ""},
           {"//", ""},
           {"\\backups", "backups"},
           {"/./a", "a"},
           {"..", std::nullopt},
           {"../escape", std::nullopt},
           {"../../escape", std::nullopt},
           {"a/../..", std::nullopt},
           {"a/../../b", std::nullopt},
           {"..\\other-bucket", std::nullopt},
           {"/../x", std::nullopt},
           {"//..", std::nullopt},
       }) {
    auto got = CleanS3Prefix(c.prefix);
    if (c.cleaned) {
      ASSERT_TRUE(got.has_value()) << c.prefix << ": " << got.error().message();
      EXPECT_EQ(*got, *c.cleaned) << c.prefix;
    } else {
      ASSERT_FALSE(got.has_value()) << c.prefix << " gave " << *got;
      EXPECT_EQ(got.error().message(), fmt::format("prefix {:?} climbs above the bucket", c.prefix));
    }
  }
  // The factory itself accepts a climbing prefix; the refusal shows up at the first key built from
  // it.
  auto d = NewS3Destination("b", "../../escape", "", "", "");
  auto key = d->ObjectKey("a.txt");
  ASSERT_FALSE(key.has_value()) << *key;
  EXPECT_EQ(key.error().message(), "prefix \"../../escape\" climbs above the bucket");
  // "a/./b/" cleans to "a/b", so the path "x" gives the key "a/b/x".
  EXPECT_EQ(NewS3Destination("b", "a/./b/", "", "", "")->ObjectKey("x").value(), "a/b/x");
}

TEST(NewS3Destination, AppliesItsDefaults) {
  // Prefix() collapses "backups//" to "backups/" and keeps one trailing slash. Without part size
  // or concurrency given, these are 10 MiB and 5, and acceleration is off.
  auto d = NewS3Destination("b", "backups//", "eu-west-1", "work", "GLACIER_IR");
  EXPECT_EQ(d->Prefix(), "backups/");
  EXPECT_EQ(d->PartSize(), 10 * 1024 * 1024);
  EXPECT_EQ(d->Concurrency(), 5);
  EXPECT_FALSE(d->UseAcceleration());
  EXPECT_EQ(d->StorageClass(), "GLACIER_IR");
  // A part size given in MiB is multiplied out, so 64 becomes 64 × 1024 × 1024. Negative values,
  // as in the next destination, fall back to the defaults.
  auto e = NewS3Destination("b", "p", "", "", "", true, 64, 12);
  EXPECT_EQ(e->Prefix(), "p");
  EXPECT_EQ(e->PartSize(), 64 * 1024 * 1024);
  EXPECT_EQ(e->Concurrency(), 12);
  auto f = NewS3Destination("b", "", "", "", "", false, -3, -1);
  EXPECT_EQ(f->PartSize(), 10 * 1024 * 1024);
  EXPECT_EQ(f->Concurrency(), 5);
  // Each key is the cleaned prefix, a slash and the cleaned path; when the prefix cleans to
  // nothing, as "//" and "/" do, there is no leading slash.
  for (const auto& [prefix, path, key] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"backups/", "a/b.txt", "backups/a/b.txt"},
           {"backups//", "a/b.txt", "backups/a/b.txt"},
           {"", "dir\\file.txt", "dir/file.txt"},
           {"p", "../x", "p/x"},
           {"/backups", "a.txt", "backups/a.txt"},
           {"//", "a.txt", "a.txt"},
           {"/", "/a.txt", "a.txt"},
       }) {
    EXPECT_EQ(NewS3Destination("b", prefix, "", "", "")->ObjectKey(path).value(), key) << prefix << " " << path;
  }
  // The chain's failure is the configuration's.
  auto g = NewS3Destination("b", "", "", "no-such-profile", "");
  // Only the two file variables are set, pointing at paths that do not exist, so the named profile
  // cannot be found. The error names the profile and both paths.
  platform::s3::LoadOptions lo;
  lo.env = [](const std::string& n) -> std::optional<std::string> {
    if (n == "AWS_SHARED_CREDENTIALS_FILE") return "/nonexistent/c";
    if (n == "AWS_CONFIG_FILE") return "/nonexistent/f";
    return std::nullopt;
  };
  g->SetLoadOptions(lo);
  auto st = g->Connect(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "failed to load AWS config: profile no-such-profile not found in /nonexistent/c or /nonexistent/f");
}

}  // namespace
}  // namespace orvane::destinations

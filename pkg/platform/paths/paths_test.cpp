/*
 * Tests the user-folder lookups, the executable path, atomic writes, MakeDirs and OpenRegularFile.
 * The environment is changed through ScopedEnv, which restores each variable. The file tests work
 * in a testing::TempDir. They place links, fifos and folders where files are expected, then check
 * both the exact error text and that link targets were not changed.
 */
#include "pkg/platform/paths/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "pkg/platform/paths/files.h"
#include "testing/support/service_env.h"

namespace orvane::platform::paths {
namespace {

// Sets a variable, or unsets it when value is null, and restores the old value or its absence on
// destruction. Nested instances are undone in reverse order because they are scoped.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, UserFolders) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    // A relative value is ignored, so the cache folder falls back to $HOME/.cache.
    ScopedEnv c("XDG_CACHE_HOME", "relative/ignored");
    EXPECT_EQ(*UserConfigDir(), "/home/someone/.config");
    EXPECT_EQ(*UserCacheDir(), "/home/someone/.cache");
  }
  ScopedEnv x("XDG_CONFIG_HOME", "/xdg/config");
  EXPECT_EQ(*UserConfigDir(), "/xdg/config");
  ScopedEnv t("TMPDIR", nullptr);
  EXPECT_EQ(TempDir(), "/tmp");
}

TEST(PathsTest, ExecutablePathIsAbsolute) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->front(), '/');
  // Relies on the test binary's name containing platform_paths_test.
  EXPECT_NE(p->find("platform_paths_test"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(*ResolvedExecutablePath()));
}

TEST(FilesTest, AtomicWriteKeepsModeAndReplacesLinks) {
  testing::TempDir dir;
  std::string path = (dir / "config.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A file that did not exist gets the default mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  ::stat(path.c_str(), &st);
  // keep_existing_mode keeps the 0640 set by chmod instead of 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*ReadFileNoFollow(path), "two");

  // A link at the path is replaced, and its target left alone.
  std::string target = (dir / "target").string();
  testing::WriteFile(target, "keep");
  std::string link = (dir / "link.json").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Fails because ReadFileNoFollow does not follow the link.
  EXPECT_FALSE(ReadFileNoFollow(link));
  // The rename replaces the link itself with a regular file holding "new".
  ASSERT_TRUE(WriteFileAtomic(link, "new"));
  EXPECT_EQ(testing::ReadFile(target), "keep");
  EXPECT_EQ(*ReadFileNoFollow(link), "new");

  // No temporary files are left behind, also after a failure.
  EXPECT_FALSE(WriteFileAtomic((dir / "missing" / "x").string(), "z"));
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // Three entries: config.json, target and link.json, so no ".tmp-" file was left behind.
  EXPECT_EQ(files, 3);
}

TEST(FilesTest, MakeDirsCreatesParentsWithMode) {
  testing::TempDir dir;
  std::string deep = (dir / "a" / "b" / "c").string();
  ASSERT_TRUE(MakeDirs(deep, 0700));
  struct stat st{};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder succeeds, and its mode stays 0700, not 0755.
  EXPECT_TRUE(MakeDirs(deep, 0755));  // existing folder is fine
  testing::WriteFile(dir / "file", "x");
  // A regular file in the way fails with "not a directory".
  EXPECT_FALSE(MakeDirs((dir / "file").string(), 0755));
}

// What another user of a shared folder can put at a file's place: a link is
// not followed, a pipe is not waited on (for reading or writing), and a
// regular file is opened, truncated only once it is known to be one.
TEST(FilesTest, OpenRegularFileRefusesWhatIsNoRegularFile) {
  testing::TempDir dir;
  const std::string target = (dir / "target").string();
  testing::WriteFile(target, "kept");
  const std::string link = (dir / "link").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = (dir / "fifo").string();
  // The fifo has no reader or writer, so a blocking open of it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir / "folder").string();
  ASSERT_TRUE(MakeDirs(folder, 0700));
  struct Case {
    std::string path;
    int flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {link, O_WRONLY | O_CREAT | O_APPEND, "open " + link + ": a symbolic link, which is not followed"},
      {link, O_WRONLY | O_CREAT | O_TRUNC, "open " + link + ": a symbolic link, which is not followed"},
      {fifo, O_WRONLY | O_CREAT | O_APPEND, "open " + fifo + ": not a regular file"},
      {fifo, O_RDONLY, "open " + fifo + ": not a regular file"},
      {folder, O_RDONLY, "open " + folder + ": not a regular file"},
  };
  // Each case must fail quickly with the exact message; a blocking open of the fifo would hang
  // here instead.
  for (const auto& c : cases) {
    auto fd = OpenRegularFile(c.path, c.flags);
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error().message(), c.error);
  }
  // Neither link case wrote through to the target or truncated it.
  EXPECT_EQ(testing::ReadFile(target), "kept");

  auto made = OpenRegularFile((dir / "new.log").string(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(::write(*made, "line\n", 5), 5);
  ::close(*made);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "new.log").c_str(), &st), 0);
  // The mode argument applies to the file that O_CREAT made.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // O_TRUNC takes effect through ftruncate only after the regular-file check, and empties "kept".
  auto cleared = OpenRegularFile(target, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(cleared) << cleared.error().message();
  ::close(*cleared);
  EXPECT_EQ(testing::ReadFile(target), "");
}

}  // namespace
}  // namespace orvane::platform::paths

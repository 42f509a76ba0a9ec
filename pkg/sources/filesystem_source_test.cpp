/*
 * Tests for FileSystemSource: listing order and metadata, how roots are taken (relative,
 * slash-ended, reached through links), which read paths are refused, how links and special entries
 * are listed or passed over, the checks that fail a stream when its file changes, cancellation,
 * and entries that cannot be read. ListAll, Paths and ReadThrough turn a listing or a read into
 * plain values, with any failure folded into the result, so each expectation compares whole
 * strings or vectors. Several tests then run the same source through executor::FileExecutor with a
 * FakeDestination to show how each listed entry fares in a whole job. AsUnprivileged repeats
 * permission cases as another user when the tests run as root.
 */
#include "pkg/sources/filesystem_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <future>

#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/executor/file_executor.h"
#include "testing/support/service_env.h"
#include "testing/support/transfer_fakes.h"

namespace orvane::sources {
namespace {

namespace fs = std::filesystem;
using base::Context;

// What one listing produced: every item received, and the error it ended with, if any.
struct Listed {
  std::vector<core::FileInfo> items;
  std::optional<base::Error> error;
};

// Drains the Files channel until Recv yields nothing, and only then takes one value from Errors;
// an empty result there leaves `error` unset, meaning the listing ended without error.
Listed ListAll(FileSystemSource& src, const Context& ctx = Context::Background()) {
  Listed out;
  auto listing = src.ListFiles(ctx);
  while (auto item = listing->Files().Recv()) out.items.push_back(*item);
  if (auto e = listing->Errors().Recv()) out.error = *e;
  return out;
}

// Folders get a trailing "/", so a single string shows both path and IsDir, e.g. "a/sub/".
std::vector<std::string> Paths(const Listed& l) {
  std::vector<std::string> out;
  for (const auto& i : l.items) out.push_back(i.Path + (i.IsDir ? "/" : ""));
  return out;
}

// A failed open or read becomes "ERROR: " plus the message, so callers compare one string; Close
// is expected to succeed even when ReadAll failed.
std::string ReadThrough(FileSystemSource& src, const std::string& path) {
  auto r = src.ReadFile(Context::Background(), path);
  if (!r) return "ERROR: " + r.error().message();
  auto data = base::ReadAll(**r);
  EXPECT_TRUE((*r)->Close().has_value());
  return data ? *data : "ERROR: " + data.error().message();
}

// Byte order puts "B/" before "a/" because upper-case letters sort below lower-case ones, and each
// folder comes straight before its own contents; an empty folder is still listed.
TEST(FileSystemSource, ListsFoldersBeforeTheirContentsInByteOrder) {
  testing::TempDir dir;
  testing::WriteFile(dir / "c.txt", "cc");
  testing::WriteFile(dir / "a/b.txt", "bbb");
  testing::WriteFile(dir / "B/z", "");
  testing::WriteFile(dir / "a/sub/deep.bin", std::string(5000, 'x'));
  fs::create_directories(dir / "empty");
  FileSystemSource src(dir.str());
  ASSERT_TRUE(src.Connect(Context::Background()).has_value());
  Listed l = ListAll(src);
  ASSERT_FALSE(l.error) << l.error->message();
  EXPECT_EQ(Paths(l), (std::vector<std::string>{"B/", "B/z", "a/", "a/b.txt", "a/sub/", "a/sub/deep.bin", "c.txt",
                                                "empty/"}));
  // Size and ModifiedTime must match lstat of the entry itself, with the time in whole seconds, as
  // InfoOf stores it.
  for (const auto& i : l.items) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir.str() + "/" + i.Path).c_str(), &st), 0);
    EXPECT_EQ(i.Size, st.st_size) << i.Path;
    EXPECT_EQ(i.ModifiedTime, st.st_mtim.tv_sec) << i.Path;
  }
  // Index 3 in the order above is a/b.txt, whose three bytes "bbb" give size 3.
  EXPECT_EQ(l.items[3].Size, 3);
  EXPECT_EQ(ReadThrough(src, "a/b.txt"), "bbb");
  EXPECT_EQ(src.GetType(), "FileSystem");
}

TEST(FileSystemSource, EmptyRootListsNothing) {
  testing::TempDir dir;
  FileSystemSource src(dir.str());
  ASSERT_TRUE(src.Connect(Context::Background()).has_value());
  Listed l = ListAll(src);
  EXPECT_TRUE(l.items.empty());
  EXPECT_FALSE(l.error);
}

// After a failed Connect the source stays unconnected, so ReadFile refuses with "source not
// connected" before looking at the path.
TEST(FileSystemSource, ConnectRefusesMissingEmptyAndFileRoots) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file", "x");
  struct Case {
    std::string root;
    std::string want;
  };
  // The empty root is passed to stat as is and fails with ENOENT; SysError prints the empty path,
  // hence "stat : no such".
  const Case cases[] = {
      {(dir / "file").string(), "source path " + (dir / "file").string() + " is not a directory"},
      {(dir / "missing").string(), "failed to access source path " + (dir / "missing").string() + ": stat " +
                                       (dir / "missing").string() + ": no such file or directory"},
      {"", "failed to access source path : stat : no such file or directory"},
  };
  for (const auto& c : cases) {
    FileSystemSource src(c.root);
    auto st = src.Connect(Context::Background());
    ASSERT_FALSE(st.has_value()) << c.root;
    EXPECT_EQ(st.error().message(), c.want);
    auto r = src.ReadFile(Context::Background(), "file");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "source not connected");
  }
}

// Paths are cleaned before the ".." check, so "a//x/../b.txt" collapses to "a/b.txt" and is read,
// while a name that merely contains two dots is untouched.
TEST(FileSystemSource, ReadFileRefusesOnlyClimbingPaths) {
  testing::TempDir dir;
  testing::WriteFile(dir / "data/notes..txt", "two dots in a name");
  testing::WriteFile(dir / "data/a/b.txt", "inside");
  testing::WriteFile(dir / "data2/secret", "outside");
  testing::WriteFile(dir / "secret", "outside");
  FileSystemSource src((dir / "data").string());
  ASSERT_TRUE(src.Connect(Context::Background()).has_value());

  EXPECT_EQ(ReadThrough(src, "notes..txt"), "two dots in a name");
  EXPECT_EQ(ReadThrough(src, "a/./b.txt"), "inside");
  EXPECT_EQ(ReadThrough(src, "a//x/../b.txt"), "inside");
  // Each of these still holds a ".." element after cleaning, e.g. "a/../../data2/secret" becomes
  // "../data2/secret"; "../data/a/b.txt" would land back inside the root yet is refused all the
  // same, and the message quotes the path as given.
  for (std::string bad : {"../secret", "../data2/secret", "a/../../data2/secret", "../data/a/b.txt", ".."}) {
    EXPECT_EQ(ReadThrough(src, bad), "ERROR: invalid path: " + bad);
  }
  // A rooted path stays below the root.
  EXPECT_EQ(ReadThrough(src, "/a/b.txt"), "inside");
  // Cleaning "/../secret" leaves "/secret", which is joined below the root as data/secret; that
  // file does not exist, so open fails there instead of reaching the secret one level up.
  EXPECT_EQ(ReadThrough(src, "/../secret"),
            "ERROR: failed to open file /../secret: open " + (dir / "data/secret").string() +
                ": no such file or directory");
}

// Relative roots resolve against the current directory, which the test changes and restores on
// exit; each spelling must list and read the same file.
TEST(FileSystemSource, RelativeAndSlashEndedRootsRead) {
  testing::TempDir dir;
  testing::WriteFile(dir / "data/x", "relative");
  auto old = fs::current_path();
  fs::current_path(dir.path());
  base::ScopeExit back([&] { fs::current_path(old); });
  for (std::string root : {"./data", "data/", "./data/", "data"}) {
    FileSystemSource src(root);
    ASSERT_TRUE(src.Connect(Context::Background()).has_value()) << root;
    EXPECT_EQ(Paths(ListAll(src)), std::vector<std::string>{"x"}) << root;
    EXPECT_EQ(ReadThrough(src, "x"), "relative") << root;
  }
  // With root "." the joined path "data/x" stays relative; WithinRoot accepts it because it
  // neither starts with "/" nor climbs with "..".
  FileSystemSource dot(".");
  ASSERT_TRUE(dot.Connect(Context::Background()).has_value());
  EXPECT_EQ(ReadThrough(dot, "data/x"), "relative");
}

TEST(FileSystemSource, LinksAreListedAsThemselvesAndReadThrough) {
  testing::TempDir dir;
  testing::WriteFile(dir / "target/content.txt", "the target's content");
  fs::create_directories(dir / "root");
  fs::create_symlink(dir / "target/content.txt", dir / "root/link.txt");
  fs::create_directory_symlink(dir / "target", dir / "root/linkdir");
  FileSystemSource src((dir / "root").string());
  auto sink = std::make_shared<observability::MemorySink>();
  src.SetLogger(observability::NewLoggerWithOutputs(observability::LogConfig{}, {{sink, false}}));
  ASSERT_TRUE(src.Connect(Context::Background()).has_value());
  Listed l = ListAll(src);
  ASSERT_FALSE(l.error);
  // The link to a file is listed with the size of what a read yields; the
  // link to a folder as a folder, with the link's own size, and not walked
  // into.
  ASSERT_EQ(Paths(l), (std::vector<std::string>{"link.txt", "linkdir/"}));
  EXPECT_EQ(l.items[0].Size, static_cast<std::int64_t>(std::string("the target's content").size()));
  // A link listed as a folder keeps lstat's size, which for a symbolic link is the length of the
  // target path it stores.
  EXPECT_EQ(l.items[1].Size, static_cast<std::int64_t>((dir / "target").string().size()));
  EXPECT_EQ(ReadThrough(src, "link.txt"), "the target's content");
  // The file link is not skipped, so the info line for linkdir is the only one logged.
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u) << sink->Text();
  EXPECT_NE(lines[0].find("\tinfo\t"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Skipping symbolic link to a folder"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("linkdir"), std::string::npos) << lines[0];

  // Through the engine the job completes: the file link is read through, the
  // folder link passed over.
  executor::FileExecutor engine(observability::NewLoggerWithOutputs(observability::LogConfig{}, {{sink, false}}), 4);
  // FakeDestination counts writes per path; linkdir never appears because the engine passes over
  // folders.
  orvane::testing::FakeDestination dst;
  auto job = models::NewMigrationJob("links", models::MigrationMode::InitialMigration, "s", "d");
  ASSERT_TRUE(job->Start().has_value());
  ASSERT_TRUE(engine.ExecuteFileMigration(Context::Background(), job, src, dst, {}).has_value());
  auto snap = job->Snapshot();
  EXPECT_EQ(snap.State, models::MigrationState::Completed) << snap.ErrorMessage.value_or("");
  EXPECT_EQ(dst.Written(), (std::map<std::string, int>{{"link.txt", 1}}));

}

// A share mounted elsewhere and linked into place: the root is followed
// whether or not it ends with "/", also through a link to a link; the links
// inside it keep their rules.
TEST(FileSystemSource, RootReachedThroughALinkIsWalked) {
  testing::TempDir dir;
  testing::WriteFile(dir / "share-real/a.txt", "alpha");
  testing::WriteFile(dir / "share-real/sub/b.txt", "beta");
  testing::WriteFile(dir / "elsewhere/c.txt", "gamma");
  // sublink sits inside the share and leads outside it; it must be listed as a folder but not
  // walked, so elsewhere/c.txt never shows.
  fs::create_directory_symlink(dir / "elsewhere", dir / "share-real/sublink");
  fs::create_directory_symlink(dir / "share-real", dir / "share");
  fs::create_directory_symlink(dir / "share", dir / "share2");
  const std::vector<std::string> want = {"a.txt", "sub/", "sub/b.txt", "sublink/"};
  // The same tree is reached through a link, the link with a trailing slash, and a link to that
  // link.
  for (const std::string& root : {(dir / "share").string(), (dir / "share").string() + "/", (dir / "share2").string()}) {
    FileSystemSource src(root);
    ASSERT_TRUE(src.Connect(Context::Background()).has_value()) << root;
    Listed l = ListAll(src);
    ASSERT_FALSE(l.error) << root << ": " << l.error->message();
    EXPECT_EQ(Paths(l), want) << root;
    EXPECT_EQ(ReadThrough(src, "sub/b.txt"), "beta") << root;
  }

  // Through the engine every file is copied and counted.
  FileSystemSource src((dir / "share").string());
  executor::FileExecutor engine(observability::NewLoggerWithOutputs(observability::LogConfig{},
                                                                    {{std::make_shared<observability::MemorySink>(), false}}),
                                4);
  orvane::testing::FakeDestination dst;
  auto job = models::NewMigrationJob("linked root", models::MigrationMode::InitialMigration, "s", "d");
  ASSERT_TRUE(job->Start().has_value());
  ASSERT_TRUE(engine.ExecuteFileMigration(Context::Background(), job, src, dst, {}).has_value());
  auto snap = job->Snapshot();
  EXPECT_EQ(snap.State, models::MigrationState::Completed) << snap.ErrorMessage.value_or("");
  EXPECT_EQ(dst.Written(), (std::map<std::string, int>{{"a.txt", 1}, {"sub/b.txt", 1}}));
  // Two files, "alpha" and "beta": 5 + 4 = 9 bytes.
  EXPECT_EQ(snap.FilesTransferred, 2);
  EXPECT_EQ(snap.BytesTransferred, 9);

  // A root link that no longer leads to a folder fails the listing rather
  // than listing nothing.
  FileSystemSource moved((dir / "share").string());
  ASSERT_TRUE(moved.Connect(Context::Background()).has_value());
  fs::remove(dir / "share");
  fs::create_symlink(dir / "share-real/a.txt", dir / "share");
  Listed gone = ListAll(moved);
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->message(), fmt::format("source path {} is not a directory", (dir / "share").string()));
}

// Both reads run on another thread with a ten-second limit; an open that waited for a writer on
// the FIFO would leave the future unready. The folder opens read-only without error, and fstat
// then refuses it as not a regular file.
TEST(FileSystemSource, RefusesFifosAndFoldersWithoutBlocking) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  FileSystemSource src(dir.str());
  ASSERT_TRUE(src.Connect(Context::Background()).has_value());
  auto pending = std::async(std::launch::async, [&] {
    return std::pair{ReadThrough(src, "pipe"), ReadThrough(src, "folder")};
  });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "opening a FIFO blocked";
  auto [pipe, folder] = pending.get();
  EXPECT_EQ(pipe, "ERROR: failed to open file pipe: open " + (dir / "pipe").string() + ": not a regular file");
  EXPECT_EQ(folder, "ERROR: failed to open file folder: open " + (dir / "folder").string() + ": not a regular file");
}

// Reads the stream in pieces of 4096 bytes, calling `between` once after the
// first piece; the data read, or "ERROR: " and the message.
std::string ReadChangingMidway(FileSystemSource& src, const std::string& path, const std::function<void()>& between) {
  auto r = src.ReadFile(Context::Background(), path);
  if (!r) return "ERROR: " + r.error().message();
  std::string out;
  char buf[4096];
  // `first` is true only on the first pass, so `between` runs once, after the first piece has been
  // read and before the rest.
  for (bool first = true;; first = false) {
    auto got = (*r)->Read(buf, sizeof buf);
    if (!got) return "ERROR: " + got.error().message();
    if (*got == 0) break;
    out.append(buf, *got);
    if (first) between();
  }
  return out;
}

TEST(FileSystemSource, FileChangedWhileReadFailsTheStream) {
  testing::TempDir dir;
  // 100000 bytes leave most of the file unread when the change happens after the first 4096-byte
  // piece.
  const std::string original(100000, 'o');
  const std::string path = (dir / "f").string();
  // The expected message, with the size at opening fixed at 100000 and the number of bytes read
  // when the change was noticed.
  auto changed = [&](std::int64_t read) {
    return "ERROR: file changed while it was read: " + path + " (100000 bytes, " + std::to_string(read) + " read)";
  };
  // With in|out the stream opens without truncating, so the same 100000 bytes are overwritten in
  // place; with app the text is added at the end.
  auto rewrite = [&](const std::string& content, std::ios::openmode mode) {
    std::ofstream(path, std::ios::binary | mode) << content;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  // Truncated to 5000: reading stops at 5000, end of file comes with 5000 read against 100000, so
  // changed(5000). Rewritten in place or touched: all 100000 bytes are read, but fstat at end of
  // file shows a new modification time, so changed(100000).
  const Case cases[] = {
      {"truncated", [&] { fs::resize_file(path, 5000); }, changed(5000)},
      // 24 pieces of 4096 and 1696 bytes left, then the ten appended.
      {"grown", [&] { rewrite("0123456789", std::ios::app); }, changed(100010)},
      {"rewritten in place", [&] { rewrite(std::string(100000, 'n'), std::ios::in | std::ios::out); },
       changed(100000)},
      {"touched", [&] { fs::last_write_time(path, fs::file_time_type::clock::now()); }, changed(100000)},
      // The open file is the old one, read whole and unchanged.
      {"replaced by a rename", [&] {
         testing::WriteFile(dir / "new", "new content");
         fs::rename(dir / "new", path);
       }, original},
      {"unchanged", [] {}, original},
  };
  FileSystemSource src(dir.str());
  ASSERT_TRUE(src.Connect(Context::Background()).has_value());
  // Each case writes the file afresh, so no change from an earlier case carries over.
  for (const auto& c : cases) {
    testing::WriteFile(path, original);
    // An old modification time, so that a change in the same clock tick as
    // the writing above still shows.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    EXPECT_EQ(ReadChangingMidway(src, "f", c.change), c.want) << c.name;
  }
}

TEST(FileSystemSource, PassesOverEntriesThatCannotBeCopied) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.txt", "first");
  testing::WriteFile(dir / "z.txt", "last");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  base::ScopeExit close_sock([&] { ::close(sock); });
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  fs::create_symlink("/dev/null", dir / "device");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_symlink("loop", dir / "loop");
  fs::create_symlink(dir / "fifo", dir / "to-fifo");
  fs::create_symlink(dir / "z.txt", dir / "to-z");
  // Walk visits names in byte order and logs each skip as it meets it, so the warnings come in
  // this order.
  std::vector<std::pair<std::string, std::string>> want_skipped = {
      {"dangling", "Skipping symbolic link to nothing"},
      {"device", "Skipping symbolic link to a device file: not a regular file"},
      {"fifo", "Skipping named pipe: not a regular file"},
      {"loop", "Skipping symbolic link loop: too many levels of symbolic links"},
      {"sock", "Skipping socket: not a regular file"},
      {"to-fifo", "Skipping symbolic link to a named pipe: not a regular file"},
  };
  // A device node itself where this machine lets us make one.
  if (::mknod((dir / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
    want_skipped.insert(want_skipped.begin() + 4, {"null", "Skipping device file: not a regular file"});

  auto sink = std::make_shared<observability::MemorySink>();
  auto logger = observability::NewLoggerWithOutputs(observability::LogConfig{}, {{sink, false}});
  FileSystemSource src(dir.str());
  src.SetLogger(logger);
  ASSERT_TRUE(src.Connect(Context::Background()).has_value());
  Listed l = ListAll(src);
  ASSERT_FALSE(l.error) << l.error->message();
  // to-z leads to a regular file and so is listed, with z.txt's size, among the real files.
  EXPECT_EQ(Paths(l), (std::vector<std::string>{"a.txt", "to-z", "z.txt"}));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), want_skipped.size()) << sink->Text();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("\twarn\t"), std::string::npos) << lines[i];
    // Each sink line carries the level and the message between tabs and the path in quotes, which
    // is what these searches rely on.
    EXPECT_NE(lines[i].find("\t" + want_skipped[i].second + "\t"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("\"" + want_skipped[i].first + "\""), std::string::npos) << lines[i];
  }

  // Through the engine the job completes with the regular files, also those
  // listed after the entries passed over.
  executor::FileExecutor engine(logger, 4);
  orvane::testing::FakeDestination dst;
  auto job = models::NewMigrationJob("special", models::MigrationMode::InitialMigration, "s", "d");
  ASSERT_TRUE(job->Start().has_value());
  ASSERT_TRUE(engine.ExecuteFileMigration(Context::Background(), job, src, dst, {}).has_value());
  auto snap = job->Snapshot();
  EXPECT_EQ(snap.State, models::MigrationState::Completed) << snap.ErrorMessage.value_or("");
  EXPECT_EQ(dst.Written(), (std::map<std::string, int>{{"a.txt", 1}, {"to-z", 1}, {"z.txt", 1}}));
}

// Runs `fn` as an unprivileged user in a child when the test runs as root
// (root reads every file); its text comes back through a pipe.
std::string AsUnprivileged(const std::function<std::string()>& fn) {
  // A non-root caller runs `fn` in place; only root forks.
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    // The group is dropped before the user, since after setuid the child could no longer change
    // its group. Exit codes 2 and 3 separate a failed drop from a short write, and _exit ends the
    // child without running the parent's exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string got = fn();
    ssize_t n = ::write(fds[1], got.data(), got.size());
    ::_exit(n == static_cast<ssize_t>(got.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // The parent closed its write end, so the read sees end of file once the child exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any child failure comes back as "child status N", which then fails the caller's comparison.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child status " + std::to_string(status);
  return got;
}

// The folder is opened to 0755 so another user can list it; locked is a regular file and so is
// listed, but its open fails with permission denied.
TEST(FileSystemSource, RegularFileThatCannotBeReadStillFailsItsItem) {
  testing::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  testing::WriteFile(dir / "a.txt", "readable");
  testing::WriteFile(dir / "locked", "secret");
  fs::permissions(dir / "locked", fs::perms::none);
  // Reading from the start of a process's memory fails with an input/output
  // error, for root too.
  fs::create_symlink("/proc/self/mem", dir / "mem");

  auto run = [&] {
    FileSystemSource src(dir.str());
    if (!src.Connect(Context::Background())) return std::string("connect failed");
    Listed l = ListAll(src);
    // Listing and read result joined into one string so it can cross the pipe from the child.
    return base::Join(Paths(l), ",") + "|" + ReadThrough(src, "locked");
  };
  EXPECT_EQ(AsUnprivileged(run),
            "a.txt,locked,mem|ERROR: failed to open file locked: open " + (dir / "locked").string() +
                ": permission denied");

  // Through the engine the unreadable file fails the job.
  fs::remove(dir / "locked");
  FileSystemSource src(dir.str());
  ASSERT_TRUE(src.Connect(Context::Background()).has_value());
  executor::FileExecutor engine(observability::NewLoggerWithOutputs(observability::LogConfig{}, {}), 4);
  orvane::testing::FakeDestination dst;
  auto job = models::NewMigrationJob("unreadable", models::MigrationMode::InitialMigration, "s", "d");
  ASSERT_TRUE(job->Start().has_value());
  ASSERT_FALSE(engine.ExecuteFileMigration(Context::Background(), job, src, dst, {}).has_value());
  auto snap = job->Snapshot();
  EXPECT_EQ(snap.State, models::MigrationState::Failed);
  EXPECT_EQ(snap.ErrorMessage.value_or(""),
            "failed to write file mem: read " + (dir / "mem").string() + ": input/output error");
}

// 300 files make a walk long enough to stop part way: one item is received, then the context is
// cancelled.
TEST(FileSystemSource, CancellingEndsTheListingWithoutAnError) {
  testing::TempDir dir;
  for (int i = 0; i < 300; ++i) testing::WriteFile(dir / ("f" + std::to_string(i)), "");
  FileSystemSource src(dir.str());
  ASSERT_TRUE(src.Connect(Context::Background()).has_value());
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto listing = src.ListFiles(ctx);
  ASSERT_TRUE(listing->Files().Recv().has_value());
  cancel();
  std::size_t rest = 0;
  while (listing->Files().Recv()) ++rest;
  // Items already handed over before the walk saw the cancellation may still arrive; fewer than
  // all 299 remaining shows it stopped early.
  EXPECT_LT(rest, 299u) << "the walk went on after cancellation";
  // ListFiles turns a walk stopped by a done context into success, so no error reaches the
  // channel.
  EXPECT_FALSE(listing->Errors().Recv().has_value());
}

// ReadDirNames fails on locked before the folder is emitted, and the error ends the whole walk, so
// z.txt is never reached.
TEST(FileSystemSource, UnreadableFolderStopsTheWalkUnreported) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.txt", "");
  testing::WriteFile(dir / "locked/inner", "");
  testing::WriteFile(dir / "z.txt", "");
  fs::permissions(dir / "locked", fs::perms::none);
  // Permissions are given back so the temporary folder can be removed afterwards.
  base::ScopeExit restore([&] { fs::permissions(dir / "locked", fs::perms::owner_all); });
  auto list = [&] {
    FileSystemSource src(dir.str());
    if (!src.Connect(Context::Background())) return std::string("connect failed");
    Listed l = ListAll(src);
    std::string out = base::Join(Paths(l), ",");
    return out + "|" + (l.error ? l.error->message() : "no error");
  };
  std::string want = "a.txt|open " + (dir / "locked").string() + ": permission denied";
  // Root reads every folder: AsUnprivileged lists as another user then.
  EXPECT_EQ(AsUnprivileged(list), want);
}

}  // namespace
}  // namespace orvane::sources

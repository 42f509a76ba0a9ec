/*
 * Hashes files with SHA-256 and puts executables in place so that the target path never holds a
 * half-written file. CopyFd is the shared loop: it reads an open descriptor to its end, hashing
 * each piece and writing it on, so CreateBackup and StageBeside copy and hash in one pass.
 * CreateBackup claims a fresh name with O_EXCL, and StageBeside creates a mkostemp file in the
 * target's own folder. Both fsync and close before returning a path, and unlink their file on any
 * earlier failure. CopyFile restores a backup by staging it beside the executable and calling the
 * given rename; SyncDir makes such a rename durable.
 */
#include "pkg/upgrade/install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/platform/paths/fd.h"
#include "pkg/platform/paths/paths.h"

namespace orvane::upgrade {

namespace fs = std::filesystem;
using base::Err;
using base::Errorf;
using platform::paths::Fd;
using platform::paths::WriteAll;

namespace {

// Buffer size for CopyFd and HashFile: 32 KiB per read, so a file of any size is hashed in bounded
// memory.
constexpr std::size_t kCopyPiece = 32 * 1024;

// Compiled once on first use; a function-local static is initialised thread-safely, so concurrent
// callers share one pattern.
const RE2& DigestPattern() {
  static const RE2 re("^[a-f0-9]{64}$");
  return re;
}

// Lower-case hex SHA-256, fed piece by piece.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finalises the context, so each Hasher yields one digest. Each byte becomes two characters,
  // high nibble first (0x3c gives "3c"), so SHA-256's 32 bytes give the 64 characters
  // IsSHA256Digest accepts.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Copies the open file `in` into `out`, hashing what it copies.
base::Result<std::string> CopyFd(int in, const std::string& in_path, int out, const std::string& out_path) {
  Hasher h;
  std::vector<char> buf(kCopyPiece);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    // A read interrupted by a signal is retried; any other error ends the copy and names the input
    // path.
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(Errno("read", in_path));
    }
    if (r == 0) break;
    // Each piece is hashed before it is written, so the digest covers exactly the bytes passed to
    // WriteAll.
    h.Update(buf.data(), static_cast<std::size_t>(r));
    if (auto st = WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(r)), out_path); !st) return Err(st.error());
  }
  return h.Hex();
}

}  // namespace

// Upper-case hex is rejected, which is why callers lower-case published digests before checking
// them.
bool IsSHA256Digest(std::string_view d) { return RE2::FullMatch(d, DigestPattern()); }

std::string GetBackupDir() {
  std::string base;
  if (auto cache = platform::paths::UserCacheDir(); cache && !cache->empty()) {
    base = *cache;
  } else if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') {
    base = t;
  } else {
    base = "/tmp";
  }
  return (fs::path(base) / "orvane-sync" / "backups").string();
}

base::Error Errno(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

base::Result<std::string> HashFile(const std::string& path) {
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Err(Errno("open", path));
  Hasher h;
  std::vector<char> buf(kCopyPiece);
  for (;;) {
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(Errno("read", path));
    }
    if (r == 0) break;
    h.Update(buf.data(), static_cast<std::size_t>(r));
  }
  return h.Hex();
}

void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

base::Result<std::string> CreateBackup(const std::string& src, const std::string& wanted) {
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Err(Errno("open", src));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Err(Errno("stat", src));
  std::string path = wanted;
  int raw = -1;
  // On EEXIST the name gains a suffix (wanted, wanted.1, wanted.2, …). The loop gives up with that
  // error after the attempt at wanted.100.
  for (int n = 1;; ++n) {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0) break;
    if (errno != EEXIST || n > 100) return Err(Errno("create", path));
    path = wanted + "." + std::to_string(n);
  }
  Fd out(raw);
  bool done = false;
  // Every return before done is set unlinks the partly written backup.
  base::ScopeExit cleanup([&] {
    if (!done) ::unlink(path.c_str());
  });
  if (auto copied = CopyFd(in.get(), src, out.get(), path); !copied) return Err(copied.error());
  // Only the permission bits (st_mode & 0777) are copied onto the file, which was created 0600;
  // setuid, setgid and sticky bits are dropped.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return Err(Errno("chmod", path));
  if (::fsync(out.get()) != 0) return Err(Errno("sync", path));
  if (out.Close() != 0) return Err(Errno("close", path));
  done = true;
  return path;
}

base::Result<std::pair<std::string, std::string>> StageBeside(const std::string& dest, const std::string& src,
                                                                unsigned mode) {
  fs::path d(dest);
  // A hidden temporary name in dest's own folder, e.g. /usr/bin/tool gives
  // /usr/bin/.tool.new-XXXXXX. The later rename therefore stays within one file system.
  std::string tmpl = (d.parent_path() / ("." + d.filename().string() + ".new-XXXXXX")).string();
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Err(Errno("open", src));
  // mkostemp rewrites the XXXXXX in place, so the template is copied into a writable,
  // null-terminated buffer and the real name is read back from it.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd out(::mkostemp(name.data(), O_CLOEXEC));
  if (out.get() < 0) return Err(Errno("create temporary file beside", dest));
  std::string tmp(name.data());
  bool done = false;
  base::ScopeExit cleanup([&] {
    if (!done) ::unlink(tmp.c_str());
  });
  auto digest = CopyFd(in.get(), src, out.get(), tmp);
  if (!digest) return Err(digest.error());
  if (::fchmod(out.get(), mode) != 0) return Err(Errno("chmod", tmp));
  if (::fsync(out.get()) != 0) return Err(Errno("sync", tmp));
  if (out.Close() != 0) return Err(Errno("close", tmp));
  done = true;
  return std::make_pair(tmp, *digest);
}

base::Status CopyFile(const std::string& backup, const std::string& exe,
                      const std::function<base::Status(const std::string& from, const std::string& to)>& rename) {
  struct stat bst {};
  if (::stat(backup.c_str(), &bst) != 0) return Err(Errno("stat", backup));
  auto again = StageBeside(exe, backup, bst.st_mode & 0777);
  if (!again) return Err(again.error());
  // The staged copy is unlinked unless rename succeeds; the rename's own status is returned
  // unchanged.
  base::ScopeExit drop([&] { ::unlink(again->first.c_str()); });
  auto renamed = rename(again->first, exe);
  if (renamed) drop.Dismiss();
  return renamed;
}

base::Status DefaultRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Err(Errorf("rename {} {}: {}", from, to, std::strerror(errno)));
  return {};
}

}  // namespace orvane::upgrade

/*
 * Finds the user's home, configuration, cache and temporary folders from the environment, each
 * with a fallback. Also finds the running program's absolute path and creates chains of folders.
 * The working directory is read once during static initialisation into g_start_dir. ExecutablePath
 * joins a relative executable path to that folder, so later chdir calls do not change the result.
 */
#include "pkg/platform/paths/paths.h"

#include <limits.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace orvane::platform::paths {

namespace {
// An unset variable and an empty one both give "", which callers treat as absent.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string CurrentDir() {
  std::vector<char> buf(PATH_MAX);
  // Gives "" when getcwd fails, for example when the folder was removed or its path is longer than
  // PATH_MAX; callers test for that.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  return buf.data();
}

// Taken before main so that a later chdir cannot change what "started from"
// means.
const std::string g_start_dir = CurrentDir();
}  // namespace

const std::string& StartDir() { return g_start_dir; }

base::Result<std::string> HomeDir() {
  std::string home = Env("HOME");
  // A HOME that is set but empty falls through to the password database.
  if (!home.empty()) return home;
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r fills pw using buf. res stays null when there is no entry, and an empty pw_dir
  // counts as missing too.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  return base::Err("$HOME is not defined");
}

base::Result<std::string> UserConfigDir() {
#ifdef __APPLE__
  auto home = HomeDir();
  if (!home) return home;
  return *home + "/Library/Application Support";
#else
  std::string x = Env("XDG_CONFIG_HOME");
  // Only an absolute value counts; a relative one is ignored, as the paths test checks.
  if (!x.empty() && x.front() == '/') return x;
  auto home = HomeDir();
  if (!home) return base::Err("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
#endif
}

base::Result<std::string> UserCacheDir() {
#ifdef __APPLE__
  auto home = HomeDir();
  if (!home) return home;
  return *home + "/Library/Caches";
#else
  std::string x = Env("XDG_CACHE_HOME");
  if (!x.empty() && x.front() == '/') return x;
  auto home = HomeDir();
  if (!home) return base::Err("neither $XDG_CACHE_HOME nor $HOME are defined");
  return *home + "/.cache";
#endif
}

std::string TempDir() {
  std::string t = Env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

base::Result<std::string> ExecutablePath() {
  std::string p;
#ifdef __APPLE__
  uint32_t size = 0;
  // The first call, with a null buffer, only stores the needed size; the buffer then gets one
  // extra byte for the terminator.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return base::Err("cannot find the executable's path");
  p = buf.data();
#else
  // AT_EXECFN is the file name given to execve, which can be relative. The /proc/self/exe fallback
  // is already absolute.
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (execfn && *execfn) {
    p = execfn;
  } else {
    std::error_code ec;
    p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return base::Err(base::Errorf("cannot find the executable's path: {}", ec.message()));
  }
#endif
  if (!p.empty() && p.front() != '/') {
    // A relative start path means nothing without the folder it was relative to.
    if (StartDir().empty()) return base::Err(base::Errorf("cannot make {} absolute: the start folder is unknown", p));
    // For example, start folder "/home/u" and "./bin/tool" give "/home/u/./bin/tool", which
    // lexically_normal turns into "/home/u/bin/tool" without touching the file system.
    p = StartDir() + "/" + p;
  }
  return std::filesystem::path(p).lexically_normal().string();
}

base::Result<std::string> ResolvedExecutablePath() {
  auto p = ExecutablePath();
  if (!p) return p;
  std::error_code ec;
  // canonical follows every link and fails if the file no longer exists.
  auto r = std::filesystem::canonical(*p, ec);
  if (ec) return base::Err(base::Errorf("resolve {}: {}", *p, ec.message()));
  return r.string();
}

base::Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st{};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Err(base::Errorf("mkdir {}: not a directory", dir));
  }
  auto parent = std::filesystem::path(dir).parent_path().string();
  // parent != dir ends the recursion at "/", whose parent is itself. A relative name such as "a"
  // has an empty parent and ends there.
  if (!parent.empty() && parent != dir) {
    auto st2 = MakeDirs(parent, mode);
    if (!st2) return st2;
  }
  // EEXIST is accepted, so a folder created between the stat and the mkdir, for example by another
  // process, is not an error. The mode is reduced by the process umask.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return base::Err(base::Errorf("mkdir {}: {}", dir, std::strerror(errno)));
  return {};
}

}  // namespace orvane::platform::paths

#include "pkg/platform/browser/browser.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "pkg/base/text.h"

namespace orvane::platform::browser {

namespace {

// The program's path on PATH, resolved before forking: only exec and _exit
// may run in the child of a threaded process.
std::string LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') return "";
  for (const auto& dir : base::Split(path, ":")) {
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate.string();
  }
  return "";
}

void CloseFrom(int first) {
#ifdef __linux__
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
  for (int fd = first, n = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < n; ++fd) ::close(fd);
}

class SystemOpener final : public Browser {
 public:
  base::Status Open(std::string_view url) override {
    // An address that starts with "-" would be read as an option.
    if (url.empty() || url.front() == '-') return base::Err(base::Errorf("failed to open browser: invalid address"));
    std::string program = LookPath(OpenerProgram());
    if (program.empty())
      return base::Err(base::Errorf("failed to open browser: {} not found in PATH", OpenerProgram()));
    std::string arg(url);
    std::vector<char*> argv{program.data(), arg.data(), nullptr};

    // The opener may run as long as the browser does, so it runs as a
    // grandchild adopted by init; the child we wait for exits at once.
    pid_t child = ::fork();
    if (child < 0) return base::Err(base::Errorf("failed to open browser: fork: {}", std::strerror(errno)));
    if (child == 0) {
      pid_t grandchild = ::fork();
      if (grandchild == 0) {
        // The browser must not hold our sockets (a callback server's port
        // would stay taken after we exit) nor write to our terminal.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
          ::dup2(null, 0);
          ::dup2(null, 1);
          ::dup2(null, 2);
        }
        CloseFrom(3);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return base::Err(base::Errorf("failed to open browser: wait: {}", std::strerror(errno)));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return base::Err(base::Errorf("failed to open browser: cannot start {}", OpenerProgram()));
    return {};
  }
};

}  // namespace

const char* OpenerProgram() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

std::shared_ptr<Browser> SystemBrowser() {
  static const std::shared_ptr<Browser> browser = std::make_shared<SystemOpener>();
  return browser;
}

}  // namespace orvane::platform::browser

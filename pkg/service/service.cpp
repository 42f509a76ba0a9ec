/*
 * Installs, controls and queries a per-user launchd agent by writing a property-list definition
 * and running the launchctl tool. Install checks every text with PlistTextProblem, creates the
 * agents and log folders, writes the text from RenderPlist and then runs `launchctl load`. If
 * writing or loading fails, it removes the file again, so the file being there means installed.
 * Start and Stop run launchctl by label, and Uninstall stops, unloads and deletes while ignoring
 * launchctl failures. Status checks the file, then reads the PID from `launchctl list <label>`,
 * and falls back to the full `launchctl list` table when that gives none.
 */
#include "pkg/service/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/context.h"
#include "pkg/base/text.h"
#include "pkg/base/utf8.h"
#include "pkg/platform/paths/fd.h"
#include "pkg/platform/paths/paths.h"
#include "pkg/platform/process/process.h"

namespace orvane::service {

namespace {

// Returns an empty string when the home folder cannot be found, which UnderHome takes as the cue
// to return the relative path unchanged.
std::string Home() {
  auto h = platform::paths::HomeDir();
  return h ? *h : std::string();
}

// With home /home/someone and rel "Library/Logs/orvane-sync", this gives
// "/home/someone/Library/Logs/orvane-sync"; without a home, rel alone.
std::string UnderHome(const std::string& rel) {
  std::string h = Home();
  return h.empty() ? rel : h + "/" + rel;
}

// err is passed in rather than read here, because calls made after the failure may overwrite
// errno; the text is op, path, then strerror's message.
base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Decimal, with an optional sign, nothing else.
bool ParseInt(std::string_view s, int& out) {
  // One leading plus is dropped here because from_chars accepts only a minus: "+5" gives 5, while
  // "+" and "++5" fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // Leftover characters fail as well as errors, so "9;" or "12abc" are rejected rather than read
  // as 9 or 12; values outside int's range also fail.
  return ec == std::errc() && p == s.data() + s.size();
}

// Strips every leading and trailing c but keeps ones inside: TrimChars("9;;", ';') gives "9".
std::string_view TrimChars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Splits on runs of whitespace, so tabs and several spaces both separate columns and no empty
// field appears: "  88   0   x  " yields {"88", "0", "x"}. The views point into line, which must
// outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// Runs the tool under a background context and returns its status together with what it printed,
// which the error messages quote.
platform::process::Outcome Launchctl(const std::string& tool, const std::vector<std::string>& args) {
  return platform::process::CombinedOutput(base::Context::Background(), tool, args);
}

// "failed to <what> service: <status>\nOutput: <what launchctl printed>", its
// output escaped but for its line breaks.
std::string LaunchctlFailure(std::string_view what, const platform::process::Outcome& r) {
  // Only called when r.status holds an error. The tool's output is made printable except for its
  // line breaks, so several output lines stay readable.
  return fmt::format("failed to {} service: {}\nOutput: {}", what, r.status.error().message(),
                     base::PrintableLines(r.out));
}

// The error of a failed launchctl call, shown on its several lines.
base::Error LaunchctlError(std::string message, const platform::process::Outcome& r) {
  // Keeps the launchctl error as the cause, so callers can still reach its exit status, and marks
  // the message as spanning several lines.
  return base::Error::WithCause(std::move(message), r.status.error()).WithDetail(base::SeveralLines{});
}

// XML text as a property list reader gets it back: a carriage return would
// be read as a line feed unless written as a reference.
std::string PlistEscape(std::string_view s) { return base::ReplaceAll(base::XmlEscape(s), "\r", "&#13;"); }

// Only ENOENT and ENOTDIR count as absent; any other stat failure, such as a permission error, is
// taken as the file existing, so Status and Uninstall still act on it.
bool Exists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  return !(errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

// The program path comes first in ProgramArguments, then each argument, each escaped on its own
// line. The label, working directory and log folder are escaped too, while the booleans and PATH
// are fixed text. Install checks these texts with PlistTextProblem before calling this.
std::string RenderPlist(std::string_view label, const ServiceConfig& cfg, std::string_view log_dir) {
  std::string args;
  args += fmt::format("        <string>{}</string>\n", PlistEscape(cfg.ExecutablePath));
  for (const auto& a : cfg.Arguments) args += fmt::format("        <string>{}</string>\n", PlistEscape(a));
  // log_dir is used twice, once for orvane-sync.log and once for orvane-sync.error.log; AutoStart
  // picks the true or false element under RunAtLoad.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>{}</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "{}"
      "    </array>\n"
      "    <key>WorkingDirectory</key>\n"
      "    <string>{}</string>\n"
      "    <key>RunAtLoad</key>\n"
      "    <{}/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>{}/orvane-sync.log</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>{}/orvane-sync.error.log</string>\n"
      "    <key>EnvironmentVariables</key>\n"
      "    <dict>\n"
      "        <key>PATH</key>\n"
      "        <string>/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
      "    </dict>\n"
      "</dict>\n"
      "</plist>\n",
      PlistEscape(label), args, PlistEscape(cfg.WorkingDirectory), cfg.AutoStart ? "true" : "false",
      PlistEscape(log_dir), PlistEscape(log_dir));
}

// Walks the text rune by rune and returns a message for the first problem only, with a 1-based
// byte position counted within this text.
std::string PlistTextProblem(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    // n receives the length of the decoded rune; only a kRuneError that consumed a single byte is
    // treated as invalid input.
    const char32_t r = base::utf8::DecodeRune(s, i, &n);
    // b is the rune's first byte, which is the byte the messages name. A sequence cut short at the
    // end is therefore reported at its first byte, position i + 1.
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (r == base::utf8::kRuneError && n == 1)
      return fmt::format("the byte 0x{:02x} (at byte {}), which is not UTF-8 (a property list holds UTF-8 text only)",
                         b, i + 1);
    // XML 1.0 has no form at all for the other C0 controls, not even a
    // character reference; tab, line feed and carriage return it keeps.
    if (r < 0x20 && r != '\t' && r != '\n' && r != '\r')
      return fmt::format("the control byte 0x{:02x} (at byte {}), which a property list cannot hold", b, i + 1);
    // U+FFFE and U+FFFF decode as valid UTF-8 but are outside XML's allowed characters, so they
    // are refused here too.
    if (r == 0xFFFE || r == 0xFFFF)
      return fmt::format("the non-character U+{:04X} (at byte {}), which a property list cannot hold",
                         static_cast<unsigned>(r), i + 1);
    i += n;
  }
  // An empty result means the text can be written as it is.
  return "";
}

// Scans every line, so a later quoted "PID" line with a valid number replaces an earlier one; a
// zero, negative or unparsable value leaves the previous result.
int PidFromLabelListing(std::string_view output) {
  int pid = 0;
  for (const auto& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.find("\"PID\"") == std::string_view::npos) continue;
    // Only the part after the first '=' is read: for "\"PID\" = 5 = 7;" that is " 5 ", giving 5.
    auto parts = base::Split(line, "=");
    if (parts.size() < 2) continue;
    int v = 0;
    // Trims spaces, then semicolons: "  9;; " becomes "9" before parsing.
    if (ParseInt(TrimChars(base::TrimSpace(parts[1]), ';'), v) && v > 0) pid = v;
  }
  return pid;
}

// Stops at the first line whose last field equals label exactly. A later line naming the same
// label is never read, even if it carries a PID.
int PidFromFullListing(std::string_view output, std::string_view label) {
  for (const auto& raw : base::Split(output, "\n")) {
    auto f = Fields(raw);
    // Exactly the label: "team.orvane.sync.helper" is another agent.
    if (f.empty() || f.back() != label) continue;
    int v = 0;
    // The PID is the first column: "733\t0\tlabel" gives 733, while "-" for a stopped job gives 0.
    if (f.front() != "-" && ParseInt(f.front(), v) && v > 0) return v;
    return 0;
  }
  return 0;
}

// Resolves the running executable and checks it before filling the fixed name, arguments and
// AutoStart, so the definition names a real file and folder.
base::Result<ServiceConfig> DefaultConfig() {
  auto exe = platform::paths::ExecutablePath();
  if (!exe) return base::Err(base::Wrapf(exe.error(), "failed to get executable path"));
  if (exe->empty()) return base::Err(base::Wrapf(base::Error("cannot find executable path"), "failed to get executable path"));
  std::error_code ec;
  // canonical resolves links and dot segments and fails when the file is missing, so the plist
  // gets the real absolute path.
  auto resolved = std::filesystem::canonical(*exe, ec);
  if (ec) return base::Err(base::Wrapf(base::Errorf("{}: {}", *exe, ec.message()), "failed to resolve executable path"));
  std::string path = resolved.string();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return base::Err(base::Wrapf(SysError("stat", path, errno), "executable not found at {}", path));
  if (S_ISDIR(st.st_mode)) return base::Err(base::Errorf("executable path is a directory: {}", path));
  // The working directory is the folder holding the resolved executable, checked to be a
  // directory.
  std::string dir = resolved.parent_path().string();
  if (::stat(dir.c_str(), &st) != 0)
    return base::Err(base::Wrapf(SysError("stat", dir, errno), "working directory not found at {}", dir));
  if (!S_ISDIR(st.st_mode)) return base::Err(base::Errorf("working directory is not a directory: {}", dir));

  ServiceConfig c;
  c.Name = "orvane-sync";
  c.DisplayName = "orvane-sync";
  c.Description = "orvane-sync - Client Data Migration Tool. Runs scheduled data migrations and syncs.";
  c.ExecutablePath = path;
  c.Arguments = {"serve", "--daemon"};
  c.WorkingDirectory = dir;
  c.AutoStart = true;
  return c;
}

// kLabel names the file: with home /home/someone this is
// /home/someone/Library/LaunchAgents/team.orvane.sync.plist.
std::string GetServiceFilePath() { return UnderHome("Library/LaunchAgents/" + std::string(kLabel) + ".plist"); }

std::string AgentLogDir() { return UnderHome("Library/Logs/orvane-sync"); }

// Checks the effective user id, so a process running with root's effective id counts too.
bool IsAdmin() { return ::geteuid() == 0; }

MacOSServiceManager::MacOSServiceManager(std::string plist_path, std::string label, std::string log_dir,
                                         std::string launchctl)
    : plist_path_(std::move(plist_path)),
      label_(std::move(label)),
      log_dir_(std::move(log_dir)),
      launchctl_(std::move(launchctl)) {}

std::string LaunchctlPath() { return platform::process::ToolPath("/bin/launchctl", "ORVANE_TEST_LAUNCHCTL"); }

// Only checks that the launchctl program is executable by this process, not that launchd answers.
bool HasLaunchd() { return ::access(LaunchctlPath().c_str(), X_OK) == 0; }

std::unique_ptr<MacOSServiceManager> newMacOSServiceManager() {
  return std::make_unique<MacOSServiceManager>(GetServiceFilePath(), std::string(kLabel), AgentLogDir(),
                                               LaunchctlPath());
}

std::unique_ptr<ServiceManager> NewServiceManager() { return newMacOSServiceManager(); }

base::Status MacOSServiceManager::Install(const ServiceConfig& cfg) {
  // A text that a property list cannot hold would give a file launchd
  // refuses to read (or reads as another path): refused before anything is
  // written.
  std::vector<std::pair<std::string, std::string_view>> texts = {
      {"executable path", cfg.ExecutablePath}, {"working directory", cfg.WorkingDirectory}, {"log folder", log_dir_}};
  for (const auto& a : cfg.Arguments) texts.emplace_back("argument", a);
  for (const auto& [what, text] : texts) {
    // The first failing text ends the check. The message quotes that text and its kind, and the
    // position counts within that text.
    if (std::string why = PlistTextProblem(text); !why.empty())
      return base::Err(base::Errorf("the {} {} holds {}", what, text, why));
  }
  // The agents folder is the plist's parent. Both folders are made with mode 0755, and the log
  // folder must exist before launchd opens the agent's log files.
  std::string agents_dir = std::filesystem::path(plist_path_).parent_path().string();
  if (auto st = platform::paths::MakeDirs(agents_dir, 0755); !st)
    return base::Err(base::Wrapf(st.error(), "failed to create LaunchAgents directory"));
  if (auto st = platform::paths::MakeDirs(log_dir_, 0755); !st)
    return base::Err(base::Wrapf(st.error(), "failed to create log directory"));
  std::string text = RenderPlist(label_, cfg, log_dir_);

  // O_TRUNC replaces an older definition in place, and the 0666 mode is narrowed by the umask.
  // O_CLOEXEC keeps the descriptor out of the launchctl child.
  int fd = ::open(plist_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Err(base::Wrapf(SysError("open", plist_path_, errno), "failed to create plist file"));
  if (auto st = platform::paths::WriteAll(fd, text, plist_path_); !st) {
    ::close(fd);
    ::unlink(plist_path_.c_str());  // a half-written definition would count as installed
    return base::Err(base::Wrapf(st.error(), "failed to write plist file"));
  }
  // close can report a delayed write error, so its failure also removes the file; errno is saved
  // before unlink can change it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(plist_path_.c_str());
    return base::Err(base::Wrapf(SysError("close", plist_path_, e), "failed to write plist file"));
  }

  // Loading only after the file is complete means launchd never reads a partial definition; with
  // RunAtLoad true, the load also starts the agent.
  auto r = Launchctl(launchctl_, {"load", plist_path_});
  if (!r.status) {
    // Installed means that the definition exists: take it away again, so that
    // status says "Not installed" and a retry installs afresh.
    std::string msg = LaunchctlFailure("load", r);
    // The tool's output may not end with a line break; one is added so the removal note starts on
    // its own line.
    if (!msg.ends_with('\n')) msg += '\n';
    const std::string shown = base::Printable(plist_path_);
    // ENOENT counts as removed, since the definition is gone either way.
    if (::unlink(plist_path_.c_str()) == 0 || errno == ENOENT) {
      msg += fmt::format("The agent definition {} was removed again; nothing is installed.", shown);
    } else {
      msg += fmt::format("The agent definition {} could not be removed: {}", shown,
                         base::Printable(SysError("remove", plist_path_, errno).message()));
    }
    return base::Err(LaunchctlError(std::move(msg), r));
  }
  return {};
}

base::Status MacOSServiceManager::Uninstall() {
  // No definition means nothing to undo, and launchctl is not asked. Otherwise the stop and unload
  // failures that follow are ignored, so a job launchd no longer knows still gets its file
  // removed.
  if (!Exists(plist_path_)) return {};
  (void)Stop();
  (void)Launchctl(launchctl_, {"unload", plist_path_});
  // Give launchd a moment to let go of the definition.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // ENOENT is not an error here, because the file may already have gone.
  if (::unlink(plist_path_.c_str()) != 0 && errno != ENOENT)
    return base::Err(base::Wrapf(SysError("remove", plist_path_, errno), "failed to remove plist file"));
  return {};
}

base::Status MacOSServiceManager::Start() {
  // Any launchctl failure becomes an error carrying the tool's status and output.
  auto r = Launchctl(launchctl_, {"start", label_});
  if (!r.status) return base::Err(LaunchctlError(LaunchctlFailure("start", r), r));
  return {};
}

base::Status MacOSServiceManager::Stop() {
  auto r = Launchctl(launchctl_, {"stop", label_});
  if (!r.status) return base::Err(LaunchctlError(LaunchctlFailure("stop", r), r));
  return {};
}

base::Result<ServiceStatus> MacOSServiceManager::Status() {
  ServiceStatus s;
  // Without the file the result is not installed, PID 0, and launchctl is not run.
  if (!Exists(plist_path_)) return s;
  s.Installed = true;
  auto r = Launchctl(launchctl_, {"list", label_});
  // A failing `launchctl list <label>` still reports installed, but stopped with PID 0.
  if (!r.status) return s;
  s.PID = PidFromLabelListing(r.out);
  // The full table is asked only when the label listing gives no positive PID; its exit status is
  // not checked, and unusable output just yields 0.
  if (s.PID == 0) {
    auto all = Launchctl(launchctl_, {"list"});
    s.PID = PidFromFullListing(all.out, label_);
  }
  s.Running = s.PID > 0;
  return s;
}

}  // namespace orvane::service

/*
 * Tests the rendered agent definition, the text checks, the two launchctl listing parsers and the
 * manager's full lifecycle. Rendered plists are compared byte for byte and also read back by a
 * standard property-list reader, which shows that the escaping survives. Manager tests run a fake
 * launchctl whose state lives in a per-test folder named by FAKE_LAUNCHCTL_STATE. Empty marker
 * files there make the fake fail or change its output, and the fake records each call in a calls
 * file that the tests compare.
 */
#include "pkg/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "pkg/platform/process/process.h"
#include "testing/support/plist_reader.h"
#include "testing/support/service_env.h"

namespace orvane::service {
namespace {

using ::testing::HasSubstr;

// Leaves DisplayName, Description and Username empty, since RenderPlist reads none of them.
ServiceConfig SampleConfig(std::string exe, std::string dir, bool auto_start = true) {
  ServiceConfig c;
  c.Name = "orvane-sync";
  c.ExecutablePath = std::move(exe);
  c.Arguments = {"serve", "--daemon"};
  c.WorkingDirectory = std::move(dir);
  c.AutoStart = auto_start;
  return c;
}

// Pins the exact text, including indentation and key order, so any change to the layout fails
// here.
TEST(PlistTest, Layout) {
  auto text = RenderPlist("team.orvane.sync", SampleConfig("/Applications/x/orvane-sync", "/Applications/x"),
                          "/Users/u/Library/Logs/orvane-sync");
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>team.orvane.sync</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Applications/x/orvane-sync</string>\n"
            "        <string>serve</string>\n"
            "        <string>--daemon</string>\n"
            "    </array>\n"
            "    <key>WorkingDirectory</key>\n"
            "    <string>/Applications/x</string>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <true/>\n"
            "    <key>StandardOutPath</key>\n"
            "    <string>/Users/u/Library/Logs/orvane-sync/orvane-sync.log</string>\n"
            "    <key>StandardErrorPath</key>\n"
            "    <string>/Users/u/Library/Logs/orvane-sync/orvane-sync.error.log</string>\n"
            "    <key>EnvironmentVariables</key>\n"
            "    <dict>\n"
            "        <key>PATH</key>\n"
            "        <string>/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
            "    </dict>\n"
            "</dict>\n"
            "</plist>\n");
}

// The folder holds all five XML special characters. They must appear as entities in the text and
// come back unchanged from the reader, including in both log paths built from "/L&gs".
TEST(PlistTest, SpecialCharactersSurviveAStandardReader) {
  orvane::testing::TempDir tmp;
  std::string dir = "/opt/R&D <tools> \"q\" 'a'";
  auto text = RenderPlist("team.orvane.sync", SampleConfig(dir + "/orvane-sync", dir, false), "/L&gs");
  EXPECT_THAT(text, HasSubstr("<string>/opt/R&amp;D &lt;tools&gt; &quot;q&quot; &apos;a&apos;/orvane-sync</string>"));
  std::string path = (tmp / "a.plist").string();
  orvane::testing::WriteFile(path, text);
  // The reader returns the plist as JSON, so values compare as strings, arrays, booleans and
  // objects.
  auto j = orvane::testing::ReadPlistWithPython(path);
  EXPECT_EQ(j["Label"], "team.orvane.sync");
  EXPECT_EQ(j["ProgramArguments"], nlohmann::json::array({dir + "/orvane-sync", "serve", "--daemon"}));
  EXPECT_EQ(j["WorkingDirectory"], dir);
  // auto_start was passed as false, so RunAtLoad must read back as false while KeepAlive stays
  // true.
  EXPECT_EQ(j["RunAtLoad"], false);
  EXPECT_EQ(j["KeepAlive"], true);
  EXPECT_EQ(j["StandardOutPath"], "/L&gs/orvane-sync.log");
  EXPECT_EQ(j["StandardErrorPath"], "/L&gs/orvane-sync.error.log");
  EXPECT_EQ(j["EnvironmentVariables"], nlohmann::json({{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}}));
}

// What XML 1.0 keeps (tab, line feed, carriage return, DEL, C1 controls,
// any Unicode text) reaches a standard reader as it was.
TEST(PlistTest, TextsAPropertyListCanHoldSurviveAStandardReader) {
  orvane::testing::TempDir tmp;
  const std::string texts[] = {"/opt/tab\there", "/opt/line\nfeed", "/opt/cr\rlone", "/opt/crlf\r\npair",
                               "/opt/del\x7f c1\xc2\x85", "/opt/caf\xc3\xa9 \xf0\x9f\x93\x81"};
  // Each text serves as folder, working directory and log folder at once, so every escaped field
  // is read back. The lone carriage return survives only because PlistEscape writes it as a
  // character reference.
  for (const auto& dir : texts) {
    // Each text must also pass the check Install applies, so what passes the check is shown to be
    // readable.
    EXPECT_EQ(PlistTextProblem(dir), "") << dir;
    std::string path = (tmp / "a.plist").string();
    orvane::testing::WriteFile(path, RenderPlist("team.orvane.sync", SampleConfig(dir + "/orvane-sync", dir), dir));
    auto j = orvane::testing::ReadPlistWithPython(path);
    EXPECT_EQ(j["ProgramArguments"][0], dir + "/orvane-sync") << dir;
    EXPECT_EQ(j["WorkingDirectory"], dir) << dir;
    EXPECT_EQ(j["StandardOutPath"], dir + "/orvane-sync.log") << dir;
  }
}

// What it cannot hold is named, byte and place.
TEST(PlistTest, TextsAPropertyListCannotHoldAreNamed) {
  // Positions are 1-based byte offsets: in "/tmp/a\x01b" the control byte is the 7th byte. The
  // literal is split after \x01 so that b is not read as a further hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/a\x01" "b", "the control byte 0x01 (at byte 7), which a property list cannot hold"},
      {"/tmp/\x1b[2J", "the control byte 0x1b (at byte 6), which a property list cannot hold"},
      {std::string("/tmp/nul\0", 9), "the control byte 0x00 (at byte 9), which a property list cannot hold"},
      {"/tmp/caf\xe9", "the byte 0xe9 (at byte 9), which is not UTF-8 (a property list holds UTF-8 text only)"},
      {"/tmp/cut\xe2\x82", "the byte 0xe2 (at byte 9), which is not UTF-8 (a property list holds UTF-8 text only)"},
      {"/tmp/\xef\xbf\xbe", "the non-character U+FFFE (at byte 6), which a property list cannot hold"},
  };
  // The nul case is built with an explicit length of 9, because a plain literal would end at the
  // nul.
  for (const auto& [text, why] : cases) EXPECT_EQ(PlistTextProblem(text), why) << text;
}

TEST(StatusParseTest, LabelListing) {
  struct Case {
    std::string output;
    int pid;
  };
  // Zero, negative and non-numeric values all give 0, the same as having no PID line, which is
  // what sends Status to the full listing.
  std::vector<Case> cases = {
      {"{\n\t\"Label\" = \"team.orvane.sync\";\n\t\"PID\" = 512;\n};\n", 512},
      {"\"PID\"=77", 77},
      {"  \"PID\" =   9;;  ", 9},
      {"{\n\t\"LastExitStatus\" = 256;\n};\n", 0},       // stopped: no PID line
      {"\"PID\" = 0;", 0},
      {"\"PID\" = -3;", 0},
      {"\"PID\" = abc;", 0},
      {"\"PID\"", 0},                                      // no "="
      {"PID = 44;", 0},                                    // the word must be quoted
      {"\"PID\" = 5;\n\"PID\" = 6;\n\"PID\" = x;\n", 6},   // the last number above 0 decides
      {"\"PID\" = 5 = 7;", 5},                             // the second part only
  };
  for (const auto& c : cases) EXPECT_EQ(PidFromLabelListing(c.output), c.pid) << c.output;
}

TEST(StatusParseTest, FullListing) {
  struct Case {
    std::string output;
    int pid;
  };
  // head mirrors the header line; its last field is "Label", so it never matches.
  const std::string head = "PID\tStatus\tLabel\n";
  // Only an exact last-field match counts: prefixed or suffixed labels are skipped, and a stopped
  // first match hides a later running line.
  std::vector<Case> cases = {
      {head + "733\t0\tteam.orvane.sync\n", 733},
      {head + "-\t0\tteam.orvane.sync\n", 0},
      {head + "-\t0\tteam.orvane.sync\n733\t0\tteam.orvane.sync\n", 0},  // only the first line naming it
      {head + "4242\t0\tteam.orvane.sync.helper\n-\t0\tteam.orvane.sync\n", 0},
      {head + "4242\t0\tteam.orvane.sync.helper\n", 0},
      {head + "4242\t0\tcom.x.team.orvane.sync\n", 0},
      {head + "  88   0   team.orvane.sync  \n", 88},
      {head, 0},
      {"", 0},
  };
  // Every case is checked against the same label, "team.orvane.sync".
  for (const auto& c : cases) EXPECT_EQ(PidFromFullListing(c.output, "team.orvane.sync"), c.pid) << c.output;
}

// The manager against the stateful fake launchctl of testing/fakes.
class ManagerTest : public ::testing::Test {
 protected:
  // Each test gets its own fake state folder inside its temp folder, so markers and recorded calls
  // do not carry over between tests.
  void SetUp() override {
    ::setenv("FAKE_LAUNCHCTL_STATE", (tmp_ / "launchd").c_str(), 1);
    mgr_ = std::make_unique<MacOSServiceManager>(plist_, "team.orvane.sync", logs_,
                                                 ORVANE_SOURCE_DIR "/testing/fakes/launchctl");
  }
  // Unset so the variable does not outlive this test's folder.
  void TearDown() override { ::unsetenv("FAKE_LAUNCHCTL_STATE"); }
  // Creates an empty marker that the fake launchctl reads as a switch, such as fail-load or
  // no-pid-in-label.
  void Touch(const std::string& name) { orvane::testing::WriteFile(tmp_ / "launchd" / name, ""); }
  // The fake writes each call as its arguments on one line, such as "load <plist>\n".
  std::string Calls() { return orvane::testing::ReadFile(tmp_ / "launchd" / "calls"); }

  orvane::testing::TempDir tmp_;
  // tmp_ is declared before these members, so it is already made when they are built from it.
  std::string plist_ = (tmp_ / "Library/LaunchAgents/team.orvane.sync.plist").string();
  std::string logs_ = (tmp_ / "Library/Logs/orvane-sync").string();
  std::unique_ptr<MacOSServiceManager> mgr_;
};

// Runs status, install, stop, start and uninstall in order against one fake state.
TEST_F(ManagerTest, Lifecycle) {
  auto st = mgr_->Status();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Installed);
  EXPECT_FALSE(st->Running);
  EXPECT_EQ(st->PID, 0);
  // An empty calls file proves Status returned before running launchctl.
  EXPECT_EQ(Calls(), "");  // nothing asked when no definition exists

  ASSERT_TRUE(mgr_->Install(SampleConfig("/x/orvane-sync", "/x")));
  struct stat sb{};
  ASSERT_EQ(::stat(logs_.c_str(), &sb), 0);
  // Checks that the log folder was made with mode 0755.
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  EXPECT_EQ(Calls(), "load " + plist_ + "\n");
  st = mgr_->Status();
  EXPECT_TRUE(st->Installed);
  // The fake starts the job on load, as RunAtLoad asks, and reports PID 512.
  EXPECT_TRUE(st->Running);  // RunAtLoad
  EXPECT_EQ(st->PID, 512);

  ASSERT_TRUE(mgr_->Stop());
  st = mgr_->Status();
  EXPECT_TRUE(st->Installed);
  EXPECT_FALSE(st->Running);
  ASSERT_TRUE(mgr_->Start());
  // The fake hands out a new PID on each start, so 513 shows that Start launched the agent again.
  EXPECT_EQ(mgr_->Status()->PID, 513);

  ASSERT_TRUE(mgr_->Uninstall());
  EXPECT_FALSE(std::filesystem::exists(plist_));
  EXPECT_FALSE(mgr_->Status()->Installed);
  // Uninstall runs stop before unload, as the order of the recorded calls shows.
  EXPECT_THAT(Calls(), ::testing::EndsWith("stop team.orvane.sync\nunload " + plist_ + "\n"));
  // A second uninstall has nothing to do.
  EXPECT_TRUE(mgr_->Uninstall());
}

// A definition launchd could not read is never written, nor reported
// installed: refused before anything is made, launchctl not asked.
TEST_F(ManagerTest, PathsAPropertyListCannotHoldAreRefused) {
  struct Case {
    ServiceConfig cfg;
    std::string error;
  } cases[] = {
      {SampleConfig("/x/a\x01" "b/orvane-sync", "/x/a\x01" "b"),
       "the executable path /x/a\x01" "b/orvane-sync holds the control byte 0x01 (at byte 5), which a property list "
       "cannot hold"},
      {SampleConfig("/x/orvane-sync", "/x/caf\xe9"),
       "the working directory /x/caf\xe9 holds the byte 0xe9 (at byte 7), which is not UTF-8 (a property list holds "
       "UTF-8 text only)"},
  };
  // Each case fails on its one bad text; the message quotes that text and counts the position
  // within it.
  for (const auto& c : cases) {
    auto st = mgr_->Install(c.cfg);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Only the log folder is bad here, so this shows log_dir_ is checked too. Neither the plist nor
  // the log folder is made, and launchctl is never run.
  auto in_home = MacOSServiceManager(plist_, "team.orvane.sync", (tmp_ / "h\x1b[2J/Logs").string(),
                                     ORVANE_SOURCE_DIR "/testing/fakes/launchctl");
  auto st = in_home.Install(SampleConfig("/x/orvane-sync", "/x"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("the log folder "));
  EXPECT_THAT(st.error().message(), HasSubstr(" holds the control byte 0x1b"));
  EXPECT_FALSE(std::filesystem::exists(plist_));
  EXPECT_FALSE(std::filesystem::exists(logs_));
  EXPECT_EQ(Calls(), "");
}

// The marker makes `list <label>` print no PID, which forces the second, full `list` call.
TEST_F(ManagerTest, StatusFallsBackToTheFullListing) {
  ASSERT_TRUE(mgr_->Install(SampleConfig("/x/orvane-sync", "/x")));
  Touch("no-pid-in-label");
  auto st = mgr_->Status();
  EXPECT_TRUE(st->Running);
  EXPECT_EQ(st->PID, 512);
  EXPECT_THAT(Calls(), ::testing::EndsWith("list team.orvane.sync\nlist\n"));
  ASSERT_TRUE(mgr_->Stop());
  // Stopped: our line starts with "-"; the helper agent's 4242 is not ours.
  st = mgr_->Status();
  // After Stop the fake's line for the label starts with "-", so the full listing gives 0 even
  // though another agent's line carries 4242.
  EXPECT_FALSE(st->Running);
  EXPECT_EQ(st->PID, 0);
}

// A failing list must not make Status fail; the result is installed but not running.
TEST_F(ManagerTest, FailingLaunchctlListReadsAsStopped) {
  ASSERT_TRUE(mgr_->Install(SampleConfig("/x/orvane-sync", "/x")));
  Touch("fail-list");
  auto st = mgr_->Status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Installed);
  EXPECT_FALSE(st->Running);
}

TEST_F(ManagerTest, ErrorsCarryTheToolsOutput) {
  Touch("fail-load");
  auto st = mgr_->Install(SampleConfig("/x/orvane-sync", "/x"));
  ASSERT_FALSE(st);
  // The load failure message joins launchctl's status and output with the note that the written
  // definition was removed.
  EXPECT_EQ(st.error().message(), "failed to load service: exit status 1\nOutput: fake load failure\nThe agent definition " +
                                      plist_ + " was removed again; nothing is installed.");
  // The exit status stays reachable as the error's cause.
  EXPECT_NE(st.error().As<platform::process::ExitStatus>(), nullptr);
  // Written before the load, removed when the load failed: not installed.
  EXPECT_EQ(Calls(), "load " + plist_ + "\n");
  EXPECT_FALSE(std::filesystem::exists(plist_));
  EXPECT_FALSE(mgr_->Status()->Installed);

  Touch("fail-start");
  Touch("fail-stop");
  // These messages end with the line break of the fake's own output, which is kept as it is.
  EXPECT_EQ(mgr_->Start().error().message(), "failed to start service: exit status 1\nOutput: fake start failure\n");
  EXPECT_EQ(mgr_->Stop().error().message(), "failed to stop service: exit status 1\nOutput: fake stop failure\n");
  // Uninstall ignores stop and unload failures.
  Touch("fail-unload");
  // Uninstall still succeeds and removes the file although stop and unload both fail.
  EXPECT_TRUE(mgr_->Uninstall());
  EXPECT_FALSE(std::filesystem::exists(plist_));
}

// A program that is not there fails at launch, so the output part of the message is empty.
TEST_F(ManagerTest, MissingToolIsAnError) {
  MacOSServiceManager m(plist_, "team.orvane.sync", logs_, "/nonexistent/launchctl");
  auto st = m.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to start service: start /nonexistent/launchctl: no such file or directory\nOutput: ");
}

TEST_F(ManagerTest, UnwritableAgentsFolder) {
  // A file where the agents folder should be makes folder creation fail before any plist is
  // written.
  orvane::testing::WriteFile(tmp_ / "Library/LaunchAgents", "a file, not a folder");
  auto st = mgr_->Install(SampleConfig("/x/orvane-sync", "/x"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to create LaunchAgents directory: "));
}

TEST(DefaultConfigTest, DescribesTheRunningExecutable) {
  auto c = DefaultConfig();
  ASSERT_TRUE(c) << c.error().message();
  // The test binary is the running executable, so its canonical path is what DefaultConfig must
  // report.
  auto self = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_EQ(c->ExecutablePath, self);
  EXPECT_EQ(c->WorkingDirectory, std::filesystem::path(self).parent_path().string());
  EXPECT_EQ(c->Arguments, (std::vector<std::string>{"serve", "--daemon"}));
  EXPECT_EQ(c->Name, "orvane-sync");
  EXPECT_EQ(c->DisplayName, "orvane-sync");
  EXPECT_EQ(c->Description, "orvane-sync - Client Data Migration Tool. Runs scheduled data migrations and syncs.");
  // DefaultConfig never fills Username.
  EXPECT_EQ(c->Username, "");
  EXPECT_TRUE(c->AutoStart);
}

TEST(PathsTest, UnderTheHomeFolder) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  // Both paths follow HOME, so this relies on HomeDir reading that variable.
  EXPECT_EQ(GetServiceFilePath(), "/home/someone/Library/LaunchAgents/team.orvane.sync.plist");
  EXPECT_EQ(AgentLogDir(), "/home/someone/Library/Logs/orvane-sync");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace orvane::service

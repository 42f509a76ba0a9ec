// The completion scripts: each shell accepts its script, and the scripts
// complete commands, subcommands and flags from the tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/support/cli_test_support.h"

namespace orvane::cli::testing {
namespace {

using ::testing::HasSubstr;

// The shell's path, or empty when it is not installed. The set-up script
// installs all three, so CI must have them.
std::string FindShell(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

class CompletionTest : public CliTest {
 protected:
  // The script of `completion <shell>`, written to a file.
  std::string Script(const std::string& shell) {
    auto r = Run({"completion", shell});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto path = Temp("completion." + shell);
    orvane::testing::WriteFile(path, r.out);
    return path.string();
  }
};

TEST_F(CompletionTest, EachShellAcceptsItsScript) {
  struct Case {
    std::string shell;
    std::vector<std::string> check;  // the script's path follows
  };
  for (const Case& c : std::vector<Case>{{"bash", {"-n"}}, {"zsh", {"-n"}}, {"fish", {"--no-execute"}}}) {
    std::string sh = FindShell(c.shell);
    if (sh.empty()) {
      if (InCI()) ADD_FAILURE() << c.shell << " is not installed";
      std::cerr << "skipping the " << c.shell << " check: " << c.shell << " is not installed\n";
      continue;
    }
    auto args = c.check;
    args.push_back(Script(c.shell));
    auto r = Run(args, "", sh);
    EXPECT_EQ(r.code, 0) << c.shell << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.shell;
  }
  // Any other shell is an unknown command.
  auto r = Run({"completion", "powershell"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("unknown command \"powershell\" for \"orvane-sync completion\""));
}

TEST_F(CompletionTest, HelpSaysHowToLoadTheScript) {
  EXPECT_THAT(Run({"completion", "bash", "--help"}).out, HasSubstr("  source <(orvane-sync completion bash)\n"));
  EXPECT_THAT(Run({"completion", "zsh", "--help"}).out, HasSubstr("  source <(orvane-sync completion zsh)\n"));
  EXPECT_THAT(Run({"completion", "fish", "--help"}).out, HasSubstr("  orvane-sync completion fish | source\n"));
  // The parser's command is listed with the program's own.
  EXPECT_THAT(Run({}).out, HasSubstr("\n  completion  Generate the autocompletion script for the specified shell\n"));
}

// Drives bash's completion function as bash does: the words typed so far in
// COMP_WORDS, the cursor's word in COMP_CWORD, the answers in COMPREPLY.
TEST_F(CompletionTest, BashCompletesFromTheTree) {
  std::string script = Script("bash");
  struct Case {
    std::string words;  // bash words, the last one is under the cursor
    std::string reply;  // COMPREPLY, one per line
  };
  std::vector<Case> cases = {
      {"orvane-sync con", "config\n"},
      {"orvane-sync se", "serve\nservice\n"},
      {"orvane-sync config sh", "show\n"},
      {"orvane-sync service logs --f", "--follow\n"},
      {"orvane-sync config show --", "--output\n--show-secrets\n--help\n"},
      {"orvane-sync -", "-h\n--help\n-v\n--version\n"},
      {"orvane-sync completion ''", "bash\nzsh\nfish\n"},
      {"orvane-sync help serv", "serve\nservice\n"},
      // A flag's value is left to bash (file names); the value is skipped
      // when finding the command, also when it is a command's name.
      {"orvane-sync migrate -s con", ""},
      {"orvane-sync schedule create -n list --m", "--mode\n"},
      {"orvane-sync migrate --name = x --c", "--config\n"},
      {"orvane-sync config show -o json --s", "--show-secrets\n"},
      // Flags with a fixed set of values offer them, in each form.
      {"orvane-sync config show -o ''", "human\njson\n"},
      {"orvane-sync config show --output j", "json\n"},
      {"orvane-sync config show --output = h", "human\n"},
      {"orvane-sync config show --output =", "human\njson\n"},
      {"orvane-sync upgrade --channel ''", "stable\nbeta\n"},
      {"orvane-sync upgrade --check --channel b", "beta\n"},
  };
  for (const Case& c : cases) {
    std::string program =
        "source '" + script + "'\n"
        "COMP_WORDS=(" + c.words + ")\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_orvane_sync\n"
        "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done\n";
    auto r = Run({"-c", program}, "", "/bin/bash");
    EXPECT_EQ(r.code, 0) << c.words << ": " << r.err;
    EXPECT_EQ(r.out, c.reply) << c.words;
  }
}

// fish answers `complete -C` with what it would offer, descriptions after a tab.
TEST_F(CompletionTest, FishCompletesFromTheTree) {
  std::string fish = FindShell("fish");
  if (fish.empty()) {
    if (InCI()) FAIL() << "fish is not installed";
    GTEST_SKIP() << "fish is not installed";
  }
  std::string script = Script("fish");
  struct Case {
    std::string line;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {"orvane-sync con", "config\tConfiguration management\n"},
           {"orvane-sync config sh", "show\tShow current configuration\n"},
           {"orvane-sync service logs --fo", "--follow\tFollow log output (like tail -f)\n"},
           {"orvane-sync schedule create -n list --mo", "--mode\tMode: initial or incremental\n"},
           {"orvane-sync config show -o j", "json\tOutput format (human, json)\n"},
           {"orvane-sync upgrade --channel=b", "--channel=beta\tRelease channel (stable or beta)\n"},
       }) {
    auto r = Run({"--no-config", "-c", "source '" + script + "'; complete -C '" + c.line + "'"}, "", fish);
    EXPECT_EQ(r.code, 0) << c.line << ": " << r.err;
    EXPECT_EQ(r.out, c.reply) << c.line;
  }
}

}  // namespace
}  // namespace orvane::cli::testing

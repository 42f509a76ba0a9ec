// Running other programs: launchctl, tail, the user's editor. posix_spawn, no
// PATH search (callers name programs by absolute path), output captured or
// shared with ours, and cancellation that kills the child.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace orvane::platform::process {

enum class Input {
  kNull,     // /dev/null
  kInherit,  // our standard input
  kText,     // Spec::input, then end of file
};

enum class Output {
  kInherit,  // our stream
  kNull,     // /dev/null
  kCapture,  // collected into Outcome
};

struct Spec {
  std::string path;               // the program, absolute
  std::vector<std::string> args;  // arguments after the program name
  std::string arg0;               // the name the program sees; empty: path
  std::string dir;                // working directory; empty: ours
  // The whole environment ("NAME=value" each); nullopt: ours.
  std::optional<std::vector<std::string>> env;
  Input stdin_mode = Input::kNull;
  std::string input;
  Output stdout_mode = Output::kCapture;
  Output stderr_mode = Output::kCapture;
  // Standard error goes into standard output's capture, interleaved as
  // written (needs stdout_mode kCapture).
  bool combine_output = false;
};

// Detail of the error of a program that ran and ended badly.
struct ExitStatus {
  int code = -1;    // exit code; -1 when a signal ended it
  int signal = 0;   // the signal that ended it, or 0
};

struct Outcome {
  std::string out;     // captured standard output (with combine_output: both)
  std::string err;     // captured standard error
  int exit_code = -1;  // -1 when it did not start or a signal ended it
  // Empty on exit status 0. Otherwise "start <path>: <cause>", "exit status
  // N" or "signal: <name>" (both with an ExitStatus detail), or the context's
  // error when the context ended the run (the child is killed then).
  base::Status status;
};

// Runs the program and waits for it to end.
Outcome Run(const base::Context& ctx, const Spec& spec);

// Runs with standard input from /dev/null and standard output and error
// collected together, as a tool's messages are best read.
Outcome CombinedOutput(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args);

}  // namespace orvane::platform::process

namespace orvane::platform::process {

// The absolute path of a system tool, unless the environment variable
// test_override names another program: tests put fakes there (launchctl does
// not exist off macOS).
std::string ToolPath(const std::string& default_path, const char* test_override);

}  // namespace orvane::platform::process

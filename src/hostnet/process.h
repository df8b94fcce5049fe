#pragma once
// Child processes for firewall commands and operator scripts: argument vectors only, never a
// shell in between; standard output captured, standard input and error on /dev/null.
#include <string>
#include <vector>

#include "util/error.h"

namespace veltrane::hostnet {

struct Command {
  std::string program;            // a name looked up on PATH, or a path with a "/"
  std::vector<std::string> args;  // the arguments after the program

  // The program's resolved path and the arguments separated by blanks, for log lines.
  std::string text() const;

  friend bool operator==(const Command&, const Command&) = default;
};

// The file that running program would execute: program itself when it holds a "/", else the
// first executable regular file of that name on PATH; empty when there is none.
std::string LookPath(const std::string& program);

// A copy of this process's environment as "NAME=value" texts.
std::vector<std::string> CurrentEnvironment();

struct RunResult {
  std::string output;  // everything the child wrote to standard output
  Error err;           // none, "exec <program>: <reason>", "exit status N" or "signal: <name>"
};

// Runs the command to its end. env is the child's whole environment; without it the child gets
// a copy of this process's environment.
RunResult RunCommand(const Command& cmd, const std::vector<std::string>* env = nullptr);

// Runs first | second and collects second's output. The result's error is second's; first is
// always waited for, also when second cannot start or ends early.
RunResult RunPipeline(const Command& first, const Command& second);

}  // namespace veltrane::hostnet

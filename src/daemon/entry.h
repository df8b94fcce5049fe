#pragma once
// The process entry of veltraned: command line and start sequence.
#include <optional>
#include <string>

namespace veltrane::daemon {

// What the command line asks for. Only the first argument is examined:
//   -c/--config FILE  use FILE as the configuration file (without FILE: ignored)
//   -v/--version      print the version line and an empty line, exit 0
//   anything else     ignored
struct CommandLine {
  bool PrintVersion = false;
  std::optional<std::string> ConfigFile;
};
CommandLine ParseCommandLine(int argc, const char* const* argv);

// Runs the daemon; returns the process's exit status.
int Run(int argc, char** argv);

}  // namespace veltrane::daemon

#pragma once
// veltranectl capture and bundle: the commands served by the daemon's root-only control socket.
//
//   capture [-w FILE|-] [-c COUNT] [-s SECONDS] [--peer NAME] [--host ADDR] [--port N]
//   bundle [-o FILE] [--anonymize]
//
// The socket is VELTRANE_CONTROL_SOCKET when set, else /run/veltrane/control.sock.
#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::ctl {

struct ControlCommand {
  std::string command;  // "capture" or "bundle"
  std::string output;   // capture: "-" standard output; bundle: "" a name from the time
  std::int64_t count = 0, seconds = 0, port = -1;
  std::string peer, host;
  bool anonymize = false;
};

bool isControlCommand(const std::string& word);

// The arguments after the command word; false with the line to print in *error.
bool parseControlCommand(const std::string& command, const std::vector<std::string>& args,
                         ControlCommand* out, std::string* error);

// The request line the daemon reads (JSON, ending in a line break).
std::string controlRequestLine(const ControlCommand& c);

// Runs the command against the socket at path; the process's exit status. Lines for the
// operator go to standard error.
int runControlCommand(const ControlCommand& c, const std::string& socket_path);

}  // namespace veltrane::ctl

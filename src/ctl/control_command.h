#pragma once
// veltranectl capture and bundle: the commands served by the daemon's root-only control socket.
//
//   capture [-w FILE|-] [-c COUNT] [-s SECONDS] [--peer NAME] [--host ADDR] [--port N]
//           [--snaplen BYTES] [--socket PATH]
//   bundle [-o FILE] [--anonymize] [--socket PATH]
//
// The socket is /run/veltrane/control.sock, or the --socket PATH that the daemon's
// configuration names (webserver "control_socket"): a file directly in /run/veltrane/ only, the
// one directory that root alone can write to, so that veltranectl never talks as root to a
// socket someone else put there.
#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::ctl {

struct ControlCommand {
  std::string command;  // "capture" or "bundle"
  std::string output;   // capture: "-" standard output; bundle: "" a name from the time
  std::int64_t count = 0, seconds = 0, port = -1;
  std::int64_t snaplen = 0;  // capture: 0, the daemon's default
  std::string peer, host;
  bool anonymize = false;
  std::string socket;  // the control socket's path
};

bool isControlCommand(const std::string& word);

// The arguments after the command word; false with the line to print in *error.
bool parseControlCommand(const std::string& command, const std::vector<std::string>& args,
                         ControlCommand* out, std::string* error);

// The request line the daemon reads (JSON, ending in a line break).
std::string controlRequestLine(const ControlCommand& c);

// Runs the command against the socket at c.socket; the process's exit status. Lines for the
// operator go to standard error.
int runControlCommand(const ControlCommand& c);

}  // namespace veltrane::ctl

#pragma once
// The root-only control channel: a Unix stream socket (by default /run/veltrane/control.sock)
// that serves the packet capture and the debug bundle, and nothing else. These are never served
// on the TCP port.
//
// Two fences: the socket file is 0600 root (0660 with a configured group) in a 0755 root
// directory, and every accepted connection is checked with SO_PEERCRED: a caller that is
// neither root nor of the configured group is closed at once, before reading a byte of its
// request or writing one. At most maxConnections served at once, each on a thread of its own.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

#include "util/error.h"
#include "web/control_node.h"

namespace veltrane::web {

struct ControlSocketOptions {
  std::string path;   // "" means kDefaultControlSocket
  std::string group;  // a group whose members may use the socket too; "" root only
  std::size_t maxConnections = 4;
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds pollInterval{std::chrono::milliseconds(20)};
};

// Whether a caller with these credentials may use the socket: root, or the configured group
// (gid -1: none configured).
bool ControlCallerAllowed(uid_t uid, gid_t gid, gid_t allowed_group);

class ControlSocket {
 public:
  ControlSocket(ControlNode& node, ControlSocketOptions options);
  // Stops accepting, ends every session (a running capture included) and joins the threads;
  // removes the socket file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Creates the directory when missing, binds, sets the file's owner and mode, listens and
  // serves on threads of its own. A socket on the path that another process still serves is
  // left alone (an error); one that nobody serves any more is replaced.
  Error Start();
  const std::string& path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::web

#pragma once
// The root-only control channel: a Unix stream socket (by default /run/veltrane/control.sock)
// that serves the packet capture and the debug bundle, and nothing else. These are never served
// on the TCP port.
//
// Two fences: the socket file is 0600 root (0660 with a configured group) in a 0755 root
// directory, and every accepted connection is checked with SO_PEERCRED and SO_PEERGROUPS: a
// caller that is neither root nor of the configured group is closed at once, before reading a
// byte of its request or writing one. At most maxConnections served at once, each on a thread of its own.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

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

// The credentials of the process that connected, as the kernel took them at connect():
// SO_PEERCRED's uid and primary gid, and SO_PEERGROUPS' supplementary groups. Taken from the
// socket, not looked up afterwards: /proc/<pid>/status could by then describe another process
// that got the same pid, and the group database (getgrouplist) says what a user's login would
// get, not what this process holds (a service that dropped its groups would pass). The kernel's
// own check of the socket file's mode used the same credentials.
struct ControlCaller {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
// nullopt when the kernel cannot tell.
std::optional<ControlCaller> ControlCallerOf(int connected_fd);

// Whether the caller may use the socket: root, or a member of the configured group, as its
// primary or as one of its supplementary groups (allowed_group -1: none configured).
bool ControlCallerAllowed(const ControlCaller& caller, gid_t allowed_group);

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

#pragma once
// Where the root-only control socket may live and which group may use it besides root: the
// configuration's webserver "control_socket" and "control_socket_group".
//
// The socket must be a file directly in /run/veltrane/: the daemon checks that directory
// (root's, writable by root only) before it binds, and veltranectl, which runs as root, only
// connects there, so neither ever trusts a directory that another user could write to. The
// path checks are header-only so that veltranectl applies the same ones.
#include <string>
#include <string_view>

#include "util/error.h"

namespace veltrane::core {

inline constexpr std::string_view kControlSocketDirectory = "/run/veltrane/";
inline constexpr std::string_view kDefaultControlSocket = "/run/veltrane/control.sock";
// A Unix socket's path holds at most 107 bytes; a group name at most 32 (useradd's limit).
inline constexpr std::size_t kMaxControlSocketPath = 107, kMaxGroupName = 32;

// What is wrong with a control socket path; "" when it is a file name of letters, digits, "-",
// "_" and "." (not first) directly in kControlSocketDirectory, within kMaxControlSocketPath.
inline std::string ControlSocketPathProblem(std::string_view path) {
  const std::string shown(path.substr(0, kMaxControlSocketPath + 1));
  if (path.size() > kMaxControlSocketPath)
    return "control socket path is longer than " + std::to_string(kMaxControlSocketPath) + " bytes";
  if (path.substr(0, kControlSocketDirectory.size()) != kControlSocketDirectory)
    return "control socket \"" + shown + "\" is not a file in " +
           std::string(kControlSocketDirectory);
  const std::string_view name = path.substr(kControlSocketDirectory.size());
  bool ok = !name.empty() && name.front() != '.';
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    ok = ok && (alnum || c == '-' || c == '_' || c == '.');
  }
  if (!ok)
    return "control socket \"" + shown +
           "\" must be named with letters, digits, \"-\", \"_\" and \".\" directly in " +
           std::string(kControlSocketDirectory);
  return "";
}

// The configured path, or kDefaultControlSocket for "".
inline std::string ControlSocketPathOrDefault(const std::string& configured) {
  return configured.empty() ? std::string(kDefaultControlSocket) : configured;
}

// The webserver section's "control_socket" (empty: the default) and "control_socket_group"
// (empty: root only; otherwise a group that exists now, looked up in the group database).
Error ValidateControlSocketSettings(const std::string& path, const std::string& group);

}  // namespace veltrane::core

#include "core/control_socket_settings.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace veltrane::core {
namespace {

// A name the group database could hold: printable, no blank, ":" or "/", within kMaxGroupName.
bool PlausibleGroupName(const std::string& name) {
  if (name.empty() || name.size() > kMaxGroupName || name.front() == '-') return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || c == ':' || c == '/') return false;
  return true;
}

bool GroupExists(const std::string& name) {
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    group g{};
    group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

}  // namespace

Error ValidateControlSocketSettings(const std::string& path, const std::string& group) {
  if (!path.empty()) {
    if (std::string problem = ControlSocketPathProblem(path); !problem.empty())
      return Error("webserver.control_socket: " + problem);
  }
  if (group.empty()) return {};
  if (!PlausibleGroupName(group))
    return Error("webserver.control_socket_group is not a group name (at most " +
                 std::to_string(kMaxGroupName) +
                 " printable characters, no blank, \":\" or \"/\")");
  if (!GroupExists(group))
    return Error("webserver.control_socket_group \"" + group + "\" is no group of this host");
  return {};
}

}  // namespace veltrane::core

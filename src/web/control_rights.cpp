/*
 * Decides whether a uid may change the node by asking the system's group and user databases,
 * keeping no result between calls. mayChange settles root first, then resolves the configured
 * group to its gid, compares the user's primary group and last searches the full group list. An
 * unknown group or user means no.
 */
#include "web/control_rights.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace veltrane::web {
namespace {

std::size_t lookupBufferSize(int name) {
  long n = ::sysconf(name);
  return n > 0 ? static_cast<std::size_t>(n) : 16384;
}

}  // namespace

bool ControlRights::mayChange(uid_t uid) const {
  if (uid == 0) return true;
  if (group_.empty()) return false;

  std::vector<char> gbuf(lookupBufferSize(_SC_GETGR_R_SIZE_MAX));
  group grp{};
  group* g = nullptr;
  // ERANGE means the entry did not fit: the buffer doubles, say from 16384 bytes, until it reaches
  // 4 MiB.
  while (::getgrnam_r(group_.c_str(), &grp, gbuf.data(), gbuf.size(), &g) == ERANGE && gbuf.size() < (1u << 22))
    gbuf.resize(gbuf.size() * 2);
  if (!g) return false;
  const gid_t wanted = g->gr_gid;

  std::vector<char> pbuf(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
  passwd pw{};
  passwd* p = nullptr;
  while (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &p) == ERANGE && pbuf.size() < (1u << 22))
    pbuf.resize(pbuf.size() * 2);
  if (!p) return false;
  if (p->pw_gid == wanted) return true;

  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(p->pw_name, p->pw_gid, groups.data(), &count) < 0 && count > static_cast<int>(groups.size()) &&
         count < 65536) {
    groups.resize(static_cast<std::size_t>(count));
  }
  // Cuts off unused slots, whose zeros would otherwise match a wanted gid of 0.
  groups.resize(static_cast<std::size_t>(std::max(0, std::min(count, static_cast<int>(groups.size())))));
  return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

std::string ControlRights::refusal() const {
  if (group_.empty()) return "permission denied: run as root";
  return "permission denied: run as root or as a member of group " + group_;
}

}  // namespace veltrane::web

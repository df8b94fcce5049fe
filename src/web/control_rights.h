#pragma once
// Who may change the node through the loopback API: root, and the members of one group that
// the operator names in the configuration (the package creates it). Everyone else may read.
#include <sys/types.h>

#include <string>

namespace veltrane::web {

inline constexpr const char* kDefaultControlGroup = "veltrane";

class ControlRights {
 public:
  // group: the operators' group; "" leaves changes to root alone.
  explicit ControlRights(std::string group) : group_(std::move(group)) {}

  // True for root and for a user whose primary or supplementary groups include the group, as
  // the user and group databases say now (a membership change needs no restart).
  bool mayChange(uid_t uid) const;

  // The text of a refusal: "permission denied: run as root or as a member of group <group>".
  std::string refusal() const;

 private:
  std::string group_;
};

}  // namespace veltrane::web

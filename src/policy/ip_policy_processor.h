#pragma once
// The strict reader of a policy text for a gateway's firewall rules:
//   tcp-10.1.2.0/24:80,443,8000-8080;udp-db.example.com:53
// Each ";" entry is a three-byte protocol, one separator byte, a network part (IPv4 prefix or
// DNS name) and, after the last ":", its ports.
#include <string_view>
#include <vector>

#include "policy/ip_info.h"
#include "util/error.h"

namespace veltrane::policy {

struct NetworkInformation {
  std::vector<IpInfo> infos;  // the valid entries that have at least one port
  Error err;                  // every problem found, in order; none when there was none
};

NetworkInformation GetNetworkInformation(std::string_view policy);

}  // namespace veltrane::policy

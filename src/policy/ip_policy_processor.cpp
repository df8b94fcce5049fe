#include "policy/ip_policy_processor.h"

#include "policy/ip_parser.h"
#include "policy/port_parser.h"
#include "policy/split.h"
#include "util/format.h"

namespace veltrane::policy {

namespace {

// An entry this short cannot hold a protocol, a separator, a network and a port.
constexpr std::size_t kShortestEntry = 5;

}  // namespace

NetworkInformation GetNetworkInformation(std::string_view policy) {
  NetworkInformation result;
  std::string errors;
  for (std::string_view entry : SplitText(policy, ";")) {
    if (entry.size() <= kShortestEntry) continue;

    IpInfo info;
    info.Protocol = std::string(entry.substr(0, 3));
    const std::string_view rest = entry.substr(4);  // the fourth byte separates, unread
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      errors += Format("Policy entry \"%s\" has no \":\" before its ports\n", entry);
      continue;
    }

    const Error network_err = ParseNetworkInfo(rest.substr(0, colon), info);
    const Error port_err = ParsePortInfo(rest.substr(colon + 1), info);
    if (network_err) errors += network_err.text();
    if (port_err) errors += port_err.text();

    if (info.IsValid && !info.PortsInfo.empty()) result.infos.push_back(std::move(info));
  }
  if (!errors.empty()) result.err = Error(std::move(errors));
  return result;
}

}  // namespace veltrane::policy

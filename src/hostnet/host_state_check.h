#pragma once
// Compares the host with what the node wants kept there (HostState) and says, item by item and
// in the order they must be put back (link, address, routes, firewall rules), what is in place
// and how to restore what is not. Reads the kernel over rtnetlink and ufw through its own
// listing; changes nothing itself.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostnet/host_state.h"
#include "hostnet/process.h"
#include "util/error.h"

namespace veltrane::hostnet {

struct HostItem {
  std::string name;  // "route 10.10.0.0/24 via 100.64.0.1 dev veltrane0", "ufw rule ..."
  bool present = true;
  std::function<Error()> restore;
  std::string owner;  // the virtual IP of the peer it belongs to; "" for the node's own
};

struct LinkComparison {
  bool deviceFound = false;
  int linkIndex = 0;
  std::vector<HostItem> items;  // empty when the device is not there
  Error err;                    // the kernel could not be read
};
// The device's link state, its address and every recorded route.
LinkComparison CompareLinkState(const HostState::View& want);

// ufw as the firewall shows it: whether it is active, and the rules added to it ("ufw show
// added"), each in the form ListedForm gives.
struct UfwListing {
  bool active = false;
  std::set<std::string> rules;
  Error err;
};
UfwListing ReadUfwListing();
// The lines of "ufw show added" that are rules, as ListedForm writes them.
std::set<std::string> ParseAddedRules(const std::string& output);
// "ufw route allow from 100.64.0.2 to 10.10.0.5/32 port 80 proto tcp" as ufw lists it: a
// single-address prefix is shown bare.
std::string ListedForm(const Command& add);

// One item per wanted rule: the journal's rules from the peers this run admitted.
std::vector<HostItem> CompareUfwRules(const std::vector<Command>& journalled,
                                      const std::set<std::string>& peers, const UfwListing& listing);

// net.ipv4.ip_forward; nullopt when it cannot be read.
std::optional<bool> Ipv4ForwardingOn();

}  // namespace veltrane::hostnet

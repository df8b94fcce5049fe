#pragma once
// What the node has put on the host and wants to keep there: the WireGuard device's address,
// its link up, and every route the node added (table, device, destination, next hop), each
// route owned by the peer whose virtual IP it leads to. A gateway's firewall rules live in the
// ufw journal; this record holds the peers this run has opened rules for, so that only their
// rules are kept: a rule deleted on purpose (its peer ended) or one left by an earlier run is
// never put back.
//
// The code that adds host state records it here once it is in place; the code that ends a peer
// forgets that peer's state here before it removes anything, and a node that stops closes the
// record before it ends its peers. The host state keeper repairs from this record only.
//
// Thread-safe: peers come and go on different tasks.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostnet/process.h"
#include "util/ip_address.h"

namespace veltrane::hostnet {

inline constexpr unsigned kMainRouteTable = 254;

struct RouteItem {
  std::string owner;  // the peer's virtual IP
  unsigned table = kMainRouteTable;
  std::string device;
  IpPrefix destination;  // host bits cleared
  std::optional<IpAddr> gateway;

  // "route 10.10.0.0/24 via 100.64.0.1 dev veltrane0": how log lines name it.
  std::string text() const;
  friend bool operator==(const RouteItem&, const RouteItem&) = default;
};

class HostState {
 public:
  struct Interface {
    std::string device;
    IpPrefix address;
    unsigned mtu = 0;  // as it was when the address was set (0: unknown)
  };
  struct View {
    std::optional<Interface> interface;
    std::vector<RouteItem> routes;
    std::set<std::string> peers;  // virtual IPs of the peers whose rules are wanted
    bool closed = false;
  };

  // The node's address on its device, set up (the last one given wins).
  void SetInterface(const Interface& i);
  // A route the node added for the peer with virtual IP route.owner (a prefix length on a
  // virtual IP is ignored, here and below).
  void AddRoute(const RouteItem& route);
  // The peer is (again) one of the node's: its firewall rules count as wanted.
  void AdmitPeer(const std::string& virtualIP);
  // The peer is being ended: its routes are no longer wanted and its rules are not restored.
  void ForgetPeer(const std::string& virtualIP);
  // The node is stopping: nothing is wanted any more, and no later change counts.
  void Close();

  View Read() const;
  bool closed() const;

  // Whether the firewall rule's "from" value is one of sources.
  static bool RuleFrom(const Command& rule, const std::set<std::string>& sources);
  // The rule's "from" value without a prefix length; "" when it has none.
  static std::string RuleSource(const Command& rule);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::optional<Interface> interface_;
  std::vector<RouteItem> routes_;
  std::set<std::string> peers_;
  bool closed_ = false;
};

}  // namespace veltrane::hostnet

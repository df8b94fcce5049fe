#pragma once
// Which route the kernel picks for one destination: an rtnetlink RTM_GETROUTE request with
// RTM_F_FIB_MATCH, so the answer is the routing table entry itself (its prefix, table and type)
// and not only the resolved next hop. Runs in the calling thread's network namespace.
#include <chrono>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/ip_address.h"

namespace veltrane::hostnet {

struct KernelRoute {
  std::string destination;  // "10.10.0.0/24", "default"
  std::string device;       // output link name; "" when the route names none
  std::string gateway;      // next hop; "" when the route leads straight onto the link
  std::string table;        // "main", "local", or the table's number
  std::string type;         // "unicast", "local", "broadcast", ...
  std::string source;       // preferred source address; "" when the route gives none

  // "10.10.0.0/24 via 100.64.0.1 dev veltrane0 table main" (type shown when not unicast).
  std::string text() const;
};

struct RouteLookup {
  std::optional<KernelRoute> route;  // none: no route (err says why)
  Error err;
};

// The kernel's route for dest. The answer is awaited at most `limit`.
RouteLookup LookupRoute(const IpAddr& dest, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace veltrane::hostnet

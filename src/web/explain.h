#pragma once
// "/api/explain?dest=ADDRESS[&port=PORT/PROTO]": what the node would do with one packet.
//
// The query comes from a local HTTP client, so it is read strictly here, before the node looks
// at it: an IPv4 or IPv6 address in numeric form, a port of 1 to 65535 and "tcp" or "udp".
// The node's answer is an ExplainRecord: the steps a packet takes, each one line, and a verdict.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/ip_address.h"
#include "util/json_record.h"

namespace veltrane::web {

struct ExplainQuery {
  IpAddr dest;
  std::uint16_t port = 0;  // 0: any port (no PORT/PROTO given)
  std::string proto;       // "tcp" or "udp"; "" with port 0

  bool hasPort() const { return port != 0; }
  // "443/tcp", or "" without a port.
  std::string portText() const;
};

// The longest texts a query may hold; longer ones are refused unread.
inline constexpr std::size_t kMaxDestText = 64;
inline constexpr std::size_t kMaxPortText = 16;

struct ExplainQueryResult {
  ExplainQuery query;
  Error err;  // a message for the operator: what is wrong with which part
};

// dest: the destination address; portProto: "PORT/PROTO" or "" for none.
ExplainQueryResult ParseExplainQuery(std::string_view dest, std::string_view portProto);

// One step of the walk: "route", "tunnel", "peer", "status", "probes", "path-mtu", "policy",
// "ufw".
struct ExplainStep {
  std::string Step;
  std::string Text;
  static void JsonFields(json::Fields<ExplainStep>& f);
};

// What "/api/explain" answers.
struct ExplainRecord {
  std::string Destination;         // "destination": the address as the node read it
  std::string Port;                // "port": "443/tcp"; absent without one
  std::vector<ExplainStep> Steps;  // "steps", in the order a packet meets them
  // "outcome": "tunnelled", "forwarded", "not-tunnelled", "blocked", "port-not-allowed",
  // "local"
  std::string Outcome;
  std::string Verdict;  // "verdict": one line, e.g. "tunnelled to gateway gw1 for application web"
  static void JsonFields(json::Fields<ExplainRecord>& f);
};

// The answer to a refused query: {"error": "..."}.
struct ExplainError {
  std::string Message;
  static void JsonFields(json::Fields<ExplainError>& f);
};

}  // namespace veltrane::web

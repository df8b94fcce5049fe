// "ResolveFqdns": host names resolved with the host's resolver, one after the other, on the
// receive task.
#include <netdb.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <set>

#include "controller/dispatch.h"
#include "logging/logger.h"
#include "util/json_record.h"

namespace veltrane::controller {

namespace {

constexpr std::int64_t kInternalFailure = 4;

// IPv4 and IPv6 addresses of `name` as text, in the resolver's order; empty when the lookup
// fails or finds nothing.
std::vector<std::string> lookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

boost::json::value processFqdnResolution(const std::string& msg) {
  rpc::FqdnResolutionReq req;
  rpc::FqdnResolutionResp resp;
  resp.Cmd = "FqndResolResp";
  if (Error e = json::Decode(msg, req)) {
    logging::Errorf("Error unmarshalling RpcFqdnResolutionReq: %v", e);
    // Answered all the same, so the controller is not left waiting: the id when the header
    // can be read, status 4 and the reason.
    rpc::CommonHeader header;
    if (!json::Decode(msg, header)) {
      resp.MsgId = header.MsgId;
      resp.Token = header.Token;
    }
    resp.Status = kInternalFailure;
    resp.StatusText = Format("Error unmarshalling RpcFqdnResolutionReq: %v", e);
    return json::ToValue(resp);
  }
  resp.MsgId = req.MsgId;
  resp.Token = req.Token;
  std::set<std::string> seen;
  for (const std::string& name : req.Fqdns) {
    if (!seen.insert(name).second) continue;  // a repeated name is answered once
    rpc::FqdnPair pair;
    pair.Fqdn = name;
    pair.IpAddr = lookupHost(name);
    resp.Fqdns.push_back(std::move(pair));
  }
  return json::ToValue(resp);
}

}  // namespace veltrane::controller

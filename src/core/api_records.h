#pragma once
// The records of the local API (status and peers); also the payloads of the status queues.
// Every field is left out of the JSON when empty.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/client.h"
#include "util/json_record.h"

namespace veltrane::core {

struct ApiStatus {
  std::string Name, Domain, Role, State, VirtualIP, Device, ControllerAddress, WgControllerKey;
  std::int64_t ControllerPort = 0;
  std::string PublicAddress, PublicKey, TimeSinceLogin, TimeSinceLastRecv;
  std::vector<std::shared_ptr<PolicyInfo>> Policies;
  bool LocalAppsDeny = false;
  std::vector<std::shared_ptr<LocalAppsInfo>> LocalApps;
  static void JsonFields(json::Fields<ApiStatus>& f);
};

struct ApiPeer {
  std::string Name, EnclaveId, Endpoint, VirtualIP, LocalIPs, Uptime, WgKey, AllowedIPs;
  std::string WgIPAddress, WgPresharedKey;
  std::int64_t WgPort = 0, RxBytes = 0, TxBytes = 0, LastHandshakeSecs = 0;
  std::string Status;
  std::int64_t PingSuccessCount = 0, PingFailedCount = 0, PingRTT = 0;
  std::int64_t PathMtu = 0;  // the learnt path MTU toward the peer's endpoint; 0: not learnt
  static void JsonFields(json::Fields<ApiPeer>& f);
};

// Elapsed time since t as "%d:%02d:%02d" (hours unbounded); "" for the zero instant.
std::string timeSince(TimePoint t, TimePoint now = std::chrono::system_clock::now());

// "Client" for role "U", "Gateway" for "S", any other role text unchanged.
std::string RoleDisplayName(const std::string& role);

}  // namespace veltrane::core

#pragma once
// The node's status record (`ApiStatus`), as "/api/status" answers it and as the client status
// notifications carry it.
#include <cstdint>
#include <memory>
#include <string>

#include "core/api_records.h"
#include "core/client.h"
#include "core/config.h"

namespace veltrane::web {

// Everything the record is built from, read by the caller beforehand.
struct StatusSources {
  const core::Configuration& config;
  core::ClientFields client;     // a snapshot of the client record
  std::string publicKey;         // the device's public key; "" when there is no device
  std::string echoPublicIP;      // learnt from the public-address echo service
  std::int64_t listenPort = 0;   // WireGuard's listen port
  core::TimePoint now = std::chrono::system_clock::now();
};

// "%s:%d" of the echo service's address and the listen port.
std::string echoPublicAddress(const std::string& ip, std::int64_t port);

// A new record: role translated ("Client", "Gateway"), the public address received with the
// client parameters or else the echo address, each policy reduced to name, service and
// allowed IPs.
std::shared_ptr<core::ApiStatus> apiClientStatus(const StatusSources& s);

}  // namespace veltrane::web

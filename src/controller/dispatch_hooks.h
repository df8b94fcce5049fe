#pragma once
// What login and dispatch need from modules outside the controller channel: the peer table and
// WireGuard set-up (tunnels), the host's interface (hostnet), the authentication broker and the
// local API's Terminate.
//
// The daemon fills these in daemon/wiring.cpp. Each default logs "<name>: not available in this
// build" (at debug level for the read-only ones) and does nothing; the broker defaults answer
// with status 4 and a text, the reply the broker gives to a request it cannot serve.
// Install before the first connection; the handlers read a copy per message.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/client.h"
#include "util/error.h"

namespace veltrane::controller {

// A peer of the peer table as the notification handlers see it.
struct PeerRef {
  std::string EnclaveId;
  std::string Role;
  std::function<void()> Terminate;
  std::function<void(const std::string& status)> ChangeStatus;
};

struct TunnelsHooks {
  std::function<std::optional<PeerRef>(const std::string& name)> peerGet;
  std::function<Error(const core::PolicyInfo& policy)> sendPeerInfoReq;
  std::function<Error(const std::string& msg)> processPeerInfo;
  std::function<void(const std::string& wgKey)> TerminatePeersFromAdapter;
  std::function<void(const std::string& wgControllerKey)> ConfigureWgControllerKey;
  std::function<void()> cleanPeersProcess;
  std::function<std::string()> WgGetMyPublicKey;  // "" before the device exists
  std::function<std::int64_t()> WgListenPort;
};

struct HostHooks {
  std::function<void(const std::string& virtualIP)> ConfigureInterface;  // on the WireGuard device
  std::function<std::vector<std::string>()> myLocalAddresses;
};

// Each takes the raw request and returns the reply record.
struct BrokerHooks {
  std::function<boost::json::value(const std::string& msg)> processAuthBrokerLogin;
  std::function<boost::json::value(const std::string& msg)> processAuthBrokerEnable;
  std::function<boost::json::value(const std::string& msg)> processAuthBrokerDisable;
  std::function<boost::json::value(const std::string& msg)> processAuthBrokerGetUserList;
};

struct ControllerHooks {
  TunnelsHooks tunnels;
  HostHooks host;
  BrokerHooks broker;
};

// Every hook at its default.
ControllerHooks DefaultControllerHooks();
// Replaces the installed hooks; an empty function keeps its default.
void SetControllerHooks(ControllerHooks hooks);
// A copy of the installed hooks.
ControllerHooks Hooks();

}  // namespace veltrane::controller

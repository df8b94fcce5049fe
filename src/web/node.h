#pragma once
// What the local API and the pages need of the node, as copies taken at one moment.
//
// The composition root implements NodeView over the peer table, the client record, the
// WireGuard listings and the controller connection; tests use a fake. Every method returns
// data the caller owns, so no lock of the node is held while a page is rendered or written.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api_records.h"
#include "core/client.h"
#include "web/explain.h"

namespace veltrane::web {

// The node's status: the API record and the two values that the status page shows otherwise.
struct StatusView {
  std::shared_ptr<core::ApiStatus> record;  // as "/api/status" answers it; never null
  std::string role;                         // the configured role letter, untranslated
  std::string echoAddress;                  // public IP from the echo service ":" listen port
};

// One named peer of the peer table.
struct PeerView {
  std::shared_ptr<core::ApiPeer> record;  // as "/api/peers" lists it; never null
  bool wireguardKnows = false;            // WireGuard has an entry for the peer's key
  bool handshakeSeen = false;             // ... and that entry has had a handshake
};

struct WgDeviceRow {
  std::string name;
  std::int64_t listenPort = 0;
  std::string publicKey;
};

struct WgPeerRow {
  std::string device, endpoint, publicKey, allowedIPs;
  std::int64_t rxBytes = 0, txBytes = 0;
  std::int64_t handshakeSecs = 0;  // whole seconds since the last handshake
};

// WireGuard's own view of the daemon's devices and peers.
struct WireGuardView {
  std::vector<WgDeviceRow> devices;
  std::vector<WgPeerRow> peers;
};

// Node-wide figures for /metrics.
struct NodeCounters {
  std::string state;             // client status text
  core::TimePoint loginTime{};     // zero: never logged in
  core::TimePoint lastRecvTime{};  // zero: nothing received yet
  std::int64_t tunnels = 0;      // named peers in the peer table
  std::int64_t capacity = 0;     // tunnel capacity
  // While the controller is unreachable and the node runs on its last policy: the seconds of
  // the outage grace left.
  std::optional<std::int64_t> outageGraceLeftSeconds;
};

// One standing health warning, as the node's registry shows it.
struct WarningView {
  std::string code, subject;
  std::string severity;           // "error", "warning" or "info"
  std::string text;
  bool cutsConnectivity = false;
  core::TimePoint since{};        // when it began
};

// The node's health: the standing warnings (worst first) and every code the node can raise, so
// that /metrics lists each code even while it stands nowhere.
struct HealthView {
  std::vector<WarningView> warnings;
  std::vector<std::string> codes;
};

class NodeView {
 public:
  virtual ~NodeView() = default;

  virtual StatusView Status() = 0;
  // The named peers, in the table's order.
  virtual std::vector<PeerView> Peers() = 0;
  virtual WireGuardView WireGuard() = 0;
  virtual NodeCounters Counters() = 0;
  // What the node would do with one packet (web/explain.h). Reads only; asks the kernel for
  // its route and WireGuard for its peers.
  virtual ExplainRecord Explain(const ExplainQuery& query) = 0;
  // A copy of the health registry; costs no call to WireGuard or the system.
  virtual HealthView Health() = 0;

  // Ends the controller connection gracefully (the daemon then stops). May wait until the
  // connection task takes the request; the caller bounds that wait.
  virtual void Disconnect() = 0;
  // Queues a logout request to the controller. May wait for room on the send queue.
  virtual void Logout() = 0;
};

}  // namespace veltrane::web

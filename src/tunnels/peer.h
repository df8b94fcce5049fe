#pragma once
// One remote tunnel end, as the peer table holds it.
//
// Several tasks read and write a peer (message handling, the status monitor, probes, the web
// pages), so its fields live behind the peer's own mutex: readers take a consistent copy with
// Snapshot() or look at one field under the lock with Read(); writers change fields in Update().
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ip_address.h"

namespace veltrane::core {
struct PolicyInfo;  // one application policy of the node
}

namespace veltrane::tunnels {

class Tunnels;

// The peer status texts. Besides these, a peer refused by the controller carries the text of
// the controller's error status ("Peer Offline", ...).
inline constexpr std::string_view kPeerNotReady = "Peer Not Ready";
inline constexpr std::string_view kPeerReady = "Peer Ready";
inline constexpr std::string_view kPeerConnected = "Peer Connected";
inline constexpr std::string_view kPeerDisconnected = "Peer Disconnected";
inline constexpr std::string_view kPeerTerminated = "Peer Terminated";
inline constexpr std::string_view kPeerRemoved = "Peer Removed";
inline constexpr std::string_view kPeerOtherInstance = "Peer connected to a different LB instance";

// The WireGuard port of an endpoint that names none.
inline constexpr std::int64_t kDefaultWgPort = 51820;

struct PeerData {
  using Clock = std::chrono::system_clock;

  std::string Name;  // key of the peer table
  std::string Role;  // "S" gateway, "U" client
  std::string EnclaveId;
  bool Initiate = false;
  std::string Status;
  Clock::time_point StatusSince{};  // when Status last took a different value
  std::string StatusText;  // latest error status text from the controller
  std::string WgDeviceName;
  std::string WgKey;     // public key, padded base64
  std::string WgPrevKey;  // the key before the latest peer information
  std::string WgPresharedKey;
  std::string WgIPAddress;
  std::int64_t WgPort = 0;  // 0 means the default WireGuard port
  std::string Endpoint;     // "address:port"
  std::string VirtualIP;
  std::string PublicIP;
  std::string Capabilities;
  std::vector<std::string> LocalIPs;
  std::vector<std::shared_ptr<const core::PolicyInfo>> Policies;
  std::vector<std::string> AllowedIPs;      // what this node may reach through the peer
  std::vector<std::string> PeerAllowedIPs;  // what lies behind the peer itself
  // The addresses of the two lists above as WireGuard takes them, read once when the
  // description arrives (WireGuardPrefixes); host names, which only firewall rules take, are
  // not among them.
  std::vector<IpPrefix> PeerAllowedPrefixes;
  std::vector<IpPrefix> AllowedPrefixes;
  Clock::time_point StartTime{};
  Clock::time_point LastHandshakeTime{};
  Clock::time_point LastSuccessPingTime{};
  std::int64_t PrevRxBytes = 0;
  std::int64_t PrevTxBytes = 0;
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
  std::int64_t RTT = 0;  // milliseconds
  std::int64_t MinRTT = 0;
  std::int64_t MaxRTT = 0;
  std::int64_t PingSuccessCount = 0;
  std::int64_t PingFailedCount = 0;
  std::int64_t TotalRTT = 0;  // milliseconds, successful probes only
};

class Peer {
 public:
  Peer() = default;
  // table: the module object whose table holds the peer (its status reports and its ending go
  // through it); it outlives the peer's use. Without one, a status change is only logged.
  explicit Peer(PeerData data, Tunnels* table = nullptr) : table_(table), data_(std::move(data)) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A consistent copy of every field.
  PeerData Snapshot() const {
    std::lock_guard lock(mu_);
    return data_;
  }

  // Runs f(const PeerData&) under the lock and returns its result: Read([](auto& d){...}).
  template <class F>
  auto Read(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(static_cast<const PeerData&>(data_));
  }

  // Runs f(PeerData&) under the lock; all its changes appear to readers at once.
  template <class F>
  auto Update(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(data_);
  }

  std::string Name() const {
    return Read([](const PeerData& d) { return d.Name; });
  }
  std::string Status() const {
    return Read([](const PeerData& d) { return d.Status; });
  }

  // Endpoint = "WgIPAddress:WgPort", PublicIP when there is no WgIPAddress, 51820 for port 0.
  void SetEndpoint();
  // Logs the change and sets the status (also when unchanged). With status publishing on (a
  // gateway) the peer's enclave id and new status then go to its table's controller sender.
  // Never call it while holding this peer's lock or the table's.
  void ChangeStatus(std::string_view status);
  // Ends this peer: status "Peer Terminated", down script, WireGuard peer removed, then out of
  // the peer table (only if the table still holds this very peer). Takes the table's write lock
  // around the removal only, so it must not be called with the table locked.
  void Terminate();

  // True for the first caller only: the one that runs the ending steps, so a peer that two
  // tasks end at once (the stale-peer cleaner and a disconnect) runs its down script once.
  bool BeginTermination() {
    std::lock_guard lock(mu_);
    if (terminating_) return false;
    terminating_ = true;
    return true;
  }
  // True once some task has begun ending this peer (its status must not move on after that).
  bool TerminationBegun() const {
    std::lock_guard lock(mu_);
    return terminating_;
  }

 private:
  Tunnels* const table_ = nullptr;
  mutable std::mutex mu_;  // guards data_ and terminating_
  PeerData data_;
  bool terminating_ = false;
};

}  // namespace veltrane::tunnels

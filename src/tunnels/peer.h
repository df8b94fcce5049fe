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
#include <utility>
#include <vector>

namespace veltrane::core {
struct PolicyInfo;  // one application policy of the node
}

namespace veltrane::tunnels {

struct PeerData {
  using Clock = std::chrono::system_clock;

  std::string Name;  // key of the peer table
  std::string Role;  // "S" gateway, "U" client
  std::string EnclaveId;
  bool Initiate = false;
  std::string Status;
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
  explicit Peer(PeerData data) : data_(std::move(data)) {}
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

 private:
  mutable std::mutex mu_;  // guards data_
  PeerData data_;
};

}  // namespace veltrane::tunnels

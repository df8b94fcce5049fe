#pragma once
// The daemon's reachability prober: one per daemon, with one thread that settles every probe.
//
// ICMP echo (the method in use): one raw ICMP socket, bound to the WireGuard device, sends the
// echo requests of all peers; replies are matched to their probe by identifier, sequence
// number, token and source address, so one peer's answer is never credited to another. UDP
// echo: one connected socket per probe, watched by the same thread. Every probe has its own
// time limit (1 s ICMP, 2 s UDP) and its own outcome, log lines and counters. A peer whose
// previous probe is still open is not probed again until it settles.
//
// SendPing returns once the request is sent; the outcome is written to the peer from the
// prober's thread. Only IP literals are probed: a name never leads to a lookup.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "health/probe_settings.h"
#include "tunnels/peer.h"
#include "tunnels/prober.h"
#include "util/error.h"

namespace veltrane::health {

class Prober final : public tunnels::PeerProber {
 public:
  explicit Prober(ProbeSettings settings);
  ~Prober() override;
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // One probe by the configured method; does nothing while the peer's last probe is open.
  void SendPing(const std::shared_ptr<tunnels::Peer>& peer) override;
  void SendICMPPing(const std::shared_ptr<tunnels::Peer>& peer);
  void SendUdpPing(const std::shared_ptr<tunnels::Peer>& peer);

  // Probes sent and not yet settled.
  std::size_t OpenProbes() const;
  // Waits until every probe has settled (its outcome written); false at the limit.
  bool WaitSettled(std::chrono::milliseconds limit);

 private:
  using SteadyClock = std::chrono::steady_clock;
  struct Probe {
    std::shared_ptr<tunnels::Peer> peer;
    std::string target;  // the probed text (ICMP) or "address:port" (UDP)
    in_addr addr{};
    bool udp = false;
    int fd = -1;  // the probe's own socket (UDP)
    std::uint16_t seq = 0;
    std::uint64_t token = 0;
    SteadyClock::time_point start, deadline;
  };
  enum class Outcome { kAnswered, kTimedOut, kFailed };

  bool Claim(const tunnels::Peer* peer);  // false when the peer has a probe open
  void Release(const tunnels::Peer* peer);
  Error OpenIcmpSocketLocked();
  void Run();
  void ReadIcmp();
  void ReadUdp(int fd);
  void ExpireDue(SteadyClock::time_point now);
  int WaitMillisLocked(SteadyClock::time_point now) const;
  void Wake();
  void Settle(Probe p, Outcome outcome, SteadyClock::time_point at, std::size_t bytes = 0,
              Error err = {});
  void SettleIcmp(const Probe& p, bool answered, SteadyClock::time_point at);
  void SettleUdp(const Probe& p, Outcome outcome, SteadyClock::time_point at, std::size_t bytes,
                 const Error& err);
  void MarkDisconnectedOnGateway(tunnels::Peer& peer);

  const ProbeSettings settings_;
  const int epoll_fd_;
  const int wake_fd_;
  std::atomic<int> icmp_fd_{-1};  // opened on the first ICMP probe, under mu_

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable settled_cv_;
  std::uint16_t icmp_id_ = 0;
  std::uint16_t next_seq_ = 0;
  std::mt19937_64 rng_;
  std::map<std::uint16_t, Probe> icmp_;            // open ICMP probes by sequence number
  std::map<int, Probe> udp_;                       // open UDP probes by socket
  std::unordered_set<const tunnels::Peer*> busy_;  // peers with a probe open
  bool stop_ = false;

  std::thread thread_;
};

}  // namespace veltrane::health

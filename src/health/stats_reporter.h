#pragma once
// Statistics and keepalives to the controller, for the life of the process.
//
// A gateway (or any node with a positive stats_interval) reports traffic and host load every
// statistics interval: per-peer cumulative byte counts of the connected peers whose counters
// moved, at most 100 entries per "Stats" message, and the totals (bytes per second, idle CPU,
// memory, number of tunnels) in the last message of each report. Any other node sends a bare
// "Keepalive" every 50 s, so that the controller still hears from it.
//
// Cumulative counts survive WireGuard counter restarts (every re-configuration of a peer
// starts its counters again): per peer the reporter keeps the last raw counter it saw and a
// base that grows by it whenever the raw counter falls, and reports base + raw.
//
// The walk takes one peer's lock at a time; messages are queued after every lock is released,
// so a slow controller never holds up the peer table.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/client.h"
#include "health/os_stats.h"
#include "rpc/messages.h"
#include "rpc/sender.h"
#include "tunnels/peer.h"

namespace veltrane::health {

inline constexpr std::chrono::seconds kDefStatsInterval{50};
inline constexpr std::chrono::seconds kMinStatsInterval{20};
inline constexpr std::chrono::seconds kMaxStatsInterval{300};
inline constexpr std::chrono::seconds kKeepaliveInterval{50};
inline constexpr std::size_t kMaxStatsPerMsg = 100;

// The statistics interval for the configured stats_interval and role, clamped to 20..300 s;
// none when statistics are off (keepalives instead): a negative interval, or 0 on a client.
std::optional<std::chrono::seconds> ChooseStatsInterval(std::int64_t configured, bool gateway);

struct StatsSettings {
  std::int64_t configuredInterval = 0;  // stats_interval
  bool gateway = false;                 // role "S"
  // Total memory in KiB as measured once at start-up (read at each report, so the reporter
  // may be built before the measurement).
  std::function<std::uint64_t()> totalMemoryKB = [] { return std::uint64_t{0}; };
  std::chrono::milliseconds keepaliveInterval = kKeepaliveInterval;
};

class StatsReporter {
 public:
  using PeerSource = std::function<std::vector<std::shared_ptr<tunnels::Peer>>()>;
  // clientData: the node's record, whose login token each message carries.
  StatsReporter(StatsSettings settings, rpc::ControllerSender& sender, const core::ClientData& clientData,
                PeerSource peers, std::function<OSStats()> osStats);
  ~StatsReporter();  // ends the task
  StatsReporter(const StatsReporter&) = delete;
  StatsReporter& operator=(const StatsReporter&) = delete;

  // Starts statsTask: statistics every interval, or keepalives when statistics are off; the
  // first one interval after the start.
  void Start();
  // One statistics report (one message per full hundred of entries, then the totals).
  void sendStats();
  void sendKeepalive();

  // The effective statistics interval; none when statistics are off.
  std::optional<std::chrono::seconds> statsInterval() const { return interval_; }

 private:
  // What the reporter remembers of one peer's raw WireGuard counters.
  struct Counters {
    std::weak_ptr<tunnels::Peer> peer;
    std::int64_t lastRawRx = 0, lastRawTx = 0;
    std::int64_t baseRx = 0, baseTx = 0;
  };
  void statsTask();
  // The peer's entry when it is connected and its counters moved; updates its Prev fields.
  std::optional<rpc::StatEntry> Report(const std::shared_ptr<tunnels::Peer>& peer,
                                       std::uint64_t& rx, std::uint64_t& tx);
  std::shared_ptr<rpc::StatsReq> NewMessage() const;
  void Queue(std::shared_ptr<const rpc::RPCMessageIdentifiable> msg, const char* kind);
  // Waits d or until the end of the task; false when ending.
  bool Pause(std::chrono::milliseconds d);

  const StatsSettings settings_;
  const std::optional<std::chrono::seconds> interval_;
  rpc::ControllerSender& sender_;
  const core::ClientData& clientData_;
  const PeerSource peers_;
  const std::function<OSStats()> os_stats_;

  std::mutex report_mu_;  // serialises reports; guards counters_
  std::map<const tunnels::Peer*, Counters> counters_;

  std::mutex mu_;  // guards stop_
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace veltrane::health

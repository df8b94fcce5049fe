/*
 * One background thread serves the controller for as long as the reporter lives, sending either
 * periodic statistics or bare keepalives. A statistics round takes the peer list, has Report turn
 * each peer's raw counters into cumulative counts and add the new bytes to the round's totals,
 * then packs the entries into messages. Those totals and the host load go into the last message.
 * report_mu_ covers the walk and the per-peer memory, while mu_ covers just the stop flag, so
 * ending the task never contends with a walk.
 */
#include "health/stats_reporter.h"

#include <algorithm>
#include <set>

#include "core/client.h"
#include "core/random.h"
#include "logging/logger.h"

namespace veltrane::health {

// Examples: 0 on a gateway gives 50 s, 5 gives 20 s, 1000 gives 300 s, and -1 gives none on either
// role.
std::optional<std::chrono::seconds> ChooseStatsInterval(std::int64_t configured, bool gateway) {
  std::int64_t s = configured;
  if (s == 0) {
    if (!gateway) return std::nullopt;
    s = kDefStatsInterval.count();
  }
  if (s < 0) return std::nullopt;
  return std::chrono::seconds(
      std::clamp<std::int64_t>(s, kMinStatsInterval.count(), kMaxStatsInterval.count()));
}

StatsReporter::StatsReporter(StatsSettings settings, rpc::ControllerSender& sender,
                             const core::ClientData& clientData, PeerSource peers,
                             std::function<OSStats()> osStats)
    : settings_(settings),
      interval_(ChooseStatsInterval(settings.configuredInterval, settings.gateway)),
      sender_(sender),
      clientData_(clientData),
      peers_(std::move(peers)),
      os_stats_(std::move(osStats)) {}

StatsReporter::~StatsReporter() {
  {
    // The flag changes under mu_, so it cannot slip in between Pause checking it and going to
    // sleep, which would lose the wake-up and hold the join for a whole interval.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // Waits for a round in progress to finish, since that round uses this object's members. Without
  // a Start there is no thread to join.
  if (thread_.joinable()) thread_.join();
}

void StatsReporter::Start() {
  // Assigning to a std::thread that is still joinable would terminate the process, so a second
  // call does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { statsTask(); });
}

bool StatsReporter::Pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // wait_for returns the predicate's value, so a spurious wake-up does not shorten the pause, and
  // a stop set beforehand ends it at once.
  return !stop_cv_.wait_for(lk, d, [&] { return stop_; });
}

void StatsReporter::statsTask() {
  // interval_ is fixed at construction, so the thread stays in one of the two modes for its whole
  // life.
  if (!interval_) {
    logging::Infof("Stats Disabled. Sending only keepalives\n");
    while (Pause(settings_.keepaliveInterval)) sendKeepalive();
    return;
  }
  while (Pause(*interval_)) sendStats();
}

void StatsReporter::Queue(std::shared_ptr<const rpc::RPCMessageIdentifiable> msg,
                          const char* kind) {
  // The send path decides the fate of a message without a connection; nothing waits here.
  if (Error err = sender_.Send(std::move(msg))) logging::Debugf("%s not queued: %v\n", kind, err);
}

void StatsReporter::sendKeepalive() {
  auto msg = std::make_shared<rpc::Keepalive>();
  msg->Cmd = "Keepalive";
  msg->MsgId = core::NewMessageId();
  msg->Token = clientData_.AuthToken();
  Queue(std::move(msg), "Keepalive");
}

std::shared_ptr<rpc::StatsReq> StatsReporter::NewMessage() const {
  auto msg = std::make_shared<rpc::StatsReq>();
  msg->Cmd = "Stats";
  msg->MsgId = core::NewMessageId();
  msg->Token = clientData_.AuthToken();
  return msg;
}

std::optional<rpc::StatEntry> StatsReporter::Report(const std::shared_ptr<tunnels::Peer>& peer,
                                                    std::uint64_t& rx, std::uint64_t& tx) {
  if (peer->TerminationBegun()) return std::nullopt;
  // A record is made only at first sight. The key is the peer's bare address, and the weak pointer
  // stored beside it lets sendStats notice that the peer behind the address is gone.
  auto [it, fresh] = counters_.try_emplace(peer.get());
  Counters& c = it->second;
  struct Restart {
    std::string name;
    std::int64_t rx, tx, prevRx, prevTx;
  };
  // Filled inside the update and logged after it returns, so the log line is not written under the
  // peer's lock.
  std::optional<Restart> restart;
  std::optional<rpc::StatEntry> entry =
      peer->Update([&](tunnels::PeerData& d) -> std::optional<rpc::StatEntry> {
        if (fresh) {
          // First sight of this peer: what was reported before counts as its last raw counters.
          c.peer = peer;
          c.lastRawRx = d.PrevRxBytes;
          c.lastRawTx = d.PrevTxBytes;
        }
        if (d.Status != tunnels::kPeerConnected) return std::nullopt;
        // A raw counter below the last one seen means a restart. With base 0 and last raw 1000, a
        // raw 300 gives 0 + 1000 + 300 = 1300; the base then becomes 1000, and a later raw 500
        // gives 1500.
        const bool rxFell = d.RxBytes < c.lastRawRx, txFell = d.TxBytes < c.lastRawTx;
        const std::int64_t cumRx = c.baseRx + (rxFell ? c.lastRawRx : 0) + d.RxBytes;
        const std::int64_t cumTx = c.baseTx + (txFell ? c.lastRawTx : 0) + d.TxBytes;
        if (cumRx == d.PrevRxBytes && cumTx == d.PrevTxBytes) return std::nullopt;
        if (rxFell || txFell)
          restart = Restart{d.Name, d.RxBytes, d.TxBytes, d.PrevRxBytes, d.PrevTxBytes};
        // The base must take in the old raw value before the lines below overwrite it.
        if (rxFell) c.baseRx += c.lastRawRx;
        if (txFell) c.baseTx += c.lastRawTx;
        c.lastRawRx = d.RxBytes;
        c.lastRawTx = d.TxBytes;
        // Only the bytes since the peer's previous entry go into the totals; moving the Prev
        // fields up to the cumulative counts afterwards keeps them from being counted twice.
        rx += static_cast<std::uint64_t>(cumRx - d.PrevRxBytes);
        tx += static_cast<std::uint64_t>(cumTx - d.PrevTxBytes);
        d.PrevRxBytes = cumRx;
        d.PrevTxBytes = cumTx;
        return rpc::StatEntry{d.Name, d.EnclaveId, cumRx, cumTx};
      });
  if (restart) {
    logging::Infof("Peer %s Rx/Tx: %d/%d bytes, Prev: %d/%d bytes\n", restart->name, restart->rx,
                   restart->tx, restart->prevRx, restart->prevTx);
  }
  return entry;
}

void StatsReporter::sendStats() {
  const std::vector<std::shared_ptr<tunnels::Peer>> peers = peers_();
  const std::size_t n = peers.size();
  std::vector<std::shared_ptr<rpc::StatsReq>> out;
  std::shared_ptr<rpc::StatsReq> current;
  std::uint64_t rx = 0, tx = 0;
  {
    std::lock_guard lk(report_mu_);
    // Forget peers that have left the table (or whose record was replaced).
    const std::set<const tunnels::Peer*> present = [&] {
      std::set<const tunnels::Peer*> s;
      for (const auto& p : peers) s.insert(p.get());
      return s;
    }();
    // An expired weak pointer means that the peer was destroyed and its address may now belong to
    // a new one, which must not inherit the old base.
    std::erase_if(counters_, [&](const auto& kv) {
      return !present.count(kv.first) || kv.second.peer.expired();
    });
    std::size_t count = 0;
    for (const auto& peer : peers) {
      std::optional<rpc::StatEntry> entry = Report(peer, rx, tx);
      if (!entry) continue;
      if (!current) current = NewMessage();
      current->Stats.push_back(std::make_shared<rpc::StatEntry>(std::move(*entry)));
      // Once every peer has given an entry, the current message is kept even when full, to carry
      // the totals. With 100 peers that all moved, one message goes out instead of a full one and
      // an empty one.
      if (++count == n) break;
      if (current->Stats.size() >= kMaxStatsPerMsg) out.push_back(std::exchange(current, nullptr));
    }
  }
  // No message is open when no counter moved or when the last entry filled one; a message without
  // entries then carries the totals.
  if (!current) current = NewMessage();
  // The divisor is never zero: a chosen interval is at least 20 s, and 50 s stands in when
  // statistics are off. For example, 5000000 bytes over 50 s is reported as 100000.
  const std::uint64_t secs =
      static_cast<std::uint64_t>(interval_.value_or(kDefStatsInterval).count());
  const OSStats os = os_stats_();
  current->NumTunnels = n;
  current->RxBPS = rx / secs;
  current->TxBPS = tx / secs;
  current->CPUAvailPercent = os.CPUIdlePercent;
  current->MemAvailKB = os.MemAvailKB;
  current->MemTotalKB = settings_.totalMemoryKB();
  out.push_back(std::move(current));
  for (auto& msg : out) Queue(std::move(msg), "Stats");
}

}  // namespace veltrane::health

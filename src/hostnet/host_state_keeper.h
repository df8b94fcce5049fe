#pragma once
// Keeps what the node has put on the host in place. Its task watches rtnetlink and, a short
// while after something of the node's device went away (several removals in one burst make one
// repair), puts back only what is missing; every period it also compares the whole record,
// including what no notification reports: a gateway's ufw rules, ufw switched off, IPv4
// forwarding switched off. One notify line per repair.
//
// An item removed again and again is being fought over by another program: after the fight
// limit the keeper stops restoring it, says so in one error line, and raises the
// "host-state-fight" warning for it until the item is in place again. A closed HostState (the
// node is stopping) is never repaired, nor a peer's state once the peer is being ended.
//
// The task runs in the network namespace of the thread that calls Start().
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "hostnet/fight_guard.h"
#include "hostnet/host_state.h"

namespace veltrane::health {
class WarningSink;
}

namespace veltrane::hostnet {

class UfwJournal;
class UfwReader;
struct HostItem;

struct KeeperSettings {
  std::chrono::milliseconds debounce{300};  // after a removal, before the repair
  std::chrono::seconds period{30};          // the full comparison
  int fightLimit = 5;                       // removals of one item within fightWindow
  std::chrono::seconds fightWindow{60};
};

class HostStateKeeper {
 public:
  // journal: the gateway's ufw rules (nullptr: none are kept); ufw: how they are read back, a
  // reader shared with the host checks (needed with a journal).
  HostStateKeeper(HostState& state, UfwJournal* journal, UfwReader* ufw, health::WarningSink& warnings);
  ~HostStateKeeper();
  HostStateKeeper(const HostStateKeeper&) = delete;
  HostStateKeeper& operator=(const HostStateKeeper&) = delete;

  void Start(const KeeperSettings& settings);
  // Ends the task (also done by the destructor).
  void Stop();

 private:
  void Run(std::stop_token stop, KeeperSettings settings);
  // Compares and repairs; full adds ufw and forwarding.
  void Check(bool full, FightGuard& guard);
  // Restores the item when it is missing and no fight stops it; true when it was restored.
  bool Keep(const HostItem& item, FightGuard& guard);
  void CheckUfw(const HostState::View& want, FightGuard& guard);
  void CheckForwarding();

  HostState& state_;
  UfwJournal* const journal_;
  UfwReader* const ufw_;
  health::WarningSink& warnings_;

  // Written only by the task.
  int linkIndex_ = 0;            // of the device, for the notifications; 0 until seen
  bool reportedGone_ = false;    // the device is missing and that was said
  bool reportedUfwOff_ = false;  // ufw is inactive and that was said
  bool forwardingWasOn_ = false;
  bool reportedForwardingOff_ = false;

  int wake_ = -1;  // eventfd that ends the task's wait
  std::jthread task_;
};

}  // namespace veltrane::hostnet

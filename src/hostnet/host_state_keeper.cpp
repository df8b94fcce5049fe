/*
 * Keeps the host in line with HostState from one background task, which sleeps in poll on an
 * eventfd and an rtnetlink socket. A removal leads to a debounced check of the link state alone;
 * the periodic full check adds ufw and forwarding. Check compares, Keep decides on and restores a
 * single item, and the FightGuard owned by Run carries removal counts from one check to the next.
 * The reported flags keep a lasting condition from being logged on every check.
 */
#include "hostnet/host_state_keeper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "health/warning_codes.h"
#include "health/warnings.h"
#include "hostnet/host_state_check.h"
#include "hostnet/rtnl_watch.h"
#include "hostnet/ufw_journal.h"
#include "hostnet/ufw_reader.h"
#include "logging/logger.h"
#include "util/format.h"

namespace veltrane::hostnet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFightCode = health::kHostStateFight;
constexpr std::string_view kUfwInactiveCode = health::kUfwInactive;

// Who else removes such an item, for the operator's first guess.
const char* LikelyCulprit(const std::string& item) {
  // Relies on the item names CompareUfwRules builds, which start with "ufw rule".
  if (item.starts_with("ufw ")) return "another firewall tool or configuration manager rewriting ufw's rules";
  return "another network manager (NetworkManager, systemd-networkd) or a script managing this device";
}

int MillisUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and poll would spin
  // until the time came.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

}  // namespace

HostStateKeeper::HostStateKeeper(HostState& state, UfwJournal* journal, UfwReader* ufw,
                                 health::WarningSink& warnings)
    : state_(state), journal_(journal), ufw_(ufw), warnings_(warnings) {}

HostStateKeeper::~HostStateKeeper() { Stop(); }

void HostStateKeeper::Start(const KeeperSettings& settings) {
  if (task_.joinable()) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    logging::Errorf("Host state: cannot start the keeper: no eventfd\n");
    return;
  }
  task_ = std::jthread([this, settings](std::stop_token stop) { Run(stop, settings); });
}

void HostStateKeeper::Stop() {
  if (task_.joinable()) {
    // A stop request alone does not wake poll, so the eventfd is written after it. The join must
    // come before the close, or the task could still be polling a closed descriptor.
    task_.request_stop();
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    task_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

void HostStateKeeper::Run(std::stop_token stop, KeeperSettings settings) {
  RtnlWatch watch;
  if (watch.err()) {
    logging::Errorf("Host state: no rtnetlink notifications (%v); checking every %ds only\n", watch.err(),
                    settings.period.count());
  }
  FightGuard guard(settings.fightLimit, settings.fightWindow);
  std::optional<Clock::time_point> repairAt;  // a removal was seen: repair then
  // The first full check comes one period after the start, not at once.
  Clock::time_point nextFull = Clock::now() + settings.period;

  while (!stop.stop_requested() && !state_.closed()) {
    const Clock::time_point now = Clock::now();
    // Each check is followed by continue, which reads the clock and the stop conditions afresh. If
    // a repair and a full check are both due, the repair runs first and the full check on the next
    // turn.
    if (repairAt && now >= *repairAt) {
      repairAt.reset();
      Check(false, guard);
      continue;
    }
    if (now >= nextFull) {
      nextFull = now + settings.period;
      Check(true, guard);
      continue;
    }
    const Clock::time_point until = repairAt ? std::min(*repairAt, nextFull) : nextFull;
    pollfd fds[2] = {{wake_, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
    // Without an rtnetlink socket only the eventfd is polled, and the timeout alone drives the
    // checks.
    const int n = ::poll(fds, watch.fd() >= 0 ? 2 : 1, MillisUntil(until, now));
    if (n <= 0) continue;  // timeout or EINTR
    if (fds[0].revents) break;
    if (fds[1].revents) {
      // linkIndex_ is what the last completed comparison found, 0 if the device was gone. An
      // overrun is treated like a removal, because notifications may have been missed.
      const RtnlLoss loss = watch.Drain(linkIndex_);
      // The first removal of a burst sets the time; later ones ride along, so a steady stream
      // of removals cannot put the repair off for ever.
      if ((loss.lost || loss.overrun) && !repairAt) repairAt = Clock::now() + settings.debounce;
    }
  }
}

// Three passes cover the longest chain: with link and address both gone, the first pass restores
// the link, the second the address, and the third whatever routes are still missing. The record is
// read again in each pass, so peers ended in between drop out.
void HostStateKeeper::Check(bool full, FightGuard& guard) {
  // A link set up again or an address put back brings routes of the kernel's own with it: the
  // comparison is taken again after either, so that only what is still missing is restored.
  for (int pass = 0; pass < 3; ++pass) {
    const HostState::View want = state_.Read();
    if (want.closed) return;
    const LinkComparison link = CompareLinkState(want);
    const std::string device = want.interface ? want.interface->device
                               : want.routes.empty() ? std::string() : want.routes.front().device;
    if (link.err) {
      logging::Errorf("Host state: cannot read the host's network state: %v\n", link.err);
      // Leaves the loop rather than the method, so a full check still goes on to ufw.
      break;
    }
    if (!link.deviceFound) {
      if (!device.empty() && !reportedGone_) {
        logging::Errorf("Host state: device %s was removed; it cannot be restored while the node runs\n", device);
        reportedGone_ = true;
      }
      linkIndex_ = 0;
      break;
    }
    if (reportedGone_) logging::Notifyf("Host state: device %s is back\n", device);
    reportedGone_ = false;
    linkIndex_ = link.linkIndex;
    bool again = false;
    for (const HostItem& item : link.items) {
      // Only a successful restore of the link or address starts a new comparison. After a restored
      // route, a failure or a given-up item, the loop goes on with the next item.
      if (Keep(item, guard) && (item.name.starts_with("link ") || item.name.starts_with("address "))) {
        again = true;
        break;
      }
    }
    if (!again) break;
  }
  // Reads the record again, since the restores above take time and peers may have changed
  // meanwhile.
  if (full) CheckUfw(state_.Read(), guard);
}

bool HostStateKeeper::Keep(const HostItem& item, FightGuard& guard) {
  // The node may have begun to stop, or to end the item's peer, since the comparison: what is
  // going away on purpose is not put back.
  if (!item.present) {
    const HostState::View now = state_.Read();
    // Items with an empty owner belong to the node itself, so only closing the record stops their
    // repair.
    if (now.closed || (!item.owner.empty() && !now.peers.count(item.owner))) return false;
  }
  if (item.present) {
    if (guard.Holds(item.name)) {
      logging::Notifyf("Host state: %s holds again; restoring it when removed\n", item.name);
      // The item name is the same key the warning was raised with, so only this item's warning is
      // cleared.
      warnings_.Clear(kFightCode, item.name);
    }
    return false;
  }
  // The removal is counted before the restore is tried, so an item whose restore keeps failing
  // also reaches the limit. With a limit of 3, two attempts are made and the third finding ends
  // them.
  switch (guard.Removed(item.name, Clock::now())) {
    case FightGuard::Verdict::kGivenUp:
      return false;
    case FightGuard::Verdict::kGiveUp: {
      const std::string text =
          Format("%s removed %d times within %ds: no longer restoring it; likely %s", item.name, guard.limit(),
                 guard.window().count(), LikelyCulprit(item.name));
      logging::Errorf("Host state: %s\n", text);
      warnings_.Raise(health::WarningSpec{std::string(kFightCode), item.name, health::Severity::kError, text, false, {}});
      return false;
    }
    case FightGuard::Verdict::kRestore:
      break;
  }
  if (Error err = item.restore()) {
    logging::Errorf("Host state: %s was removed; restoring it failed: %v\n", item.name, err);
    return false;
  }
  logging::Notifyf("Host state: %s was removed; restored\n", item.name);
  return true;
}

void HostStateKeeper::CheckUfw(const HostState::View& want, FightGuard& guard) {
  // Without a journal, a reader or an admitted peer there is nothing to compare.
  if (!journal_ || !ufw_ || want.peers.empty()) return;
  std::vector<Command> rules = journal_->Entries();
  std::erase_if(rules, [&](const Command& c) { return !HostState::RuleFrom(c, want.peers); });
  if (rules.empty()) return;  // no ufw process on a node that opened nothing
  CheckForwarding();

  const UfwListing listing = ufw_->Listing();
  if (listing.err) {
    logging::Errorf("Host state: cannot read ufw's rules: %v\n", listing.err);
    return;
  }
  // Returns before any rule reaches Keep, so rules missing from an inactive ufw do not count as
  // removals and cannot make the guard give up.
  if (!listing.active) {
    if (!reportedUfwOff_) {
      const std::string text = Format(
          "ufw is inactive: %d forwarding rules of this gateway are not enforced and are not restored "
          "until it is enabled again",
          rules.size());
      logging::Errorf("Host state: %s\n", text);
      warnings_.Raise(health::WarningSpec{std::string(kUfwInactiveCode), "", health::Severity::kError, text, false, {}});
      reportedUfwOff_ = true;
    }
    return;
  }
  if (reportedUfwOff_) {
    logging::Notifyf("Host state: ufw is active again\n");
    warnings_.Clear(kUfwInactiveCode);
    reportedUfwOff_ = false;
  }
  // The result of Keep is not needed here: restoring one rule does not call for a new comparison
  // of the others.
  for (const HostItem& item : CompareUfwRules(rules, want.peers, listing)) Keep(item, guard);
}

void HostStateKeeper::CheckForwarding() {
  const std::optional<bool> on = Ipv4ForwardingOn();
  // An unreadable value changes neither flag, so it is not mistaken for a switch.
  if (!on) return;
  if (*on) {
    if (reportedForwardingOff_) logging::Notifyf("Host state: IPv4 forwarding is on again\n");
    // Remembered so that only a change from on to off is reported; forwarding that has been off
    // since the first check logs nothing here.
    forwardingWasOn_ = true;
    reportedForwardingOff_ = false;
    return;
  }
  // The node never switches forwarding on itself; it says once that its peers' traffic stopped.
  if (forwardingWasOn_ && !reportedForwardingOff_) {
    logging::Errorf("Host state: IPv4 forwarding was switched off; this gateway forwards nothing until "
                    "it is on again (net.ipv4.ip_forward=1); not restored by the node\n");
    reportedForwardingOff_ = true;
  }
}

}  // namespace veltrane::hostnet

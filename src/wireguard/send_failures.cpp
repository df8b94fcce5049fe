// The device's sends go through SendTo, which counts and reports those that fail.
#include "wireguard/send_failures.h"

#include <cerrno>

#include "wireguard/device.h"
#include "wireguard/peer.h"

namespace veltrane::wg {

std::optional<std::string> SendFailureReport::Note(std::chrono::nanoseconds now, size_t datagrams,
                                                   const Endpoint& to, const Status& st) {
  std::lock_guard lock(mu_);
  unreported_ += datagrams;
  if (last_line_ && now - *last_line_ < kInterval) return std::nullopt;
  std::string line = "Failed to send to " + to.ToString() + ": " + st.message;
  if (unreported_ > 1) line += " (" + std::to_string(unreported_) + " failed sends since the last report)";
  last_line_ = now;
  unreported_ = 0;
  return line;
}

Status Device::SendTo(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to, Peer* peer) {
  Status st = bind_->Send(datagrams, to);
  if (!st) return st;
  if (st.code == EMSGSIZE) {  // one datagram too big for the path; the others of the batch went
    NoteSendTooBig(st);
    return st;
  }
  counters_.send_failures += datagrams.size();
  if (peer) peer->send_failures.fetch_add(datagrams.size(), std::memory_order_relaxed);
  if (auto line = send_failures_.Note(clock_.Now(), datagrams.size(), to, st)) {
    if (!socket_open_.load()) *line += "; the device has no UDP socket (interface down?)";
    Log(LogLevel::kError, *line);
  }
  return st;
}

}  // namespace veltrane::wg

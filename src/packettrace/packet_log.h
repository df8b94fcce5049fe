#pragma once
// The packet trace: one log line per handshake message, cookie reply and encrypted packet that
// the data plane sends or receives, per packet read from the TUN and per packet decrypted.
//
//   "148 bytes Recv Handshake Initiation from 192.0.2.1:51820 "
//   "84 bytes Read from TUN  IPv4 84 bytes DF  10.0.0.1 -> 10.0.0.2 ICMP Ping Request 1"
//
// Installed on the device as its trace hook; lines are decoded and written only while the log
// level is verbose, so at any other level a packet costs the device one load and a branch.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "wireguard/netaddr.h"
#include "wireguard/trace_hooks.h"

namespace veltrane::packettrace {

// Switch of the whole trace.
inline constexpr bool PacketLogFlag = true;

// The text and the direction word of an event code; both empty for a code outside the table.
std::string_view EventText(int code);
std::string_view EventDirection(int code);

// The line for one event with its trailing line break, or "" when nothing is to be written
// (an empty packet).
std::string PacketLogLine(int code, std::span<const uint8_t> packet, const wg::Endpoint* remote);

class PacketTrace final : public wg::TraceHook {
 public:
  using LineWriter = std::function<void(std::string_view line)>;

  // level: the log level the trace follows (it writes while level >= verbose); write: puts one
  // whole line into the log. Both must outlive the trace.
  PacketTrace(const std::atomic<int>& level, int verbose, LineWriter write);

  // Writes the line of one event when the level allows it.
  void PacketLog(int code, std::span<const uint8_t> packet, const wg::Endpoint* remote);

  void OnPacket(wg::TraceEvent event, std::span<const uint8_t> packet,
                const wg::Endpoint* endpoint) override {
    PacketLog(static_cast<int>(event), packet, endpoint);
  }

 private:
  const std::atomic<int>& level_;
  const int verbose_;
  const LineWriter write_;
};

// A trace that writes into the daemon's current log at its verbose level.
std::unique_ptr<PacketTrace> NewDaemonPacketTrace();

}  // namespace veltrane::packettrace

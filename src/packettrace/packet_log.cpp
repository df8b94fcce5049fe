#include "packettrace/packet_log.h"

#include <array>

#include "logging/logger.h"
#include "packettrace/packet_decode.h"

namespace veltrane::packettrace {
namespace {

struct EventName {
  int code;
  std::string_view text;
  std::string_view direction;
};

constexpr std::array<EventName, 9> kEvents = {{
    {1, "Send Handshake Initiation", "to"},
    {2, "Recv Handshake Initiation", "from"},
    {3, "Send Handshake Response", "to"},
    {4, "Recv Handshake Response", "from"},
    {7, "Recv Cookie Reply", "from"},
    {10, "Read from TUN", "from"},
    {20, "Send Encrypted Packet", "to  "},
    {21, "Recv Encrypted Packet", "from"},
    {22, "Recv", "from"},
}};

const EventName* FindEvent(int code) {
  for (const EventName& e : kEvents)
    if (e.code == code) return &e;
  return nullptr;
}

constexpr int kReadFromTun = 10;
constexpr int kRecvDecrypted = 22;

}  // namespace

std::string_view EventText(int code) {
  const EventName* e = FindEvent(code);
  return e ? e->text : std::string_view();
}

std::string_view EventDirection(int code) {
  const EventName* e = FindEvent(code);
  return e ? e->direction : std::string_view();
}

std::string PacketLogLine(int code, std::span<const uint8_t> packet, const wg::Endpoint* remote) {
  if (!PacketLogFlag || packet.empty()) return "";
  std::string remote_text;
  if (remote) {
    remote_text = EventDirection(code);
    remote_text += ' ';
    remote_text += remote->ToString();
  }
  std::string details;
  if (code == kReadFromTun || code == kRecvDecrypted) details = IPPacketStr(packet);
  std::string line = std::to_string(packet.size());
  line += " bytes ";
  line += EventText(code);
  line += ' ';
  line += remote_text;
  line += ' ';
  line += details;
  line += '\n';
  return line;
}

PacketTrace::PacketTrace(const std::atomic<int>& level, int verbose, LineWriter write)
    : wg::TraceHook(level, verbose), level_(level), verbose_(verbose), write_(std::move(write)) {}

void PacketTrace::PacketLog(int code, std::span<const uint8_t> packet, const wg::Endpoint* remote) {
  // The device asks the gate first; a direct caller gets the same rule.
  if (level_.load(std::memory_order_relaxed) < verbose_) return;
  std::string line = PacketLogLine(code, packet, remote);
  if (!line.empty()) write_(line);
}

std::unique_ptr<PacketTrace> NewDaemonPacketTrace() {
  return std::make_unique<PacketTrace>(
      logging::VeltraneLogLevel, logging::kVerbose,
      [](std::string_view line) {
        // The line's own newline belongs in the format: logged values have control characters
        // escaped.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        logging::Verbosef("%s\n", line);
      });
}

}  // namespace veltrane::packettrace

// Fuzzes the UAPI server's request handling: the input is a byte stream from one client, fed
// to a session in pieces whose sizes come from the input itself, against a real device on the
// in-memory network. Every answer must be a whole number of "errno=N\n\n"-terminated replies.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "wireguard/device.h"
#include "wireguard/memory_bind.h"
#include "wireguard/memory_tun.h"
#include "wireguard/uapi_server.h"

using namespace veltrane::wg;

namespace {
Device* device = nullptr;

Device& TheDevice() {
  if (!device) {
    DeviceOptions o;
    o.crypto_workers = 1;
    auto net = std::make_shared<MemoryNetwork>();
    device = new Device(std::make_unique<MemoryTun>(),
                        std::make_unique<MemoryBind>(net, IpAddr::V4(192, 0, 2, 1)), o);
    // Closed and freed at exit, before the leak check: whatever the inputs left behind in the
    // device is then reported, and no thread of it is still running while the check looks.
    std::atexit([] { delete device; });
  }
  return *device;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Device& dev = TheDevice();
  // The first byte picks the piece size, so one input also covers lines split across reads.
  const size_t piece = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  UapiSession session(UapiHandler::For(dev));
  std::string out;
  while (!stream.empty() && !session.finished()) {
    size_t n = std::min(piece, stream.size());
    session.Feed(stream.substr(0, n), &out);
    stream.remove_prefix(n);
  }
  if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0 ||
                       out.rfind("errno=") == std::string::npos))
    std::abort();
  // Start the next input from an empty device.
  DeviceConfig reset;
  reset.replace_peers = true;
  reset.private_key = Key{};
  reset.fwmark = 0;
  dev.Apply(reset);
  return 0;
}

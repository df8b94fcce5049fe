// libFuzzer harness for the strict policy parser that gateway firewall rules are built from.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/ip_policy_processor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid network parts are reported on standard output; keep the fuzzer's console quiet.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = veltrane::policy::GetNetworkInformation(text);
  for (const auto& info : result.infos) {
    // Only valid entries with ports come back, and their ports are real ports.
    if (!info.IsValid || info.PortsInfo.empty() || info.Protocol.size() != 3) std::abort();
    if (!info.IsFQDN && (info.Mask < 1 || info.Mask > 32)) std::abort();
    for (const auto& p : info.PortsInfo) {
      if (p.Port < 0 || p.Port > 65535 || p.PortEnd < 0 || p.PortEnd > 65535) std::abort();
      if (p.IsRange != (p.PortEnd != 0)) std::abort();
      if (p.IsRange && p.Port >= p.PortEnd) std::abort();
      if (p.ToString().empty()) std::abort();
    }
  }
  return 0;
}

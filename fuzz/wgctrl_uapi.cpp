// Fuzzes the configuration protocol's text parsers (requests as a device reads them, responses
// as the client reads them) and checks that whatever parses survives a serialize/parse round
// trip unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wgctrl/uapi.h"

using namespace veltrane::wgctrl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  uapi::FindMessageEnd(in);

  uapi::RequestResult req = uapi::ParseRequest(in);
  if (req.errnum == 0 && req.request.op == uapi::Operation::kSet) {
    std::string once = uapi::SerializeSetRequest(req.request.config);
    uapi::RequestResult again = uapi::ParseRequest(once);
    if (again.errnum != 0 || uapi::SerializeSetRequest(again.request.config) != once) {
      __builtin_trap();
    }
  }

  Device dev;
  if (!uapi::ParseGetResponse(in, &dev)) {
    Device back;
    if (uapi::ParseGetResponse(uapi::SerializeGetResponse(dev), &back) || !(back == dev)) {
      __builtin_trap();
    }
  }

  uapi::ParseSetResponse(in);
  return 0;
}

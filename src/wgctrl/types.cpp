#include "wgctrl/types.h"

namespace veltrane::wgctrl {

std::chrono::system_clock::time_point HandshakeTime::ToTimePoint() const {
  if (IsZero()) return {};
  auto since_epoch = std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

std::string DeviceTypeText(DeviceType t) {
  switch (t) {
    case DeviceType::kUserspace:
      return "userspace";
  }
  return "unknown";
}

}  // namespace veltrane::wgctrl

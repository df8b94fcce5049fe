#include "policy/port_parser.h"

#include "policy/number.h"
#include "policy/split.h"
#include "util/format.h"

namespace veltrane::policy {

namespace {

constexpr std::int64_t kMaxPort = 65535;

bool IsPort(std::int64_t n) { return n >= 0 && n <= kMaxPort; }

}  // namespace

std::string PortInfo::ToString() const {
  if (IsRange) return Format("%d:%d", Port, PortEnd);
  return Format("%d", Port);
}

Error ParsePortInfo(std::string_view ports, IpInfo& info) {
  info.PortsInfo.clear();
  std::string errors;  // the messages so far; each new one is appended
  for (std::string_view value : SplitText(ports, ",")) {
    if (value.find('-') == std::string_view::npos) {
      const NumberResult n = ParseNumber(value);
      if (n.err) {
        errors += Format("Port value in string \"%s\" is not a valid number: %s\n", value,
                        n.err.text());
      } else if (!IsPort(n.value)) {
        errors += Format("Port number is not a valid port: %d\n", n.value);
      } else {
        info.PortsInfo.push_back(PortInfo{n.value, 0, false});
      }
      continue;
    }

    const std::vector<std::string_view> bounds = SplitText(value, "-");
    if (bounds.size() != 2) {
      errors += Format("%s does not contain correct port range information\n", value);
      continue;
    }
    const NumberResult min = ParseNumber(bounds[0]);
    const NumberResult max = ParseNumber(bounds[1]);
    if (min.err) {
      errors += Format("Min port range in string \"%s\" is not a valid number: %s\n", value,
                      min.err.text());
    } else if (max.err) {
      errors += Format("Max port range in string \"%s\" is not a valid number: %s\n", value,
                      max.err.text());
    } else if (!IsPort(min.value)) {
      // Both numbers were read; the message ends with the one that is out of range.
      errors += Format("Min port range in string \"%s\" is not a valid port number: %s\n",
                      value, Format("%d", min.value));
    } else if (!IsPort(max.value)) {
      errors += Format("Max port range in string \"%s\" is not a valid port number: %s\n",
                      value, Format("%d", max.value));
    } else if (min.value < max.value) {
      info.PortsInfo.push_back(PortInfo{min.value, max.value, true});
    } else {
      errors += Format("Min port (%d) is greater or equal than max port (%d)", min.value,
                      max.value);
    }
  }
  if (errors.empty()) return Error();
  return Error(std::move(errors));
}

}  // namespace veltrane::policy

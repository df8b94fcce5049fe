#include "policy/policy_parse_ip.h"

#include <optional>

#include "policy/number.h"
#include "policy/split.h"
#include "util/format.h"

namespace veltrane::policy {

namespace {

std::optional<IPPolicy> ParseEntry(std::string_view entry) {
  IPPolicy p;

  // An IPv6 address has colons of its own, so such an entry puts its port after a ".".
  std::vector<std::string_view> pieces = SplitText(entry, ":");
  if (pieces.size() >= 3) pieces = SplitText(entry, ".");
  if (pieces.size() >= 3) return std::nullopt;

  if (pieces.size() == 2) {
    const std::vector<std::string_view> ports = SplitText(pieces[1], "-");
    if (ports.size() == 1) {
      p.Port = NumberOrZero(ports[0]);
    } else if (ports.size() == 2) {
      p.Port = NumberOrZero(ports[0]);
      p.PortEnd = NumberOrZero(ports[1]);
    }
    // More pieces: no port, the entry is still used.
  }

  const std::vector<std::string_view> proto = SplitText(pieces[0], "-");
  std::string_view address_part;
  if (proto.size() == 1) {
    address_part = proto[0];
  } else if (proto.size() == 2) {
    p.Protocol = std::string(proto[0]);
    address_part = proto[1];
  } else {
    return std::nullopt;
  }

  const std::vector<std::string_view> prefix = SplitText(address_part, "/");
  if (prefix.size() == 1) {
    p.SubnetBits = 32;
  } else if (prefix.size() == 2) {
    p.SubnetBits = NumberOrZero(prefix[1]);
  } else {
    return std::nullopt;
  }
  p.Address = std::string(TrimBlanks(prefix[0]));
  return p;
}

}  // namespace

std::vector<IPPolicy> PolicyParseIP(std::string_view text) {
  std::vector<std::string_view> entries = SplitText(text, ";");
  if (entries.size() == 1) entries = SplitText(text, ",");

  std::vector<IPPolicy> out;
  for (std::string_view entry : entries) {
    if (auto p = ParseEntry(entry)) out.push_back(std::move(*p));
  }
  return out;
}

std::string to_text(const IPPolicy& p) {
  return Format("{%s %d %s %d %d}", p.Address, p.SubnetBits, p.Protocol, p.Port, p.PortEnd);
}

}  // namespace veltrane::policy

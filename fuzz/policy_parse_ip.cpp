// libFuzzer harness for the lenient policy address reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/policy_parse_ip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto records = veltrane::policy::PolicyParseIP(text);
  // Every entry yields at most one record, and no record holds more than its text.
  std::size_t entries = 1;
  for (char c : text) entries += (c == ';' || c == ',');
  if (records.size() > entries) std::abort();
  for (const auto& r : records) {
    if (r.Address.size() > size || r.Protocol.size() > size) std::abort();
    if (!r.Address.empty() && (r.Address.front() == ' ' || r.Address.back() == ' ')) std::abort();
  }
  return 0;
}

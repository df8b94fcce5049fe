#include "util/json_obfuscate.h"

#include <algorithm>

namespace veltrane::json {

void obfuscateValuesForKeys(boost::json::object& obj, const std::vector<std::string>& keys) {
  for (auto& kv : obj) {
    if (kv.value().is_object()) {
      obfuscateValuesForKeys(kv.value().get_object(), keys);
      continue;
    }
    if (kv.value().is_null()) continue;
    std::string_view key(kv.key().data(), kv.key().size());
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      kv.value() = boost::json::string(kMask.data(), kMask.size());
    }
  }
}

std::string WriteObfuscated(boost::json::value v, const std::vector<std::string>& keys) {
  if (v.is_object()) obfuscateValuesForKeys(v.get_object(), keys);
  return JsonWrite(v, WriteOptions{.sort_keys = true});
}

}  // namespace veltrane::json

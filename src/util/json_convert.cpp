#include "util/json_convert.h"

#include "util/json_text.h"

namespace veltrane::json::detail {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(const boost::json::value& v, const std::string& path, std::string_view type) {
  if (path.empty()) return MakeError("json: cannot unmarshal %s into a value of type %s", DescribeJsonValue(v), type);
  return MakeError("json: cannot unmarshal %s into field %s of type %s", DescribeJsonValue(v), path, type);
}

std::string JoinPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

}  // namespace veltrane::json::detail

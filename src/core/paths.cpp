#include "core/paths.h"

namespace veltrane::core {

std::string getPath(std::string_view name) {
  if (name.empty() || name.starts_with("/") || name.starts_with("./") || name.starts_with("../")) {
    return std::string(name);
  }
  std::string out(homeDir);
  out += '/';
  out += name;
  return out;
}

}  // namespace veltrane::core

#pragma once
// Passwords are cleared from memory as soon as they are no longer needed.
#include <string.h>

#include <string>

namespace veltrane::broker {

inline void wipeSecret(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace veltrane::broker

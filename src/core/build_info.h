#pragma once
// The daemon's version and platform texts, sent at login and printed at start.
#include <string>
#include <string_view>

#include "version.h"  // generated: VELTRANE_VERSION

namespace veltrane::core {

inline constexpr std::string_view Version = VELTRANE_VERSION;
inline constexpr std::string_view WgVersion = "2.3.1";
inline constexpr std::string_view OS = "linux";
inline constexpr std::string_view Arch = "amd64";

// "Veltrane v<Version> WG v2.3.1 for linux-amd64\n"
std::string VersionLine();

}  // namespace veltrane::core

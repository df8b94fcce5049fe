#pragma once
// Where the daemon's own files live.
#include <string>
#include <string_view>

namespace veltrane::core {

// The directory of the configuration file and of relative file names in it.
inline constexpr std::string_view homeDir = "/etc/veltrane";

// A configured file name resolved against homeDir: "", and names beginning with "/", "./" or
// "../", stay as they are; any other name becomes "<homeDir>/<name>" (up.sh -> /etc/veltrane/up.sh).
std::string getPath(std::string_view name);

}  // namespace veltrane::core

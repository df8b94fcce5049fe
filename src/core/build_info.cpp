#include "core/build_info.h"

#include "util/format.h"

namespace veltrane::core {

std::string VersionLine() { return Format("Veltrane v%s WG v%s for %s-%s\n", Version, WgVersion, OS, Arch); }

}  // namespace veltrane::core

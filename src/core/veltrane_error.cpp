#include "core/veltrane_error.h"

namespace veltrane::core {

std::string VeltraneError::text() const {
  return Format("VeltraneError[code=%d ; underlyingError=%v]", Code, UnderlyingError);
}

}  // namespace veltrane::core

#include "rpc/status.h"

#include <iterator>

namespace veltrane::rpc {

std::optional<std::string_view> ErrorTextFor(std::int64_t status) {
  if (status < 0 || status >= static_cast<std::int64_t>(std::size(ErrorText))) return std::nullopt;
  return ErrorText[status];
}

}  // namespace veltrane::rpc

#pragma once
// Decimal number reading shared by both policy parsers.
#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace veltrane::policy {

// The whole text as a decimal integer with an optional sign. Anything else is an error
// ("parsing \"x\": invalid syntax"); a number beyond the signed 64-bit range is an error
// ("parsing \"x\": value out of range") whose value is the nearest limit of the range.
struct NumberResult {
  std::int64_t value = 0;
  Error err;
};
NumberResult ParseNumber(std::string_view text);

// The text read as a number, 0 when it is not one, the nearest limit when it is out of range.
std::int64_t NumberOrZero(std::string_view text);

}  // namespace veltrane::policy

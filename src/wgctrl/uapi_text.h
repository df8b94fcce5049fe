#pragma once
// Internal to the protocol code: splitting a message into key=value lines, and strict numbers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace veltrane::wgctrl::uapi {

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

struct SplitResult {
  std::vector<KeyValue> lines;  // without the ending empty line
  int errnum = 0;               // EPROTO for a framing fault
  Error error;
};

// Splits one whole message. Faults: not ended by an empty line, an empty line before the end,
// text after the end, a line longer than kMaxLineLength, a line without '='.
SplitResult SplitMessage(std::string_view message);

// Plain decimal digits (no sign, no blanks) of a value not above max.
bool ParseUint(std::string_view s, std::uint64_t max, std::uint64_t* out);

// A value as error texts may show it: the values of secret keys ("private_key",
// "preshared_key") are masked, since these texts end up in logs.
std::string LoggableValue(std::string_view key, std::string_view value);

}  // namespace veltrane::wgctrl::uapi

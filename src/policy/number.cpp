#include "policy/number.h"

#include <limits>

namespace veltrane::policy {

NumberResult ParseNumber(std::string_view text) {
  NumberResult r;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    r.err = MakeError("parsing %q: invalid syntax", text);
    return r;
  }
  // Accumulate as a negative number so that the minimum fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      r.err = MakeError("parsing %q: invalid syntax", text);
      return r;
    }
    const int d = c - '0';
    if (overflow) continue;  // keep scanning: a later non-digit is still a syntax error
    if (acc < (kMin + d) / 10) {
      overflow = true;
    } else {
      acc = acc * 10 - d;
    }
  }
  if (!overflow && !negative && acc == kMin) overflow = true;
  if (overflow) {
    r.value = negative ? kMin : std::numeric_limits<std::int64_t>::max();
    r.err = MakeError("parsing %q: value out of range", text);
    return r;
  }
  r.value = negative ? acc : -acc;
  return r;
}

std::int64_t NumberOrZero(std::string_view text) {
  // Bad syntax leaves the value 0; out of range leaves the nearest limit.
  return ParseNumber(text).value;
}

}  // namespace veltrane::policy

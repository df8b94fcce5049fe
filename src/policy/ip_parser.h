#pragma once
// The network part of a strict policy entry: a DNS name or an IPv4 prefix "a.b.c.d/n".
#include <string_view>

#include "policy/ip_info.h"
#include "util/error.h"

namespace veltrane::policy {

// A regular expression compiled once and only read afterwards; safe to share between threads.
class Pattern {
 public:
  explicit Pattern(const char* extended_regex);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the whole text matches (embedded NUL bytes are part of the text).
  bool Match(std::string_view text) const;

 private:
  struct Impl;
  Impl* impl_;
};

// "^((.{1,63}\.){1,15}[a-z0-9-]+\.?)\.?$": "." is any byte but a line end.
const Pattern& fqdnRegex();
// "^([0-9]{1,3}\.){3}[0-9]{1,3}\/[0-9]{1,2}$".
const Pattern& ipv4Regex();

// Fills IpAddress, Mask, IsFQDN and IsValid. An invalid part also writes
// "Error parsing network info: <error>" to standard output.
Error ParseNetworkInfo(std::string_view network, IpInfo& info);

struct IpInfoResult {
  bool valid = false;
  Error err;
};
// An IPv4 prefix with a mask of 1 to 32; fills IpAddress and Mask when valid.
IpInfoResult parseIpInfo(std::string_view network, IpInfo& info);

// Four decimal numbers of 0 to 255 separated by "."; a number with a leading zero ("010") is
// refused, as other tools may read it as octal.
bool IsDottedIPv4(std::string_view text);

}  // namespace veltrane::policy

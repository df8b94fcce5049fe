#include "policy/ip_parser.h"

#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "policy/number.h"
#include "policy/split.h"
#include "util/format.h"

namespace veltrane::policy {

struct Pattern::Impl {
  regex_t re;
  // glibc's regexec already lets one caller at a time into a compiled pattern, through a lock
  // of its own that thread checkers cannot see (they report its state updates as races). The
  // same serialisation, made visible.
  std::mutex mu;
};

Pattern::Pattern(const char* extended_regex) : impl_(new Impl) {
  if (regcomp(&impl_->re, extended_regex, REG_EXTENDED | REG_NOSUB) != 0) {
    std::fprintf(stderr, "policy: pattern %s does not compile\n", extended_regex);
    std::abort();
  }
}

Pattern::~Pattern() {
  regfree(&impl_->re);
  delete impl_;
}

bool Pattern::Match(std::string_view text) const {
  // REG_STARTEND bounds the subject by length, so a NUL byte inside is matched like any other.
  // The subject is still handed over NUL-terminated: sanitizer interceptors of regexec read it
  // up to its terminator.
  const std::string subject(text);
  regmatch_t range[1];
  range[0].rm_so = 0;
  range[0].rm_eo = static_cast<regoff_t>(subject.size());
  std::lock_guard lock(impl_->mu);
  return regexec(&impl_->re, subject.c_str(), 1, range, REG_STARTEND) == 0;
}

// The patterns are POSIX extended expressions. Compiled without REG_NEWLINE a "." would also
// match a line end; the name pattern refuses those before matching instead (only its "." could
// ever match one), which keeps "^" and "$" anchored to the whole text.
const Pattern& fqdnRegex() {
  static const Pattern p("^((.{1,63}\\.){1,15}[a-z0-9-]+\\.?)\\.?$");
  return p;
}

const Pattern& ipv4Regex() {
  static const Pattern p("^([0-9]{1,3}\\.){3}[0-9]{1,3}/[0-9]{1,2}$");
  return p;
}

namespace {

// Both patterns are compiled at program start, before any task can use them.
[[maybe_unused]] const bool kCompiledAtStart = (fqdnRegex(), ipv4Regex(), true);

bool IsName(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return false;
  // POSIX "." never matches a NUL byte; here it should, like any byte but a line end. Only "."
  // can match either byte, so a NUL reads the same as \x01.
  if (text.find('\0') != std::string_view::npos) {
    std::string copy(text);
    for (char& c : copy) {
      if (c == '\0') c = '\x01';
    }
    return fqdnRegex().Match(copy);
  }
  return fqdnRegex().Match(text);
}

}  // namespace

bool IsDottedIPv4(std::string_view text) {
  const std::vector<std::string_view> parts = SplitText(text, ".");
  if (parts.size() != 4) return false;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
  }
  return true;
}

IpInfoResult parseIpInfo(std::string_view network, IpInfo& info) {
  if (!ipv4Regex().Match(network)) {
    return {false,
            MakeError("Possible ipv6 address (out of scope) or ip address is not valid: %s", network)};
  }
  const std::vector<std::string_view> pieces = SplitText(network, "/");
  const NumberResult mask = ParseNumber(pieces[1]);
  if (mask.err || mask.value < 1 || mask.value > 32) {
    return {false, MakeError("Mask value not valid: %s - %v", pieces[1], mask.err)};
  }
  if (!IsDottedIPv4(pieces[0])) {
    return {false, MakeError("Ip address value not valid: %s", pieces[0])};
  }
  info.IpAddress = std::string(pieces[0]);
  info.Mask = mask.value;
  return {true, Error()};
}

Error ParseNetworkInfo(std::string_view network, IpInfo& info) {
  if (IsName(network)) {
    info.IpAddress = std::string(network);
    info.IsFQDN = true;
    info.IsValid = true;
    return Error();
  }
  const IpInfoResult r = parseIpInfo(network, info);
  info.IsValid = r.valid;
  if (!r.valid) {
    const std::string line = Format("Error parsing network info: %v", r.err);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return r.err;
  }
  return Error();
}

}  // namespace veltrane::policy

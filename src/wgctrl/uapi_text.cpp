#include "wgctrl/uapi_text.h"

#include <cerrno>
#include <charconv>

#include "wgctrl/uapi.h"

namespace veltrane::wgctrl::uapi {

std::size_t FindMessageEnd(std::string_view buf) {
  if (!buf.empty() && buf.front() == '\n') return 1;
  std::size_t pos = buf.find("\n\n");
  return pos == std::string_view::npos ? pos : pos + 2;
}

SplitResult SplitMessage(std::string_view message) {
  SplitResult r;
  auto fail = [&](Error e) {
    r.lines.clear();
    r.errnum = EPROTO;
    r.error = std::move(e);
    return r;
  };
  std::string_view rest = message;
  while (true) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return fail(MakeError("uapi: message not ended by an empty line"));
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.size() > kMaxLineLength) {
      return fail(MakeError("uapi: line of %d bytes is too long", line.size()));
    }
    if (line.empty()) {
      if (!rest.empty()) return fail(MakeError("uapi: %d bytes after the end of the message", rest.size()));
      return r;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(MakeError("uapi: line without '=': %q", std::string(line)));
    r.lines.push_back({line.substr(0, eq), line.substr(eq + 1)});
  }
}

bool ParseUint(std::string_view s, std::uint64_t max, std::uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

std::string LoggableValue(std::string_view key, std::string_view value) {
  if (key == "private_key" || key == "preshared_key") return "*****";
  return std::string(value);
}

}  // namespace veltrane::wgctrl::uapi

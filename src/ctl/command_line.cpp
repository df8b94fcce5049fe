#include "ctl/command_line.h"

#include <charconv>
#include <cstdio>

namespace veltrane::ctl {
namespace {

// Appends c as it is when it is a letter, a digit or one of keep; percent-encoded otherwise.
void appendEncoded(std::string& out, unsigned char c, std::string_view keep) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
      keep.find(static_cast<char>(c)) != std::string_view::npos) {
    out.push_back(static_cast<char>(c));
    return;
  }
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  out += buf;
}

}  // namespace

Invocation parseCommandLine(const std::vector<std::string>& args) {
  Invocation inv;
  if (args.empty()) return inv;
  std::size_t cmd = 0;
  if (args[0] == "-p" && args.size() >= 3) {
    const std::string& p = args[1];
    std::int64_t port = 0;
    const char* first = p.data();
    if (!p.empty() && p[0] == '+') ++first;
    auto [end, ec] = std::from_chars(first, p.data() + p.size(), port);
    if (ec == std::errc() && end == p.data() + p.size() && first != end) inv.port = port;
    cmd = 2;
  }
  inv.command = args[cmd];
  if (inv.command == "status" || inv.command == "peers") {
    inv.action = Invocation::kRequest;
    inv.route = inv.command;
    inv.printAnswer = true;
  } else if (inv.command == "health") {
    inv.action = Invocation::kRequest;
    inv.route = inv.command;
    inv.healthTable = true;
  } else if (inv.command == "disconnect" || inv.command == "logout") {
    inv.action = Invocation::kRequest;
    inv.route = inv.command;
  } else if (inv.command == "explain") {
    // explain DEST [PORT/PROTO]: the daemon reads both and says what is wrong with them.
    if (cmd + 1 < args.size()) {
      inv.action = Invocation::kRequest;
      inv.route = "explain?dest=" + encodeQueryValue(args[cmd + 1]);
      if (cmd + 2 < args.size()) inv.route += "&port=" + encodeQueryValue(args[cmd + 2]);
    } else {
      inv.action = Invocation::kBadArguments;
      inv.problem = "explain needs a destination: veltranectl explain DEST [PORT/PROTO], such as 10.20.0.10 443/tcp";
    }
  } else if (inv.command == "set") {
    if (cmd + 1 < args.size()) {
      inv.action = Invocation::kRequest;
      inv.setArgument = args[cmd + 1];
      inv.route = "set?";  // the encoded argument follows (encodeQuery)
    } else {
      inv.action = Invocation::kNothing;
    }
  }
  return inv;
}

bool encodeQuery(const std::string& argument, std::string& out) {
  out.clear();
  for (unsigned char c : argument) {
    if (c < 0x20 || c == 0x7f) return false;
    appendEncoded(out, c, "-._~!$&'()*+,;=:@/?");
  }
  return true;
}

std::string encodeQueryValue(const std::string& value) {
  std::string out;
  for (unsigned char c : value) appendEncoded(out, c, "-._~:/");
  return out;
}

}  // namespace veltrane::ctl

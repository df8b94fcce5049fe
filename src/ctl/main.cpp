// veltranectl: one command, one request to the daemon's loopback API.
//
// capture and bundle (ctl/control_command.h) talk to the daemon's root-only control socket
// instead.
//
// Exit status: 0 when the request was answered with a 2xx status (and for the usage text and
// "set" without an argument); 1 when the request could not be built, got no answer, or was
// answered with another status, and for "explain" without a destination or with one the daemon
// cannot read. "health" exits with 2 when an error-level warning stands.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "ctl/command_line.h"
#include "ctl/control_command.h"
#include "ctl/explain_view.h"
#include "ctl/health_table.h"
#include "ctl/json_indent.h"
#include "ctl/rpc.h"

namespace {

using namespace veltrane::ctl;

// A line on standard error behind the local date and time ("2026/12/15 20:41:07 ").
void logLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void printJson(const std::string& body) {
  std::string out, error;
  if (!jsonIndent(body, out, error)) {
    logLine("JSON Indent:  " + error);
    return;
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// The daemon's explanation, or what it found wrong with the query (status 400): exit 1 then.
int printExplanation(const RpcResult& r) {
  std::string out;
  if (r.status == 400) {
    if (std::string why = explanationError(r.body); !why.empty()) {
      out = "explain: " + why + "\n";
      std::fwrite(out.data(), 1, out.size(), stderr);
      return 1;
    }
  }
  if (r.status < 200 || r.status > 299) {
    logLine("Error from daemon: " + std::to_string(r.status) + " " + r.reason);
    return 1;
  }
  if (!formatExplanation(r.body, out)) {
    logLine("Unreadable explanation from the daemon");
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int run(const Invocation& inv) {
  if (inv.action == Invocation::kUsage) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (inv.action == Invocation::kNothing) return 0;
  if (inv.action == Invocation::kBadArguments) {
    std::string line = inv.problem + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }

  std::string route = inv.route;
  if (inv.command == "set") {
    std::string query;
    if (!encodeQuery(inv.setArgument, query)) {
      logLine("Error crating http request.  net/url: invalid control character in URL");
      return 1;
    }
    route += query;
  }
  RpcResult r = RPC("GET", std::string(kApiServer), inv.port, route);
  switch (r.stage) {
    case RpcResult::kCreate:
      logLine("Error crating http request.  " + r.error);
      return 1;
    case RpcResult::kResponse:
      logLine("Error reading response.  " + r.error);
      return 1;
    case RpcResult::kBody:
      logLine("Error reading body. " + r.error);
      return 1;
    case RpcResult::kOk:
      break;
  }
  if (r.status == 403 && r.body.rfind("permission denied", 0) == 0) {
    // The daemon names the operators' group in its refusal. Whoever answers on the port may
    // not be the daemon, so only printable characters of a bounded line reach the terminal.
    std::string line;
    for (char c : r.body.substr(0, std::min<std::size_t>(r.body.find('\n'), 200)))
      if (c >= 0x20 && c < 0x7f) line += c;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  if (inv.command == "explain") return printExplanation(r);
  if (r.status < 200 || r.status > 299) {
    logLine("Error from daemon: " + std::to_string(r.status) + " " + r.reason);
    return 1;
  }
  if (inv.printAnswer) printJson(r.body);
  if (inv.healthTable) {
    HealthTable table;
    std::string error;
    if (!renderHealthTable(r.body, table, error)) {
      logLine("Error reading health: " + error);
      return 1;
    }
    std::fwrite(table.text.data(), 1, table.text.size(), stdout);
    return table.exitStatus;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // capture and bundle go to the root-only control socket, not to the loopback API.
  if (!args.empty() && isControlCommand(args[0])) {
    ControlCommand c;
    std::string error;
    if (!parseControlCommand(args[0], {args.begin() + 1, args.end()}, &c, &error)) {
      std::fprintf(stderr, "%s\n%s", error.c_str(), std::string(kUsage).c_str());
      return 1;
    }
    return runControlCommand(c);
  }
  return run(parseCommandLine(args));
}

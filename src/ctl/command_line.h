#pragma once
// veltranectl [-p port] command [argument]: what one run does.
#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::ctl {

inline constexpr std::string_view kApiServer = "localhost";
inline constexpr std::int64_t kApiPort = 8088;
inline constexpr std::string_view kApiPrefix = "api";

inline constexpr std::string_view kUsage =
    "Usage: veltranectl [-p port] status|peers|health|disconnect|logout\n"
    "                           set log=error|info|debug|verbose\n"
    "                           explain DEST [PORT/PROTO]\n"
    "       veltranectl capture [-w FILE|-] [-c COUNT] [-s SECONDS] [--peer NAME] [--host ADDR]\n"
    "                           [--port N] [--snaplen BYTES] [--socket PATH]  (root)\n"
    "       veltranectl bundle [-o FILE] [--anonymize] [--socket PATH] (root)\n";

struct Invocation {
  enum Action { kUsage, kNothing, kRequest, kBadArguments } action = kUsage;
  std::int64_t port = kApiPort;
  std::string command;  // "status", "peers", ...
  std::string route;    // "status", "set?log=debug", ... (kRequest)
  std::string setArgument;  // the argument of "set", as typed
  bool printAnswer = false;  // "status" and "peers" print the answer re-indented
  std::string problem;       // kBadArguments: what is wrong, for standard error
  bool healthTable = false;  // "health" prints the answer as a table (ctl/health_table.h)
};

// Reads the arguments after the program name. "-p" takes effect only when a command follows
// it; a port that is not a decimal integer leaves 8088. Arguments after the command's own are
// ignored.
Invocation parseCommandLine(const std::vector<std::string>& args);

// The argument of "set" for the query: every byte outside the characters a query may hold as
// they are is percent-encoded, so "log=debug" stays as it is and "a b" becomes "a%20b". False
// when it holds a control character.
bool encodeQuery(const std::string& argument, std::string& out);

// One value of a query: every byte but letters, digits and "-._~:/" percent-encoded, so a value
// cannot add a parameter of its own.
std::string encodeQueryValue(const std::string& value);

}  // namespace veltrane::ctl

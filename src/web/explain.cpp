/*
 * Turns the two texts of an explain query into an ExplainQuery or an error message, and names the
 * JSON fields of the answer. ParseExplainQuery checks the address first, then the optional port
 * and protocol, and returns at the first fault it finds. It may have set dest by then, so a caller
 * must look at err before the query: a refused port leaves port 0, which would otherwise read as
 * any port.
 */
#include "web/explain.h"

#include <charconv>

#include "util/format.h"

namespace veltrane::web {
namespace {

// The text as the error message repeats it: printable ASCII only, so a message never carries
// what a terminal would act on.
std::string Quoted(std::string_view text) {
  std::string out;
  // Works byte by byte: a line feed becomes one '?', a two-byte UTF-8 character becomes two.
  for (unsigned char c : text) out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return "\"" + out + "\"";
}

}  // namespace

std::string ExplainQuery::portText() const { return hasPort() ? Format("%d/%s", port, proto) : std::string(); }

ExplainQueryResult ParseExplainQuery(std::string_view dest, std::string_view portProto) {
  ExplainQueryResult r;
  if (dest.empty()) {
    r.err = Error("a destination address is needed, such as 10.20.0.10");
    return r;
  }
  if (dest.size() > kMaxDestText) {
    r.err = MakeError("not an address: %d characters", dest.size());
    return r;
  }
  auto [addr, aerr] = ParseIpAddr(dest);
  if (aerr) {
    r.err = MakeError("not an address: %s (an IPv4 or IPv6 address, such as 10.20.0.10)", Quoted(dest));
    return r;
  }
  r.query.dest = addr;
  if (portProto.empty()) return r;
  if (portProto.size() > kMaxPortText) {
    r.err = MakeError("not a PORT/PROTO: %d characters", portProto.size());
    return r;
  }
  const std::size_t slash = portProto.find('/');
  if (slash == std::string_view::npos) {
    r.err = MakeError("not a PORT/PROTO: %s (a port and a protocol, such as 443/tcp)", Quoted(portProto));
    return r;
  }
  const std::string_view portPart = portProto.substr(0, slash);
  const std::string_view protoPart = portProto.substr(slash + 1);
  unsigned long port = 0;
  auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), port);
  // from_chars skips no spaces and takes no plus sign, and end shows where it stopped: "443x"
  // stops at the x and is refused.
  if (portPart.empty() || ec == std::errc::invalid_argument || end != portPart.data() + portPart.size()) {
    r.err = MakeError("not a port: %s (a number from 1 to 65535)", Quoted(portPart));
    return r;
  }
  // On overflow from_chars leaves port at 0 and end past the digits, so such a number is reported
  // here, as 70000 is.
  if (ec == std::errc::result_out_of_range || port < 1 || port > 65535) {
    r.err = MakeError("port out of range: %s (1 to 65535)", Quoted(portPart));
    return r;
  }
  std::string proto;
  for (char c : protoPart) proto.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (proto != "tcp" && proto != "udp") {
    r.err = MakeError("bad protocol: %s (tcp or udp)", Quoted(protoPart));
    return r;
  }
  // Set together and last, so a query has either both port and protocol or neither.
  r.query.port = static_cast<std::uint16_t>(port);
  r.query.proto = proto;
  return r;
}

void ExplainStep::JsonFields(json::Fields<ExplainStep>& f) { f.field("step", &ExplainStep::Step).field("text", &ExplainStep::Text); }

void ExplainRecord::JsonFields(json::Fields<ExplainRecord>& f) {
  f.field("destination", &ExplainRecord::Destination)
      .field("port", &ExplainRecord::Port, json::kOmitEmpty)
      .field("steps", &ExplainRecord::Steps)
      .field("outcome", &ExplainRecord::Outcome)
      .field("verdict", &ExplainRecord::Verdict);
}

void ExplainError::JsonFields(json::Fields<ExplainError>& f) { f.field("error", &ExplainError::Message); }

}  // namespace veltrane::web

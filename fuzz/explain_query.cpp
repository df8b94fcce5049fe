// libFuzzer harness for what `explain` reads from outside: the query of "/api/explain" (the
// input up to its first newline is the destination, the rest PORT/PROTO) and, as a policy text
// from the controller, the whole input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/explain_policy.h"
#include "web/explain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view dest = text.substr(0, nl);
  const std::string_view port = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  const veltrane::web::ExplainQueryResult q = veltrane::web::ParseExplainQuery(dest, port);
  if (!q.err) {
    // A query that reads is a port and protocol together or neither, and its address reads back.
    if (q.query.hasPort() != !q.query.proto.empty()) std::abort();
    if (q.query.hasPort() && q.query.proto != "tcp" && q.query.proto != "udp") std::abort();
    if (veltrane::ParseIpAddr(q.query.dest.text()).first != q.query.dest) std::abort();
  } else if (q.err.text().size() > 200) {
    std::abort();  // a refusal repeats at most the bounded texts
  }

  std::size_t separators = 1;
  for (char c : text) separators += (c == ';' || c == ',');
  const auto entries = veltrane::daemon::ReadPolicyEntries(text);
  if (entries.size() > separators) std::abort();
  for (const auto& e : entries) {
    for (const auto& r : e.ports)
      if (r.first > r.last) std::abort();
    if (e.noPortReads && !e.ports.empty()) std::abort();
  }
  return 0;
}

// "/api/explain": the query a local client sends is read strictly before the node sees it.
#include <gtest/gtest.h>

#include "web/explain.h"
#include "web/fake_node.h"
#include "web/http_client.h"
#include "web/server.h"

namespace veltrane::web {
namespace {

// An empty port is allowed and the protocol is read in either case, so 53/UDP comes back as
// 53/udp. Overlong input is reported by its length instead of being echoed: twenty digits and
// "/tcp" make 24 characters. Ten digits are short enough to be read as a number and must be out of
// range, not wrap round. The text splits at its first slash, so 22/tcp/x has the protocol "tcp/x",
// and control bytes are shown as question marks.
TEST(ExplainQuery, ReadsOrRefusesWithAReason) {
  struct Case {
    std::string dest, port;
    std::string error;  // "" when the query reads
    std::string readDest, readPort;
  } cases[] = {
      {"10.20.0.10", "", "", "10.20.0.10", ""},
      {"10.20.0.10", "443/tcp", "", "10.20.0.10", "443/tcp"},
      {"10.20.0.10", "53/UDP", "", "10.20.0.10", "53/udp"},
      {"2001:db8::1", "65535/udp", "", "2001:db8::1", "65535/udp"},
      {"10.20.0.10", "1/tcp", "", "10.20.0.10", "1/tcp"},
      {"", "", "a destination address is needed, such as 10.20.0.10", "", ""},
      {"wiki.example.com", "", "not an address: \"wiki.example.com\" (an IPv4 or IPv6 address, such as 10.20.0.10)", "", ""},
      {"10.20.0.300", "", "not an address: \"10.20.0.300\" (an IPv4 or IPv6 address, such as 10.20.0.10)", "", ""},
      {"10.20.0.0/24", "", "not an address: \"10.20.0.0/24\" (an IPv4 or IPv6 address, such as 10.20.0.10)", "", ""},
      {std::string(65, '1'), "", "not an address: 65 characters", "", ""},
      {"10.20.0.10", "70000/tcp", "port out of range: \"70000\" (1 to 65535)", "", ""},
      {"10.20.0.10", "99999999999999999999/tcp", "not a PORT/PROTO: 24 characters", "", ""},
      {"10.20.0.10", "9999999999/tcp", "port out of range: \"9999999999\" (1 to 65535)", "", ""},
      {"10.20.0.10", "0/tcp", "port out of range: \"0\" (1 to 65535)", "", ""},
      {"10.20.0.10", "-1/tcp", "not a port: \"-1\" (a number from 1 to 65535)", "", ""},
      {"10.20.0.10", "https/tcp", "not a port: \"https\" (a number from 1 to 65535)", "", ""},
      {"10.20.0.10", "/tcp", "not a port: \"\" (a number from 1 to 65535)", "", ""},
      {"10.20.0.10", "443", "not a PORT/PROTO: \"443\" (a port and a protocol, such as 443/tcp)", "", ""},
      {"10.20.0.10", "22/icmp", "bad protocol: \"icmp\" (tcp or udp)", "", ""},
      {"10.20.0.10", "22/tcp/x", "bad protocol: \"tcp/x\" (tcp or udp)", "", ""},
      {"10.20.0.10", "22/tcp\n\x1b[2J", "bad protocol: \"tcp??[2J\" (tcp or udp)", "", ""},
  };
  for (const Case& c : cases) {
    ExplainQueryResult r = ParseExplainQuery(c.dest, c.port);
    EXPECT_EQ(r.err ? r.err.text() : "", c.error) << c.dest << " " << c.port;
    // A refused query carries no values worth comparing, so those cases end at the error text.
    if (!c.error.empty()) continue;
    EXPECT_EQ(r.query.dest.text(), c.readDest) << c.dest;
    EXPECT_EQ(r.query.portText(), c.readPort) << c.port;
  }
}

// The route hands a query that reads to the node and answers its record; one that does not
// read is refused with 400 and its reason, and never reaches the node.
TEST(ExplainRoute, AnswersTheNodesRecordOrTheReason) {
  testing::FakeNode node;
  // Filled in before the server starts, while no other thread can read the node.
  node.explanation.Steps = {{"route", "10.20.0.0/24 dev vt0 table main"}};
  node.explanation.Outcome = "tunnelled";
  node.explanation.Verdict = "tunnelled to gateway gw1 for application web";
  WebServer server(node, {});
  ASSERT_FALSE(server.Start());

  // The slash in the port is sent as %2F, so the expected 443/tcp also shows that parameters are
  // decoded before they are parsed.
  testing::Answer ok = testing::Get(server.port(), "/api/explain?dest=10.20.0.10&port=443%2Ftcp");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["Content-Type"], "application/json; charset=UTF-8");
  // The fake fills destination and port from the query it was given, so these two fields prove
  // what reached the node. The comparison is exact, down to the order of keys and the final
  // newline.
  EXPECT_EQ(ok.body,
            "{\"destination\":\"10.20.0.10\",\"port\":\"443/tcp\",\"steps\":[{\"step\":\"route\",\"text\":\"10.20.0.0/24 "
            "dev vt0 table main\"}],\"outcome\":\"tunnelled\",\"verdict\":\"tunnelled to gateway gw1 for application "
            "web\"}\n");

  struct Refused {
    std::string target, body;
  } refused[] = {
      {"/api/explain", "{\"error\":\"a destination address is needed, such as 10.20.0.10\"}\n"},
      {"/api/explain?dest=10.20.0.10&port=70000/tcp", "{\"error\":\"port out of range: \\\"70000\\\" (1 to 65535)\"}\n"},
      {"/api/explain?dest=%3Cscript%3E",
       "{\"error\":\"not an address: \\\"\\u003cscript\\u003e\\\" (an IPv4 or IPv6 address, such as 10.20.0.10)\"}\n"},
  };
  for (const Refused& c : refused) {
    testing::Answer a = testing::Get(server.port(), c.target);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // Explain appends to this list under the same lock. One entry after four requests means the
  // three refused ones never reached the node. The lock is declared after the server, so it is
  // released before the server is destroyed.
  auto lk = node.lock();
  ASSERT_EQ(node.explained.size(), 1u);
  EXPECT_EQ(node.explained[0].portText(), "443/tcp");
}

}  // namespace
}  // namespace veltrane::web

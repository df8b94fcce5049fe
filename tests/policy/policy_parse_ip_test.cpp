#include "policy/policy_parse_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::policy {

void PrintTo(const IPPolicy& p, std::ostream* os) { *os << to_text(p); }

namespace {

struct Case {
  std::string text;
  std::vector<IPPolicy> want;
};

IPPolicy P(std::string addr, std::int64_t bits, std::string proto = "", std::int64_t port = 0,
           std::int64_t end = 0) {
  return IPPolicy{std::move(addr), bits, std::move(proto), port, end};
}

TEST(PolicyParseIP, Table) {
  const std::vector<Case> cases = {
      {"10.1.2.0/24", {P("10.1.2.0", 24)}},
      {"10.1.2.5", {P("10.1.2.5", 32)}},
      {"tcp-10.1.2.0/24:443", {P("10.1.2.0", 24, "tcp", 443)}},
      {"udp-10.1.2.9:5000-5010", {P("10.1.2.9", 32, "udp", 5000, 5010)}},
      {"10.1.2.0/24;10.9.0.1", {P("10.1.2.0", 24), P("10.9.0.1", 32)}},
      {"10.1.2.0/24,10.9.0.1", {P("10.1.2.0", 24), P("10.9.0.1", 32)}},
      // No ";" so the text splits at ",": the second port becomes an entry of its own.
      {"tcp-10.1.2.0/24:80,443", {P("10.1.2.0", 24, "tcp", 80), P("443", 32)}},
      // ";" wins over ",": the "," stays inside the port part, which then reads as 0.
      {"tcp-10.1.2.0/24:80,443;10.9.0.1", {P("10.1.2.0", 24, "tcp", 0), P("10.9.0.1", 32)}},
      {"tcp:10.1.2.0/24:443", {}},
      {"2001:db8::10.443", {P("2001:db8::10", 32, "", 443)}},
      {"2001:db8::/48", {P("2001:db8::", 48)}},
      {" 10.1.2.3 ", {P("10.1.2.3", 32)}},
      {"tcp-10.1.2.3: 80", {P("10.1.2.3", 32, "tcp", 0)}},
      // Only the address is trimmed: a blank protocol stays as written.
      {" tcp -10.1.2.3", {P("10.1.2.3", 32, " tcp ")}},
      // Nothing is range-checked.
      {"10.1.2.0/40:70000", {P("10.1.2.0", 40, "", 70000)}},
      {"10.1.2.0/x", {P("10.1.2.0", 0)}},
      {"10.1.2.0/99999999999999999999", {P("10.1.2.0", INT64_MAX)}},
      {"10.1.2.0:-99999999999999999999", {P("10.1.2.0", 32, "", 0, INT64_MAX)}},
      {"10.1.2.0:+80", {P("10.1.2.0", 32, "", 80)}},
      // Three port pieces: no port, but the entry is kept.
      {"10.1.2.0:1-2-3", {P("10.1.2.0", 32)}},
      // Dropped: too many "-" or "/" in the address part.
      {"a-b-10.1.2.0", {}},
      {"10.1.2.0/24/8", {}},
      // An IPv4-mapped IPv6 address has too many "." pieces after the ":" split.
      {"::ffff:10.1.2.3", {}},
      {"", {P("", 32)}},
      {";", {P("", 32), P("", 32)}},
      {"10.1.2.0/24;", {P("10.1.2.0", 24), P("", 32)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PolicyParseIP(c.text), c.want) << "text: " << c.text;
  }
}

TEST(PolicyParseIP, GarbageNeverFails) {
  // Non-ASCII and NUL bytes are carried as they are.
  const std::string nul("10.0.0.1\0x/8", 12);
  ASSERT_EQ(PolicyParseIP(nul).size(), 1u);
  EXPECT_EQ(PolicyParseIP(nul)[0].Address, std::string("10.0.0.1\0x", 10));
  EXPECT_EQ(PolicyParseIP(nul)[0].SubnetBits, 8);
  EXPECT_EQ(PolicyParseIP("tcp-\xc3\xa9t\xc3\xa9/8:\xff")[0].Address, "\xc3\xa9t\xc3\xa9");

  std::string many(100000, ';');
  EXPECT_EQ(PolicyParseIP(many).size(), 100001u);
  // Many ":" and no ".": one piece after the "." split, so the whole text is the address.
  std::string colons(100000, ':');
  ASSERT_EQ(PolicyParseIP(colons).size(), 1u);
  EXPECT_EQ(PolicyParseIP(colons)[0].Address, colons);

  std::string long_entries;
  for (int i = 0; i < 20000; ++i) long_entries += "tcp-10.1.2.0/24:443-444;";
  const auto out = PolicyParseIP(long_entries);
  ASSERT_EQ(out.size(), 20001u);
  EXPECT_EQ(out[19999], P("10.1.2.0", 24, "tcp", 443, 444));

  const std::string huge(1 << 20, 'a');
  ASSERT_EQ(PolicyParseIP(huge).size(), 1u);
  EXPECT_EQ(PolicyParseIP(huge)[0].Address.size(), huge.size());
}

}  // namespace
}  // namespace veltrane::policy

#include "policy/ip_policy_processor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "policy/ip_parser.h"
#include "policy/number.h"
#include "policy/port_parser.h"

namespace veltrane::policy {
namespace {

PortInfo Port(std::int64_t p) { return PortInfo{p, 0, false}; }
PortInfo Range(std::int64_t a, std::int64_t b) { return PortInfo{a, b, true}; }

IpInfo Info(std::string proto, std::string addr, std::int64_t mask, std::vector<PortInfo> ports,
            bool fqdn = false) {
  IpInfo i;
  i.Protocol = std::move(proto);
  i.IpAddress = std::move(addr);
  i.Mask = mask;
  i.PortsInfo = std::move(ports);
  i.IsFQDN = fqdn;
  i.IsValid = true;
  return i;
}

struct Case {
  std::string text;
  std::vector<IpInfo> want;
  std::string want_err;     // "" for no error
  std::string want_stdout;  // what ParseNetworkInfo printed
};

TEST(GetNetworkInformation, Table) {
  const std::string v6 = "Possible ipv6 address (out of scope) or ip address is not valid: fd00::1/64";
  const std::vector<Case> cases = {
      {"tcp-10.1.2.0/24:80,443,8000-8080",
       {Info("tcp", "10.1.2.0", 24, {Port(80), Port(443), Range(8000, 8080)})}, "", ""},
      // A dotted address without prefix length reads as a name.
      {"tcp-10.0.0.1:22", {Info("tcp", "10.0.0.1", 0, {Port(22)}, true)}, "", ""},
      {"udp-db.example.com:53", {Info("udp", "db.example.com", 0, {Port(53)}, true)}, "", ""},
      {"tcp-10.1.2.0/0:22", {}, "Mask value not valid: 0 - <nil>",
       "Error parsing network info: Mask value not valid: 0 - <nil>"},
      {"tcp-10.1.2.0/33:22", {}, "Mask value not valid: 33 - <nil>",
       "Error parsing network info: Mask value not valid: 33 - <nil>"},
      {"tcp-10.1.2.0/24:8080-80", {}, "Min port (8080) is greater or equal than max port (80)", ""},
      {"tcp-10.1.2.0/24:80-80", {}, "Min port (80) is greater or equal than max port (80)", ""},
      {"tcp-10.1.2.0/24:1-2-3", {}, "1-2-3 does not contain correct port range information\n", ""},
      {"tcp-fd00::1/64:22", {}, v6, "Error parsing network info: " + v6},
      {"tcp-256.1.2.0/24:22", {}, "Ip address value not valid: 256.1.2.0",
       "Error parsing network info: Ip address value not valid: 256.1.2.0"},
      {"tcp-010.1.2.0/24:22", {}, "Ip address value not valid: 010.1.2.0",
       "Error parsing network info: Ip address value not valid: 010.1.2.0"},
      {"tcp-1", {}, "", ""},
      {"udp-1", {}, "", ""},
      {"", {}, "", ""},
      {"tcp-10.1.2.0/24:0", {Info("tcp", "10.1.2.0", 24, {Port(0)})}, "", ""},
      {"tcp-10.1.2.0/24:65536", {}, "Port number is not a valid port: 65536\n", ""},
      {"tcp-10.1.2.0/24:http",
       {},
       "Port value in string \"http\" is not a valid number: parsing \"http\": invalid syntax\n",
       ""},
      {"tcp-10.1.2.0/24:", {},
       "Port value in string \"\" is not a valid number: parsing \"\": invalid syntax\n", ""},
      {"tcp-10.1.2.0/24:x-5", {},
       "Min port range in string \"x-5\" is not a valid number: parsing \"x\": invalid syntax\n", ""},
      {"tcp-10.1.2.0/24:5-", {},
       "Max port range in string \"5-\" is not a valid number: parsing \"\": invalid syntax\n", ""},
      {"tcp-10.1.2.0/24:70000-70001", {},
       "Min port range in string \"70000-70001\" is not a valid port number: 70000\n", ""},
      {"tcp-10.1.2.0/24:1-70000", {},
       "Max port range in string \"1-70000\" is not a valid port number: 70000\n", ""},
      // Valid ports beside a bad one are kept, but the text still carries the error.
      {"tcp-10.1.2.0/24:80,99999",
       {Info("tcp", "10.1.2.0", 24, {Port(80)})}, "Port number is not a valid port: 99999\n", ""},
      // Two bad entries: both messages, one after the other, and the good entry stays.
      {"tcp-10.1.2.0/24:8080-80;udp-10.9.0.0/24:53;tcp-10.1.2.0/24:1-2-3",
       {Info("udp", "10.9.0.0", 24, {Port(53)})},
       "Min port (8080) is greater or equal than max port (80)"
       "1-2-3 does not contain correct port range information\n",
       ""},
      // Network and port errors of one entry: network first.
      {"tcp-10.1.2.0/40:x", {},
       "Mask value not valid: 40 - <nil>"
       "Port value in string \"x\" is not a valid number: parsing \"x\": invalid syntax\n",
       "Error parsing network info: Mask value not valid: 40 - <nil>"},
      // The network part ends at the last ":".
      {"tcp-10.1.2.0/24:1:2", {},
       "Possible ipv6 address (out of scope) or ip address is not valid: 10.1.2.0/24:1",
       "Error parsing network info: Possible ipv6 address (out of scope) or ip address is not "
       "valid: 10.1.2.0/24:1"},
      // No ":" after the fourth byte: reported, the rest of the text still parsed.
      {"tcp-10.1.2.0/24;udp-10.9.0.0/24:53",
       {Info("udp", "10.9.0.0", 24, {Port(53)})},
       "Policy entry \"tcp-10.1.2.0/24\" has no \":\" before its ports\n", ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const NetworkInformation got = GetNetworkInformation(c.text);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.infos, c.want) << "text: " << c.text;
    EXPECT_EQ(got.err ? got.err.text() : "", c.want_err) << "text: " << c.text;
    EXPECT_EQ(out, c.want_stdout) << "text: " << c.text;
  }
}

TEST(GetNetworkInformation, BadInputNeverStops) {
  // Long texts, many separators, non-ASCII and NUL bytes, IPv6 forms: every one returns.
  const std::vector<std::string> texts = {
      std::string(200000, ';'),
      std::string(200000, ':'),
      std::string(200000, '-'),
      "tcp-" + std::string(100000, ',') + ":1",
      "tcp-10.1.2.0/24:" + std::string(50000, ','),
      "tcp-" + std::string(100000, 'a') + ".com:1",
      "tcp-" + std::string(5000, '.') + ":1",
      [] {
        std::string t = "tcp-";
        for (int i = 0; i < 30000; ++i) t += "a.";
        return t + "com:1";
      }(),
      "tcp-\xc3\xa9t\xc3\xa9.example:22",
      std::string("tcp-10.1.2.0\0/24:22", 19),
      std::string("tcp-a\0b.example.com:22", 22),
      "tcp-::ffff:10.1.2.3/128:22",
      "tcp-[fd00::1]:22",
      "udp-2001:db8::10.443",
  };
  testing::internal::CaptureStdout();
  for (const std::string& t : texts) {
    const NetworkInformation got = GetNetworkInformation(t);
    for (const IpInfo& i : got.infos) {
      EXPECT_TRUE(i.IsValid);
      EXPECT_FALSE(i.PortsInfo.empty());
    }
  }
  testing::internal::GetCapturedStdout();

  // A NUL inside a name is part of the name, never a cut.
  const auto nul = GetNetworkInformation(std::string("tcp-a\0b.example.com:22", 22));
  ASSERT_EQ(nul.infos.size(), 1u);
  EXPECT_EQ(nul.infos[0].IpAddress, std::string("a\0b.example.com", 15));
  // 100000 empty port values: one message each.
  testing::internal::CaptureStdout();
  const auto commas = GetNetworkInformation("tcp-10.1.2.0/24:" + std::string(99999, ','));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(commas.err.text().size(),
            100000 * std::string("Port value in string \"\" is not a valid number: "
                                 "parsing \"\": invalid syntax\n").size());
}

TEST(NamePattern, Boundaries) {
  struct NameCase {
    std::string text;
    bool match;
  };
  const std::string l63(63, 'a'), l64(64, 'a');
  std::string labels15, labels16;
  for (int i = 0; i < 15; ++i) labels15 += "a.";
  labels16 = labels15 + "a.";
  const std::vector<NameCase> cases = {
      {"example.com", true},     {"example.com.", true},   {"example.com..", true},
      {"com", false},            {"Example.COM", false},   {l63 + ".com", true},
      {labels15 + "com", true},  {"10.0.0.1", true},       {"a\nb.com", false},
      {"10.0.0.0/8", false},     {"*.example.com", true},  {"-x.com", true},
      {l64 + ".com", false},
  };
  for (const NameCase& c : cases) {
    IpInfo info;
    testing::internal::CaptureStdout();
    ParseNetworkInfo(c.text, info);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(info.IsFQDN, c.match) << c.text;
  }
  // Sixteen labels before the top level: "(.{1,63}\.){1,15}" can still take two labels as one.
  IpInfo info;
  EXPECT_FALSE(ParseNetworkInfo(labels16 + "com", info));
}

TEST(ParsePortInfo, ToString) {
  EXPECT_EQ(Port(443).ToString(), "443");
  EXPECT_EQ(Range(8000, 8080).ToString(), "8000:8080");
  IpInfo info;
  info.PortsInfo = {Port(1)};
  EXPECT_FALSE(ParsePortInfo("22,23", info));
  EXPECT_EQ(info.PortsInfo, (std::vector<PortInfo>{Port(22), Port(23)}));  // replaced, not added
}

TEST(ParseNumber, Limits) {
  EXPECT_EQ(ParseNumber("9223372036854775807").value, INT64_MAX);
  EXPECT_FALSE(ParseNumber("9223372036854775807").err);
  EXPECT_EQ(ParseNumber("-9223372036854775808").value, INT64_MIN);
  EXPECT_FALSE(ParseNumber("-9223372036854775808").err);
  EXPECT_EQ(ParseNumber("9223372036854775808").value, INT64_MAX);
  EXPECT_EQ(ParseNumber("9223372036854775808").err.text(),
            "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(ParseNumber("-9223372036854775809").value, INT64_MIN);
  EXPECT_EQ(ParseNumber("99999999999999999999x").err.text(),
            "parsing \"99999999999999999999x\": invalid syntax");
  EXPECT_EQ(ParseNumber("-").err.text(), "parsing \"-\": invalid syntax");
  EXPECT_EQ(ParseNumber(" 1").err.text(), "parsing \" 1\": invalid syntax");
  EXPECT_EQ(ParseNumber("+007").value, 7);
}

}  // namespace
}  // namespace veltrane::policy

namespace veltrane::policy {
namespace {

TEST(GetNetworkInformation, SharedPatternsFromManyTasks) {
  // The compiled patterns are shared by every task; parsing from several at once must give
  // every one the same answers.
  auto work = [] {
    for (int i = 0; i < 500; ++i) {
      const auto a = GetNetworkInformation("tcp-10.1.2.0/24:80;udp-db.example.com:53");
      ASSERT_EQ(a.infos.size(), 2u);
      ASSERT_FALSE(a.infos[0].IsFQDN);
      ASSERT_TRUE(a.infos[1].IsFQDN);
    }
  };
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) tasks.emplace_back(work);
  for (auto& t : tasks) t.join();
}

}  // namespace
}  // namespace veltrane::policy

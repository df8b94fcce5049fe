#include "util/ip_address.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

TEST(Ip, EndpointTexts) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: must be rejected
  } cases[] = {
      {"127.0.0.1:5555", "127.0.0.1:5555"},
      {"[fd00::1]:51820", "[fd00::1]:51820"},
      {"[FD00:0::1]:0", "[fd00::1]:0"},
      {"[::ffff:10.0.0.1]:7", "[::ffff:10.0.0.1]:7"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1", nullptr},
      {"fd00::1:80", nullptr},        // IPv6 needs brackets
      {"[127.0.0.1]:80", nullptr},    // IPv4 must not have them
      {"[fe80::1%eth0]:5", nullptr},  // zones are not carried
      {"example.com:80", nullptr},
      {"1.2.3:80", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto [ep, err] = ParseEndpoint(c.in);
    if (c.want) {
      EXPECT_FALSE(err) << c.in << ": " << err.text();
      EXPECT_EQ(ep.text(), c.want);
    } else {
      EXPECT_TRUE(err) << "accepted " << c.in;
    }
  }
  EXPECT_TRUE(ParseEndpoint(std::string("1.2.3.4\0:80", 11)).second);
}

TEST(Ip, PrefixTextsAndMasking) {
  struct Case {
    const char* in;
    const char* want;
    const char* masked;
  } cases[] = {
      {"10.0.0.0/24", "10.0.0.0/24", "10.0.0.0/24"},
      {"10.1.2.3/16", "10.1.2.3/16", "10.1.0.0/16"},
      {"10.1.2.3/0", "10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
      {"192.168.255.255/17", "192.168.255.255/17", "192.168.128.0/17"},
      {"fd00::1/64", "fd00::1/64", "fd00::/64"},
      {"fd00:ab:cd::1/20", "fd00:ab:cd::1/20", "fd00::/20"},
      {"::/0", "::/0", "::/0"},
      {"10.0.0.0/33", nullptr, nullptr},
      {"fd00::/129", nullptr, nullptr},
      {"10.0.0.0", nullptr, nullptr},
      {"10.0.0.0/", nullptr, nullptr},
      {"10.0.0.0/a", nullptr, nullptr},
      {"10.0.0.0/-1", nullptr, nullptr},
      {"/8", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto [p, err] = ParseIpPrefix(c.in);
    if (c.want) {
      ASSERT_FALSE(err) << c.in << ": " << err.text();
      EXPECT_EQ(p.text(), c.want);
      EXPECT_EQ(p.Masked().text(), c.masked);
    } else {
      EXPECT_TRUE(err) << "accepted " << c.in;
    }
  }
}

}  // namespace
}  // namespace veltrane

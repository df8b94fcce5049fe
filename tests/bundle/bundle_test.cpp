// The debug bundle's parts: the archive as system tar reads it, secrets removed and masked,
// and placeholders that stay the same across files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "bundle/anonymize.h"
#include "bundle/redact.h"
#include "bundle/tar_gz.h"

namespace veltrane::bundle {
namespace {

// An empty file makes the insertion set failbit on s, yet str() still returns an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written, then listed and unpacked by the system's tar and gzip.
TEST(TarGz, SystemTarUnpacksWhatWeWrite) {
  char dir[] = "/tmp/vt-bundle-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  TarGzWriter tar(1700000000);
  // The sizes probe tar's 512-byte blocks: nothing, exactly one block, and 70000 = 136 * 512 +
  // 368, which needs 144 bytes of padding.
  std::string big(70000, 'x');
  big[511] = '\n';
  ASSERT_FALSE(tar.Add("b/status.json", "{\"a\":1}\n"));
  ASSERT_FALSE(tar.Add("b/empty.txt", ""));
  ASSERT_FALSE(tar.Add("b/block.txt", std::string(512, 'y')));
  ASSERT_FALSE(tar.Add("b/big.log", big));
  std::string gz;
  ASSERT_FALSE(tar.Finish(&gz));
  std::ofstream(d + "/out.tar.gz", std::ios::binary) << gz;
  // TZ=UTC pins the listed date: 1700000000 is 2023-11-14 22:13:20 UTC, already the 15th in zones
  // two hours ahead.
  ASSERT_EQ(std::system(("cd " + d + " && tar -xzf out.tar.gz && TZ=UTC tar -tzvf out.tar.gz > list").c_str()), 0);
  EXPECT_EQ(Slurp(d + "/b/status.json"), "{\"a\":1}\n");
  EXPECT_EQ(Slurp(d + "/b/empty.txt"), "");
  EXPECT_EQ(Slurp(d + "/b/block.txt"), std::string(512, 'y'));
  EXPECT_EQ(Slurp(d + "/b/big.log"), big);
  std::string list = Slurp(d + "/list");
  EXPECT_NE(list.find("-rw------- root/root"), std::string::npos) << list;
  EXPECT_NE(list.find("2023-11-14"), std::string::npos) << list;
  std::system(("rm -rf " + d).c_str());
}

TEST(TarGz, RefusesNamesThatLeaveTheArchive) {
  TarGzWriter tar(0);
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a"})
    EXPECT_TRUE(tar.Add(bad, "x")) << bad;
  // The name field of a tar header holds 100 bytes, so 101 is the first length that does not fit.
  EXPECT_TRUE(tar.Add(std::string(101, 'a'), "x"));
}

TEST(Redact, RemovesSecretMembersAtAnyDepth) {
  boost::json::value v = boost::json::parse(R"({
    "client": {"name": "gw1", "password": "p1", "prev_password": "p0"},
    "wireguard": {"private_key": "k", "public_key": "pub", "fwmark": 51820},
    "peers": [{"name": "a", "wg_presharedkey": "psk"}],
    "broker": {"servers": [{"user": "cn=ro", "password": "bind"}], "AuthToken": "t",
               "client_secret": "s", "credentials": {"x": 1}}
  })");
  // Edits the value in place and drops the whole member, even when it holds an object, as
  // credentials does. AuthToken and prev_password show that neither capitals nor a prefix hide a
  // secret name.
  RemoveSecretMembers(v);
  EXPECT_EQ(boost::json::serialize(v),
            R"({"client":{"name":"gw1"},"wireguard":{"public_key":"pub"},"peers":[{"name":"a"}],)"
            R"("broker":{"servers":[{"user":"cn=ro"}]}})");
}

// Two rules meet here: known values are masked wherever they occur, and a value after a
// secret-looking key is masked even if unknown. The known value "ab" is too short to be masked. A
// key needs a separator behind it, so "the login token expired" stays. In the bind_password case
// the escaped quote must not end the value, or its tail would remain readable.
TEST(Redact, MasksSecretsInFreeText) {
  const std::vector<std::string> known = {"hunter2pass", "TOKEN-abc123", "ab"};
  struct Case {
    std::string in, out;
  } cases[] = {
      {"login with hunter2pass ok", "login with ***** ok"},
      {"token TOKEN-abc123 and again TOKEN-abc123.", "token ***** and again *****."},
      {"short ab stays", "short ab stays"},
      {R"(msg {"token":"zzz","name":"gw1"})", R"(msg {"token":"*****","name":"gw1"})"},
      {R"({"bind_password": "s3cr\"et", "user":"u"})", R"({"bind_password": "*****", "user":"u"})"},
      {"PrivateKey = aGVsbG8=\nPublicKey = cHVi", "PrivateKey = *****\nPublicKey = cHVi"},
      {"password=xyz other=1", "password=***** other=1"},
      {"the login token expired", "the login token expired"},
      {"public_key: cHVi", "public_key: cHVi"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.in, known), c.out) << c.in;
}

TEST(Anonymizer, SamePlaceholderAcrossFiles) {
  Anonymizer a;
  a.AddName("gw1", "host");
  a.AddName("laptop", "peer");
  a.AddName("ab", "peer");  // too short to replace safely
  const std::string key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  std::string routes = a.Apply("10.99.0.0/24 dev eth0 src 10.99.0.2\ndefault via 203.0.113.9\n");
  std::string log = a.Apply("gw1 talks to laptop at 10.99.0.3:51820 key " + key + ", ab\n"
                            "endpoint [2001:db8::7]:51820 from 10.99.0.2.\n");
  std::string wg = a.Apply("peer: " + key + "\n  endpoint: 10.99.0.3:51820\n");
  EXPECT_EQ(routes, "ip-1/24 dev eth0 src ip-2\ndefault via ip-3\n");
  EXPECT_EQ(log, "host-1 talks to peer-1 at ip-4:51820 key key-1, ab\n"
                 "endpoint [ip-5]:51820 from ip-2.\n");
  EXPECT_EQ(wg, "peer: key-1\n  endpoint: ip-4:51820\n");
}

TEST(Anonymizer, LeavesWhatNamesNoSite) {
  Anonymizer a;
  a.AddName("gw1", "host");
  const std::string text =
      "lo 127.0.0.1/8 ::1/128 fe80::1ff:fe23:4567:890a 0.0.0.0 255.255.255.0 224.0.0.1 ff02::1\n"
      "at 12:34:56 version 1.2.3 mac aa:bb:cc:dd:ee:ff gw10 xgw1 gw1_a beef::cafe:word eid-gw1\n";
  std::string out = a.Apply(text);
  // The first line holds loopback, link-local, unspecified, netmask and multicast addresses and
  // must come back unchanged.
  EXPECT_EQ(out.substr(0, out.find('\n')), text.substr(0, text.find('\n')));
  EXPECT_NE(out.find("version 1.2.3"), std::string::npos);
  EXPECT_NE(out.find("aa:bb:cc:dd:ee:ff"), std::string::npos);
  // A name is replaced only as a whole word: a digit, letter or underscore next to gw1 prevents
  // it, a hyphen does not.
  EXPECT_NE(out.find("gw10 xgw1 gw1_a beef::cafe:word eid-host-1\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace veltrane::bundle

// The LDAP broker against a real slapd (see test_directory.h): server lists, settings checks,
// TLS, the user check, listings with and without paged results, and a directory that stalls.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "broker/auth_broker.h"
#include "broker/ldap_broker.h"
#include "broker/ldap_connection.h"
#include "support/log_capture.h"
#include "test_directory.h"

namespace veltrane::broker {
namespace {

using testing::SilentListener;
using testing::TestDirectory;
using testing_support::LogCapture;

// Keys to change in a group; nullopt removes the key.
using Overrides = std::map<std::string, std::optional<std::string>>;

// The slapd is started once for the suite and only read from; each case builds its own broker, so
// no settings carry over between cases.
class LdapBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TestDirectory(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The limit of 1 s keeps the stalled cases short and also appears in their expected error text,
  // so the two must change together.
  static LdapOptions Options() {
    LdapOptions o;
    o.caFile = dir_->caFile();
    o.connectLimit = std::chrono::seconds(5);
    o.operationLimit = std::chrono::seconds(1);
    return o;
  }

  // The settings of one database of the test directory, reached over StartTLS at 127.0.0.1.
  static AuthBrokerConfiguration Group(const std::string& suffix, const Overrides& changes = {}) {
    // The values are optional so that a change can blank out a default without disturbing the
    // order of the others.
    std::vector<std::pair<std::string, std::optional<std::string>>> pairs = {
        {"user", "cn=reader," + suffix},   {"password", "reader-pw"},  {"ds_address", "127.0.0.1"},
        {"ds_port", dir_->portText()},     {"secure_connection", "true"}, {"search_path", suffix},
        {"user_rdn", "uid"}};
    // A change to a known key replaces its value in place, and a new key such as extra is
    // appended. The inner loop decides which of the two applies.
    for (const auto& [k, v] : changes) {
      bool found = false;
      for (auto& p : pairs) {
        if (p.first == k) {
          p.second = v;
          found = true;
        }
      }
      if (!found) pairs.push_back({k, v});
    }
    AuthBrokerConfiguration c;
    for (const auto& [k, v] : pairs) {
      // This is where a nullopt takes effect: {"search_path", nullopt} yields a group with no such
      // key, while an empty string yields the key with an empty value.
      if (v) c.ConfigValues.push_back({k, *v});
    }
    return c;
  }
  static AuthBrokerConfiguration Main(const Overrides& changes = {}) { return Group("dc=example,dc=test", changes); }

  // The text expected when nothing listens at the address; -1 is libldap's code for a server that
  // cannot be reached.
  static std::string Refused(const std::string& address) {
    return "ldap://" + address + ":" + dir_->portText() + "/: Can't contact LDAP server (-1)";
  }

  static TestDirectory* dir_;
};

TestDirectory* LdapBrokerTest::dir_ = nullptr;

TEST_F(LdapBrokerTest, ConfigureSplitsAddressesAndMarksServersUpToTheFirstIncompleteOne) {
  AuthBrokerLdap broker(Options());
  // Splitting ldap1,ldap2, , at the commas gives four pieces: two names, a single blank and an
  // empty string. Nothing is trimmed or dropped.
  AuthBrokerConfiguration twoHosts = Main({{"ds_address", "ldap1,ldap2, ,"}, {"extra", "kept"}});
  // The second group lacks search_path, yet the error names ds_address: the check goes through the
  // servers in order and ends at the empty piece, index 3, before reaching that group.
  auto [ok, err] = broker.Configure({twoHosts, Main({{"search_path", std::nullopt}}), Main(), AuthBrokerConfiguration{}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.text(), "Mandatory parameter 'ds_address' present, but no value provided.");
  const auto& s = broker.currentSettings();
  ASSERT_EQ(s.size(), 6u);  // 4 pieces of the first group, one each for the next two, none for the empty one
  const std::vector<std::string> addresses = {"ldap1", "ldap2", " ", "", "127.0.0.1", "127.0.0.1"};
  // The empty piece stops the check: the servers after it get no marker.
  const std::vector<std::string> marks = {"true", "true", "true", "false", "", ""};
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(settingOf(s[i], "ds_address"), addresses[i]) << i;
    // A blank counts as a value, so index 2 is marked true. Only the empty piece gets false, and
    // indexes 4 and 5 were not examined.
    EXPECT_EQ(settingOf(s[i], "isvalid"), marks[i]) << i;
  }
  // Keys the broker does not know are copied along to the split servers.
  EXPECT_EQ(settingOf(s[0], "extra"), "kept");

  // An empty error stands for a successful Configure; each case uses a fresh broker.
  struct Case {
    const char* name;
    std::vector<AuthBrokerConfiguration> groups;
    std::string error;
  } cases[] = {
      {"a group lacking search_path", {Main({{"search_path", std::nullopt}}), Main()},
       "Mandatory parameter not found in settings: search_path"},
      {"nothing configured", {}, "LDAP Broker has not been configured: no settings present. Configure function must be called first"},
      {"empty value", {Main({{"user_rdn", ""}})}, "Mandatory parameter 'user_rdn' present, but no value provided."},
      {"unknown secure word", {Main({{"secure_connection", "yes"}})},
       "Parameter 'secure_connection' has the value \"yes\", which is neither true nor false."},
      {"false word", {Main({{"secure_connection", "False"}})}, ""},
  };
  for (const auto& c : cases) {
    AuthBrokerLdap b(Options());
    auto [good, e] = b.Configure(c.groups);
    // Ties the two results together: the flag must be true exactly when no error text is expected.
    EXPECT_EQ(good, c.error.empty()) << c.name;
    EXPECT_EQ(e ? e.text() : "", c.error) << c.name;
  }
}

TEST_F(LdapBrokerTest, AuthenticateUser) {
  // No directory answers at these two loopback addresses, so a connection to them is refused at
  // once rather than timing out.
  const std::string refused3 = Refused("127.0.0.3"), refused4 = Refused("127.0.0.4");
  // The options come last with a default, so a case only names them when it needs others; the one
  // with the untrusted CA does.
  struct Case {
    const char* name;
    std::vector<AuthBrokerConfiguration> groups;
    std::string user, password;
    AuthBrokerUserLoginResult result;
    std::string error;  // exact; "" for none, "*" for any
    std::vector<std::string> logHas, logLacks;
    LdapOptions options = Options();
  };
  // Keeps the short limits but goes back to the default CA setting, under which the test CA is
  // unknown and the TLS step has to fail.
  LdapOptions hostCas = Options();
  hostCas.caFile = LdapOptions{}.caFile;
  // A result with no error means a directory gave its verdict: a wrong password is kLoginRefused,
  // no entry or two entries are kUserNotUnique. An error means no server could be asked, and the
  // failures of all servers tried are joined in order. Once a later server answers, the earlier
  // failures are dropped from the error.
  const Case cases[] = {
      {"right password", {Main()}, "alice", "alice-pw", kLoginAccepted, "", {"LDAP Broker: user found: uid=alice,ou=people,dc=example,dc=test"}, {}},
      {"two addresses, the first answers", {Main({{"ds_address", "127.0.0.1,127.0.0.2"}})}, "alice", "alice-pw", kLoginAccepted, "",
       {"against server 127.0.0.1..."}, {"against server 127.0.0.2"}},
      {"first refuses, second answers", {Main({{"ds_address", "127.0.0.3,127.0.0.1"}})}, "bob", "bob-pw", kLoginAccepted, "",
       {"against server 127.0.0.1...", "LDAP Broker: error binding with server: " + refused3}, {"error trying to login"}},
      {"blank after the comma is not reached", {Main({{"ds_address", "127.0.0.1, 127.0.0.1"}})}, "alice", "alice-pw", kLoginAccepted, "", {}, {}},
      {"both refuse", {Main({{"ds_address", "127.0.0.3,127.0.0.4"}})}, "alice", "alice-pw", kLoginRefused,
       "Unable to login user. Details: " + refused3 + "\nLogin failed. Trying another server if available..." + refused4,
       {"Authenticate user: error trying to login 'alice' against server 127.0.0.4. Details: " + refused4}, {}},
      {"refused, then a blank before the address", {Main({{"ds_address", "127.0.0.3, 127.0.0.1"}})}, "alice", "alice-pw", kLoginRefused,
       "Unable to login user. Details: " + refused3 + "\nLogin failed. Trying another server if available...invalid directory server address \" 127.0.0.1\"",
       {}, {}},
      {"True switches to TLS", {Main({{"secure_connection", "True"}})}, "alice", "alice-pw", kLoginAccepted, "", {}, {}},
      {"false stays in clear text", {Main({{"secure_connection", "false"}})}, "alice", "alice-pw", kLoginRefused,
       "Unable to login user. Details: ldap://127.0.0.1:" + dir_->portText() + "/: Confidentiality required (13): TLS confidentiality required",
       {"LDAP Broker: error binding readonly user: "}, {}},
      {"yes is no true word", {Main({{"secure_connection", "yes"}})}, "alice", "alice-pw", kLoginRefused, "Unable to login user. Details: ",
       {"Authenticate user: not using server 127.0.0.1 due to lack of configuration information."}, {"trying to authenticate"}},
      {"a group lacking search_path stops the later ones", {Main({{"search_path", std::nullopt}}), Main()}, "alice", "alice-pw",
       kLoginRefused, "Unable to login user. Details: ", {}, {"trying to authenticate"}},
      {"wrong password", {Main()}, "alice", "bob-pw", kLoginRefused, "", {"LDAP Broker: user not authorized: "}, {}},
      {"empty password never binds", {Main()}, "alice", "", kLoginRefused, "", {"LDAP Broker: user found: "}, {"not authorized"}},
      {"unknown user", {Main()}, "carol", "carol-pw", kUserNotUnique, "",
       {"LDAP Broker: user does not exists, or more than one entry recovered"}, {}},
      {"two entries", {Main()}, "twin", "twin-pw", kUserNotUnique, "", {}, {}},
      {"a star is no wildcard", {Main()}, "al*", "alice-pw", kUserNotUnique, "", {}, {}},
      {"a parenthesis cannot open a filter", {Main()}, "x)(uid=alice", "alice-pw", kUserNotUnique, "", {}, {}},
      {"star and parentheses found literally", {Main()}, "we(i)rd*", "we(i)rd*-pw", kLoginAccepted, "", {}, {}},
      {"wrong password of the service account", {Main({{"password", "nope"}})}, "alice", "alice-pw", kLoginRefused,
       "Unable to login user. Details: ldap://127.0.0.1:" + dir_->portText() + "/: Invalid credentials (49)", {}, {"nope"}},
      {"certificate without the server's name", {Main({{"ds_address", "127.0.0.2"}})}, "alice", "alice-pw", kLoginRefused, "*",
       {"LDAP Broker: error during TLS connection: "}, {"user found"}},
      {"test CA not trusted by the host", {Main()}, "alice", "alice-pw", kLoginRefused, "*", {"LDAP Broker: error during TLS connection: "},
       {"user found"}, hostCas},
      {"user_rdn that is not an attribute name", {Main({{"user_rdn", "uid=*)(cn"}})}, "alice", "alice-pw", kLoginRefused,
       "Unable to login user. Details: invalid attribute name \"uid=*)(cn\" in user_rdn", {}, {}},
      {"port out of range", {Main({{"ds_port", "65536"}})}, "alice", "alice-pw", kLoginRefused,
       "Unable to login user. Details: invalid directory server port \"65536\"", {}, {}},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that the logLacks checks are not upset by lines from the case
    // before.
    LogCapture log;
    // The factory hands out a broker even for settings that Configure rejects, such as
    // secure_connection yes; the problem shows only when the broker is used. ASSERT stops the test
    // because the pointer is dereferenced next.
    auto [broker, createErr] = CreateAuthBroker("LDAP", c.groups, c.options);
    ASSERT_TRUE(broker) << c.name;
    auto [result, err] = broker->AuthenticateUser(AuthBrokerUser{"", c.user, c.password});
    EXPECT_EQ(result, c.result) << c.name;
    // Used for the two TLS failures, where the exact wording is left open and the log checks show
    // at which step it failed.
    if (c.error == "*") {
      EXPECT_TRUE(err) << c.name;
    } else {
      EXPECT_EQ(err ? err.text() : "", c.error) << c.name;
    }
    const std::string text = log.text();
    // The whole log is printed on a miss, since the case name alone would not tell how far the
    // login got.
    for (const auto& s : c.logHas) EXPECT_NE(text.find(s), std::string::npos) << c.name << ": no '" << s << "' in\n" << text;
    for (const auto& s : c.logLacks) EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": '" << s << "' in\n" << text;
    // Holds for every case, including those in which binding the service account fails.
    EXPECT_EQ(text.find("reader-pw"), std::string::npos) << c.name;
    // Searching for an empty string always succeeds at position 0, so the case with the empty
    // password would fail without this guard.
    if (!c.password.empty()) {
      EXPECT_EQ(text.find(c.password), std::string::npos) << c.name;
    }
  }
}

TEST_F(LdapBrokerTest, GetUserList) {
  // The expected users are listed in the order the directory returns them, repeated names
  // included.
  struct Case {
    const char* name;
    std::vector<AuthBrokerConfiguration> groups;
    std::string since;
    std::vector<std::string> users;  // Id and Username alike
    std::string error;               // substring; "" for none
  };
  // Two entries share the name twin and both are listed. An entry without the user_rdn attribute
  // is kept with an empty name, so the two recent entries give two empty strings. With a size
  // limit of 2, paging still collects all five users; when paging is refused, the result is an
  // error and no users rather than a partial list.
  const Case cases[] = {
      {"changed since a time", {Main()}, "20240201000000Z", {"bob", "we(i)rd*"}, ""},
      {"since the first change", {Main()}, "20240110000000Z", {"alice", "bob", "we(i)rd*", "twin", "twin"}, ""},
      {"nobody changed", {Main()}, "20250101000000Z", {}, ""},
      {"a timestamp cannot add to the filter", {Main()}, "*)(uid=*", {}, ""},
      {"entries lacking the user_rdn attribute", {Main({{"user_rdn", "employeeNumber"}})}, "20240201000000Z", {"", ""}, ""},
      {"size limit 2 with 5 users, paged", {Group("dc=small,dc=test", {{"secure_connection", "0"}})}, "20240101000000Z",
       {"u1", "u2", "u3", "u4", "u5"}, ""},
      {"size limit 2 with 5 users, paging refused", {Group("dc=nopage,dc=test", {{"secure_connection", "0"}})}, "20240101000000Z",
       {}, "Unable to get user list. Details: ldap://127.0.0.1:" + dir_->portText() + "/: Size limit exceeded (4)"},
      {"first server refuses", {Main({{"ds_address", "127.0.0.3,127.0.0.1"}})}, "20240201000000Z", {"bob", "we(i)rd*"}, ""},
      {"both refuse", {Main({{"ds_address", "127.0.0.3,127.0.0.4"}})}, "20240201000000Z", {},
       "Unable to get user list. Details: " + Refused("127.0.0.3") + "\nUser retrieval failed. Trying another server if available..." +
           Refused("127.0.0.4")},
      {"no usable server", {Main({{"secure_connection", "on"}})}, "20240201000000Z", {}, "Unable to get user list. Details: "},
  };
  for (const auto& c : cases) {
    auto [broker, createErr] = CreateAuthBroker("LDAP", c.groups, Options());
    ASSERT_TRUE(broker) << c.name;
    auto [users, err] = broker->GetUserList(c.since);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      // Only the beginning is compared, over the length of the expected text, so "Unable to get
      // user list. Details: " would also accept details after it.
      EXPECT_EQ(err.text().substr(0, c.error.size()), c.error) << c.name << ": " << err.text();
    }
    std::vector<std::string> got;
    for (const auto& u : users) {
      // Both fields are filled from the user_rdn attribute, and a listing does not hand out
      // passwords.
      EXPECT_EQ(u.Id, u.Username) << c.name;
      EXPECT_EQ(u.Password, "") << c.name;
      got.push_back(u.Username);
    }
    // Compares order and duplicates as well as names.
    EXPECT_EQ(got, c.users) << c.name;
  }
}

// The kind is matched exactly, upper case included; an empty kind fails in the same way, with a
// message that ends after the word type and a blank.
TEST_F(LdapBrokerTest, FactoryKnowsOnlyLdapInUpperCase) {
  LogCapture log;
  for (const std::string kind : {"ldap", "Veltrane", ""}) {
    auto [broker, err] = CreateAuthBroker(kind, {Main()}, Options());
    EXPECT_FALSE(broker);
    EXPECT_EQ(err.text(), "Create authentication broker: no broker found for type " + kind);
  }
  // The failure is logged as well as returned, with the same text.
  EXPECT_TRUE(log.contains("ERROR: Create authentication broker: no broker found for type ldap"));
}

// A directory that accepts the connection and never answers costs one operation limit, and the
// next server is still asked.
TEST_F(LdapBrokerTest, StalledDirectoryIsGivenUpAfterTheOperationLimit) {
  SilentListener silent;
  // With true the connection stalls while TLS is being set up, with false at the first bind in
  // clear text. The limit has to cover both.
  for (const std::string secure : {"true", "false"}) {
    AuthBrokerConfiguration stalled = Main({{"ds_port", silent.portText()}, {"secure_connection", secure}});
    auto [broker, createErr] = CreateAuthBroker("LDAP", {stalled, Main()}, Options());
    auto [result, err] = broker->AuthenticateUser(AuthBrokerUser{"", "alice", "alice-pw"});
    // The stalled server leaves no trace in the result: the second one decides, and its success
    // clears the earlier error.
    EXPECT_EQ(result, kLoginAccepted) << secure;
    EXPECT_FALSE(err) << err.text();

    // With no second server to fall back on, the timeout itself becomes the error.
    auto [alone, e2] = CreateAuthBroker("LDAP", {stalled}, Options());
    auto [users, listErr] = alone->GetUserList("20240101000000Z");
    // The 1s at the end is the operationLimit from Options().
    EXPECT_EQ(listErr.text(), "Unable to get user list. Details: ldap://127.0.0.1:" + silent.portText() +
                                  "/: no answer from the directory within 1s")
        << secure;
  }
}

TEST(LdapFilterTest, EscapesAndNames) {
  // The length 11 is given explicitly because the text contains a NUL, at which a plain C string
  // would end. Each special character turns into a backslash and two hex digits, such as * into
  // \2a.
  EXPECT_EQ(escapeFilterValue(std::string("a*b(c)d\\e\0f", 11)), "a\\2ab\\28c\\29d\\5ce\\00f");
  // Bytes outside ASCII are passed through unescaped.
  EXPECT_EQ(escapeFilterValue("plain-é"), "plain-é");
  // Two forms are accepted: a name that starts with a letter and may contain hyphens, and a dotted
  // number such as 2.5.4.3.
  for (const char* good : {"uid", "sAMAccountName", "x-attr", "2.5.4.3"}) EXPECT_TRUE(isAttributeName(good)) << good;
  // Among the numbers, a leading zero (04), an empty part and a single number without a dot are
  // refused. The last entry would otherwise smuggle a second condition into a search filter.
  for (const char* bad : {"", "uid=x", "u id", "-uid", "2.5.04.3", "2..5", "1", "uid)(cn"}) {
    EXPECT_FALSE(isAttributeName(bad)) << bad;
  }
  // An empty url stands for a refused address or port. An IPv6 address gets brackets so that its
  // colons are not taken for the port separator. A blank is refused because libldap reads a
  // blank-separated text as several servers, and a signed, zero or empty port is refused too.
  struct {
    const char *address, *port, *url;
  } urls[] = {{"ldap.example.test", "389", "ldap://ldap.example.test:389/"},
              {"::1", "636", "ldap://[::1]:636/"},
              {"127.0.0.1", "1", "ldap://127.0.0.1:1/"},
              {"a b", "389", ""},
              {"ldap://x ldap://y", "389", ""},
              {"host/path", "389", ""},
              {"host", "0", ""},
              {"host", "+389", ""},
              {"host", "", ""}};
  for (const auto& u : urls) {
    auto [url, err] = ldapServerUrl(u.address, u.port);
    EXPECT_EQ(url, u.url) << u.address << " " << u.port;
    // An error comes exactly when the URL is empty, so a caller may test either one.
    EXPECT_EQ(bool(err), std::string(u.url).empty()) << u.address << " " << u.port;
  }
}

}  // namespace
}  // namespace veltrane::broker

// How values are written into log lines: control characters escaped, long values cut.
#include <gtest/gtest.h>

#include "util/format.h"

namespace veltrane {
namespace {

TEST(LoggedValue, EscapesControlCharactersAndCutsAtTheLimit) {
  struct Case {
    std::string value;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"plain text", 64, "plain text"},
      {"a\nb\r\nc\td", 64, "a\\nb\\r\\nc\\td"},
      {std::string("\x00\x1b\x7f", 3), 64, "\\x00\\x1b\\x7f"},
      {"back\\slash \"quoted\" é", 64, "back\\slash \"quoted\" é"},
      {"abcdefgh", 8, "abcdefgh"},  // exactly the limit: nothing cut
      {"abcdefghij", 8, "abcdefgh...[2 more bytes]"},
      // An escape that would pass the limit is left out whole, not written half.
      {"abcdefg\nxyz", 8, "abcdefg...[4 more bytes]"},
      // A cut never splits a UTF-8 sequence: "é" is two bytes.
      {"abcdefgé", 8, "abcdefg...[2 more bytes]"},
      {"abcdeféz", 8, "abcdefé...[1 more bytes]"},
      {"", 8, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLoggedValue(c.value, c.limit), c.want) << c.value;
  }
}

TEST(LoggedValue, FormatLoggedEscapesValuesButNotTheFormat) {
  EXPECT_EQ(FormatLogged("peer %s\n", "evil3\nVT_OP=HACK"), "peer evil3\\nVT_OP=HACK\n");
  EXPECT_EQ(FormatLogged("%q|%x|%5s|%d", "a\nb", "\n", "\t", 3), "\"a\\nb\"|0a|    \\t|3");
  EXPECT_EQ(FormatLogged("%v", std::vector<std::string>{"a\nb", "c"}), "[a\\nb c]");
  // Arguments left over are listed, escaped as well.
  EXPECT_EQ(FormatLogged("x", "a\nb"), "x%!(EXTRA string=a\\nb)");
  // Format itself keeps values as they are.
  EXPECT_EQ(Format("peer %s", "a\nb"), "peer a\nb");
}

// A whole controller message in one line: twenty policies already pass the bound of a single
// value, yet the line must carry the message whole, still escaped, and cut only when it is
// larger than any ordinary message.
TEST(LoggedValue, AWholeMessageIsCutOnlyPastTheMessageBound) {
  std::string policies;
  for (int i = 0; i < 20; ++i) {
    policies += Format(R"({"name":"policy-%d","service":"svc-%d","allowed_ips":"10.%d.0.0/16;tcp-10.%d.1.0/24:443"},)",
                       i, i, i, i);
  }
  const std::string message = R"({"cmd":"ClientParams","policies":[)" + policies + "]}";
  ASSERT_GT(message.size(), kLoggedValueLimit);
  EXPECT_EQ(FormatLogged("RCVD ClientParams: %s\n", LoggedMessage{message}), "RCVD ClientParams: " + message + "\n");
  EXPECT_EQ(FormatLogged("RCVD PeerInfo: %v", LoggedMessage{"a\nb"}), "RCVD PeerInfo: a\\nb") << "still escaped";
  // A single value keeps its own bound.
  EXPECT_NE(FormatLogged("%s", message).find("more bytes]"), std::string::npos);

  const std::string huge(kLoggedMessageLimit + 10, 'x');
  EXPECT_EQ(FormatLogged("%s", LoggedMessage{huge}), std::string(kLoggedMessageLimit, 'x') + "...[10 more bytes]");
}

}  // namespace
}  // namespace veltrane

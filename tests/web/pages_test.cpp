// The pages parsed back: well formed, the right rows and cells, every value shown as text.
#include <gtest/gtest.h>

#include "web/fake_node.h"
#include "web/html_tables.h"
#include "web/pages.h"

namespace veltrane::web {
namespace {

using testing::MakePeer;
using testing::ParsedPage;
using testing::ParsePage;

// Hand-built views go through the page renderers, and ParsePage reads the HTML back so that
// tables, ids, form targets and text can be compared with literals. A test checks the parse error
// first, then asserts the table and row counts, because the indexing after them would run out of
// bounds on a broken page. No server is involved: the address is plain text that ends up in the
// form targets.
const std::string kAddr = "localhost:8088";

TEST(Pages, StatusPageShowsRoleLetterAndPolicies) {
  // The second and third values must win over the record: row 2 shows "U" although Role is
  // "Client", and row 8 shows this address although the record has a PublicAddress of its own.
  StatusView v{std::make_shared<core::ApiStatus>(), "U", "198.51.100.7:51820"};
  v.record->Name = "node<1>";
  v.record->Role = "Client";
  v.record->State = "Logged In";
  v.record->ControllerPort = 443;
  v.record->PublicAddress = "not shown on the page";
  auto policy = std::make_shared<core::PolicyInfo>();
  *policy = core::PolicyInfo{"web", "svc-1", "10.0.0.0/8", "", ""};
  v.record->Policies = {policy};
  ParsedPage p = ParsePage(renderStatusPage(kAddr, v));
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.tables.size(), 2u);
  const auto& rows = p.tables[0].rows;
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Name", "node<1>"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"Role", "U"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"Status", "Logged In"}));
  EXPECT_EQ(rows[6], (std::vector<std::string>{"Controller Port", "443"}));
  EXPECT_EQ(rows[8], (std::vector<std::string>{"My Public Address", "198.51.100.7:51820"}));
  // No public key was set, yet the row stays with an empty cell, so the row positions do not
  // depend on which values are present.
  EXPECT_EQ(rows[9], (std::vector<std::string>{"My Public Key", ""}));
  ASSERT_EQ(p.tables[1].rows.size(), 2u);
  EXPECT_EQ(p.tables[1].rows[0], (std::vector<std::string>{"Name", "Service", "Applications Allowed"}));
  EXPECT_EQ(p.tables[1].rows[1], (std::vector<std::string>{"web", "svc-1", "10.0.0.0/8"}));
  EXPECT_EQ(p.ids, (std::vector<std::string>{"displayDateTime", "health"}));
  EXPECT_EQ(p.formActions, (std::vector<std::string>{"http://localhost:8088/status", "http://localhost:8088/peers"}));
  EXPECT_NE(p.text.find("Available Apps"), std::string::npos);

  // The view holds the record by shared pointer, so clearing the policies here changes what the
  // second render sees.
  v.record->Policies.clear();
  p = ParsePage(renderStatusPage(kAddr, v));
  ASSERT_EQ(p.tables.size(), 2u);
  EXPECT_EQ(p.tables[1].rows.size(), 1u) << "no policies: the header row only";
}

TEST(Pages, PeerRowsHaveSixOrTwelveCells) {
  // The name would come out changed if it were ever used as a format string, or if its angle
  // brackets were not escaped.
  PeerView known = MakePeer("a<b>%d%s", true);
  PeerView unknown = MakePeer("c&\"d'", false);
  unknown.record->PingSuccessCount = 0;
  unknown.record->PingRTT = 0;
  ParsedPage p = ParsePage(renderPeersPage(kAddr, {known, unknown}));
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.tables.size(), 1u);
  const auto& rows = p.tables[0].rows;
  // One header row and two peers. The unknown peer's row stops after the allowed prefixes, so its
  // zeroed ping figures do not appear as cells.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].size(), 12u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"a<b>%d%s", "203.0.113.5:51820", "100.64.0.2", "1:02:05", "k3y+/base64=",
                                               "10.1.0.0/16, 10.2.0.0/16", "1234", "5678", "17 secs ago", "2", "1", "25"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"c&\"d'", "203.0.113.5:51820", "100.64.0.2", "1:02:05", "k3y+/base64=",
                                               "10.1.0.0/16, 10.2.0.0/16"}));
}

TEST(Pages, MarkupInValuesStaysText) {
  PeerView evil = MakePeer("<script>alert(1)</script>", true);
  // Checked on the raw HTML, because the parser turns entities back into characters and would hide
  // how the name was written.
  std::string html = renderPeersPage(kAddr, {evil});
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST(Pages, WireguardPageListsDevicesAndPeers) {
  WireGuardView wg;
  wg.devices = {{"veltrane0", 51820, "pub="}};
  // The literal "<nil>" has to survive as cell text, and the last number, 30, comes out as "30
  // secs ago".
  wg.peers = {{"veltrane0", "<nil>", "peer=", "10.0.0.0/8, 100.64.0.2/32", 10, 20, 30}};
  ParsedPage p = ParsePage(renderWireguardPage(kAddr, wg));
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.tables.size(), 2u);
  EXPECT_EQ(p.tables[0].rows[1], (std::vector<std::string>{"veltrane0", "51820", "pub="}));
  EXPECT_EQ(p.tables[1].rows[0].size(), 7u);
  EXPECT_EQ(p.tables[1].rows[1], (std::vector<std::string>{"veltrane0", "<nil>", "peer=", "10.0.0.0/8, 100.64.0.2/32", "10",
                                                           "20", "30 secs ago"}));
  EXPECT_TRUE(p.ids.empty());

  // An empty view still yields both tables, with the header row alone in them.
  p = ParsePage(renderWireguardPage(kAddr, WireGuardView{}));
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.tables[0].rows.size(), 1u);
  EXPECT_EQ(p.tables[1].rows.size(), 1u);
}

}  // namespace
}  // namespace veltrane::web

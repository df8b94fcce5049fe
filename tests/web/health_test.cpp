// The node's health warnings as /api/health, the status page's panel and /metrics show them.
#include <gtest/gtest.h>

#include "util/json_record.h"
#include "web/api_health.h"
#include "web/html_tables.h"
#include "web/metrics.h"
#include "web/pages.h"

namespace veltrane::web {
namespace {

using namespace std::chrono_literals;
using testing::ParsedPage;
using testing::ParsePage;

// 2026-12-16 04:10:00 UTC.
const core::TimePoint kBegan = core::TimePoint{} + std::chrono::seconds(1797394200);

// Two warnings that began 30 seconds apart, with angle brackets and quotes in the second to
// exercise escaping. The list of codes also names controller-unreachable, which has no warning, so
// that the metrics have a zero to show.
HealthView TwoWarnings() {
  HealthView h;
  h.warnings = {{"ufw-port-blocked", "", "error", "ufw drops 51820/udp", true, kBegan},
                {"peer-stale", "web<1>", "warning", "nothing back \"yet\"", true, kBegan + 30s}};
  h.codes = {"controller-unreachable", "peer-stale", "ufw-port-blocked"};
  return h;
}

TEST(ApiHealth, WorstFirstWithSinceAndAge) {
  // At 75 seconds after the first warning began, the second is 75 - 30 = 45 seconds old.
  EXPECT_EQ(json::Encode(apiHealth(TwoWarnings(), kBegan + 75s)),
            R"({"worst":"error","warnings":[)"
            R"({"code":"ufw-port-blocked","subject":"","severity":"error","text":"ufw drops 51820/udp",)"
            R"("cuts_connectivity":true,"since":"2026-12-16T04:10:00Z","for_secs":75},)"
            R"({"code":"peer-stale","subject":"web\u003c1\u003e","severity":"warning","text":"nothing back \"yet\"",)"
            R"("cuts_connectivity":true,"since":"2026-12-16T04:10:30Z","for_secs":45}]})");
  EXPECT_EQ(json::Encode(apiHealth(HealthView{}, kBegan)), R"({"worst":"","warnings":[]})");
  // A clock that went back never gives a negative age.
  EXPECT_NE(json::Encode(apiHealth(TwoWarnings(), kBegan - 10s)).find(R"("for_secs":0)"), std::string::npos);
}

TEST(StatusPage, HealthPanelListsTheWarningsAsText) {
  StatusView v{std::make_shared<core::ApiStatus>(), "S", "198.51.100.7:51820"};
  ParsedPage p = ParsePage(renderStatusPage("localhost:8088", v, TwoWarnings()));
  ASSERT_EQ(p.error, "");
  // Two tables belong to the page itself, as the case without warnings below shows; the third is
  // the health panel's.
  ASSERT_EQ(p.tables.size(), 3u);
  // ParsePage has already decoded the cells, so they are compared as a reader would see them,
  // header row first.
  EXPECT_EQ(p.tables[2].rows, (std::vector<std::vector<std::string>>{
                                  {"Severity", "Warning", "Subject", "Since (UTC)", "Details"},
                                  {"error", "ufw-port-blocked", "", "2026-12-16T04:10:00Z", "ufw drops 51820/udp"},
                                  {"warning", "peer-stale", "web<1>", "2026-12-16T04:10:30Z", "nothing back \"yet\""}}));
  // Rendered again as raw markup, because the row's class and the escaping are lost in the parsed
  // form.
  const std::string html = renderStatusPage("localhost:8088", v, TwoWarnings());
  EXPECT_NE(html.find("<tr class=\"error\">"), std::string::npos);
  EXPECT_EQ(html.find("web<1>"), std::string::npos) << "markup in a subject is escaped";

  p = ParsePage(renderStatusPage("localhost:8088", v, HealthView{}));
  EXPECT_EQ(p.tables.size(), 2u) << "no warnings: no table";
  EXPECT_NE(p.text.find("No warnings"), std::string::npos);
}

TEST(Metrics, OneHealthGaugePerCode) {
  HealthView h = TwoWarnings();
  // A second peer-stale warning with another subject has to raise that code's gauge to 2 instead
  // of adding a line.
  h.warnings.push_back({"peer-stale", "db", "warning", "", true, kBegan});
  h.warnings.push_back({"code-\"odd\"", "", "info", "", false, kBegan});  // a code the list lacks
  const std::string text = renderMetrics(NodeCounters{}, {}, h, kBegan);
  // Searched for as one block, which fixes the order of the codes as well as their values: the
  // unlisted code is sorted in among the listed ones, with the quotes in its label escaped by
  // backslashes.
  const std::string family = "# HELP veltrane_health_warnings Standing health warnings of a code.\n"
                             "# TYPE veltrane_health_warnings gauge\n"
                             "veltrane_health_warnings{code=\"code-\\\"odd\\\"\"} 1\n"
                             "veltrane_health_warnings{code=\"controller-unreachable\"} 0\n"
                             "veltrane_health_warnings{code=\"peer-stale\"} 2\n"
                             "veltrane_health_warnings{code=\"ufw-port-blocked\"} 1\n";
  EXPECT_NE(text.find(family), std::string::npos) << text;
}

}  // namespace
}  // namespace veltrane::web

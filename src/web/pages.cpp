/*
 * Builds the status, peers and WireGuard pages as complete HTML strings. Each render function
 * creates a Page, whose constructor writes the header and two buttons, appends tables cell by
 * cell, and ends with finish, which adds the footer and gives the text away. The status page also
 * carries the health panel. The text and heading methods escape their values, while raw does not,
 * so a value put into raw must go through htmlEscape first.
 */
#include "web/pages.h"

#include "util/format.h"
#include "web/api_health.h"

namespace veltrane::web {
namespace {

// The line break right after the opening parenthesis is part of the text, so a page starts with an
// empty line before the doctype. The body is left open for kFooter to close.
constexpr std::string_view kHeaderTop = R"(
<!DOCTYPE html>
<html>
<head>
<style>
.button {
  border: none;
  color: white;
  padding: 15px 32px;
  text-align: center;
  text-decoration: none;
  display: inline-block;
  font-size: 16px;
  margin: 4px 2px;
  cursor: pointer;
}
.button1 {background-color: #4CAF50;}
.button2 {background-color: #008CBA;}
</style>
<title>Veltrane Client</title>
</head>
<body style="background-color:powderblue;">
)";

constexpr std::string_view kTableStyle = R"(<style>
table, th, td {
  border: 1px solid black;
}
th, td {
  padding: 10px;
}
tr:hover {background-color: #D6EEEE;}
</style>
)";

// The script shows the browser's local time at load, unpadded, so 9:07:02 reads 9:7:2. Only the
// status page has the displayDateTime element; on the others the script returns early.
constexpr std::string_view kFooter = R"(</body>
<script>
window.addEventListener("load", function () {
  var days = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
  var now = new Date();
  var el = document.getElementById("displayDateTime");
  if (!el) return;
  el.textContent = days[now.getDay()] + " " +
      now.getFullYear() + "-" + (now.getMonth() + 1) + "-" + now.getDate() + " " +
      now.getHours() + ":" + now.getMinutes() + ":" + now.getSeconds();
});
</script>
</html>
)";

// tr.error and tr:hover weigh the same in CSS, so the later rule wins: placed after kTableStyle,
// these colours stay under the mouse pointer.
constexpr std::string_view kHealthStyle = R"(<style>
tr.error {background-color: #F4B6B6;}
tr.warning {background-color: #F7E3A1;}
</style>
)";

// Appends pieces of one page; every text value goes through htmlEscape exactly once.
class Page {
 public:
  explicit Page(const std::string& listenAddress) {
    out_ += kHeaderTop;
    std::string addr = htmlEscape(listenAddress);
    out_ += "<form action=\"http://" + addr + "/status\"><input type=\"submit\" class=\"button button2\" value=\"Status   \"></form>\n";
    out_ += "<form action=\"http://" + addr + "/peers\"><input type=\"submit\" class=\"button button2\" value=\"Peers    \"></form>\n";
  }
  Page& raw(std::string_view html) {
    out_ += html;
    return *this;
  }
  // Expects plain text; a value already escaped would have its ampersands escaped again and show
  // entity names on the page.
  Page& text(std::string_view value) { return raw("<td>").raw(htmlEscape(value)).raw("</td>"); }
  Page& number(std::int64_t value) { return raw(Format("<td>%d</td>", value)); }
  Page& headerRow(std::initializer_list<std::string_view> names) {
    raw("<tr>");
    for (std::string_view n : names) raw("<th>").raw(htmlEscape(n)).raw("</th>");
    return raw("</tr>\n");
  }
  Page& boldParagraph(std::string_view title) {
    return raw("<p></p>\n<p></p>\n<p><b>").raw(htmlEscape(title)).raw("</b></p>\n");
  }
  // Moves the text out, so the Page is spent afterwards.
  std::string finish() {
    out_ += kFooter;
    return std::move(out_);
  }

 private:
  std::string out_;
};

// The standing warnings, worst first, each row marked with its severity for the style sheet.
void renderHealthPanel(Page& p, const HealthView& health) {
  p.raw("<div id=\"health\">\n").boldParagraph("Health");
  // This early return must close the health div opened above, as the end of the function does.
  if (health.warnings.empty()) {
    p.raw("<p class=\"healthy\">No warnings</p>\n</div>\n");
    return;
  }
  p.raw(kTableStyle).raw(kHealthStyle).raw("<table>\n");
  p.headerRow({"Severity", "Warning", "Subject", "Since (UTC)", "Details"});
  for (const WarningView& w : health.warnings) {
    // The severity doubles as the class name: error and warning have a colour, while info has no
    // rule and looks like a plain row.
    p.raw("<tr class=\"").raw(htmlEscape(w.severity)).raw("\">");
    p.text(w.severity).text(w.code).text(w.subject).text(utcTimestamp(w.since)).text(w.text).raw("</tr>\n");
  }
  p.raw("</table>\n</div>\n");
}

}  // namespace

// One pass over the input, so the ampersand of an added entity is not escaped again. Both quote
// characters are covered, which lets the result stand in quoted attributes as well as cells. Other
// bytes pass unchanged, so UTF-8 text survives.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string renderStatusPage(const std::string& listenAddress, const StatusView& status, const HealthView& health) {
  const core::ApiStatus& s = *status.record;
  Page p(listenAddress);
  p.raw("<h1>Status</h1>\n<h2 id=\"displayDateTime\"></h2>\n").raw(kTableStyle).raw("<table>\n");
  // Writes the label cell, then lets fill append the value cell, so each call picks text or
  // number.
  auto row = [&](std::string_view label, auto&& fill) {
    p.raw("<tr>").text(label);
    fill();
    p.raw("</tr>\n");
  };
  row("Name", [&] { p.text(s.Name); });
  row("Domain", [&] { p.text(s.Domain); });
  row("Role", [&] { p.text(status.role); });
  row("Status", [&] { p.text(s.State); });
  row("Virtual IP", [&] { p.text(s.VirtualIP); });
  row("Controller Address", [&] { p.text(s.ControllerAddress); });
  row("Controller Port", [&] { p.number(s.ControllerPort); });
  row("Virtual Device", [&] { p.text(s.Device); });
  row("My Public Address", [&] { p.text(status.echoAddress); });
  row("My Public Key", [&] { p.text(s.PublicKey); });
  p.raw("</table>\n").boldParagraph("Available Apps").raw(kTableStyle).raw("<table>\n");
  p.headerRow({"Name", "Service", "Applications Allowed"});
  for (const auto& policy : s.Policies) {
    if (!policy) continue;
    p.raw("<tr>").text(policy->Name).text(policy->Service).text(policy->AllowedIPs).raw("</tr>\n");
  }
  p.raw("</table>\n");
  renderHealthPanel(p, health);
  return p.finish();
}

std::string renderPeersPage(const std::string& listenAddress, const std::vector<PeerView>& peers) {
  Page p(listenAddress);
  p.raw("<h1><b>Peers</b></h1>\n").raw(kTableStyle).raw("<table>\n");
  p.headerRow({"Name", "Endpoint", "Virtual IP", "Uptime", "Public Key", "Applications Allowed", "RxBytes", "TxBytes",
               "Last Handshake", "Ping Success Count", "Ping Failed Count", "Ping RTT (msecs)"});
  for (const PeerView& v : peers) {
    const core::ApiPeer& a = *v.record;
    p.raw("<tr>").text(a.Name).text(a.Endpoint).text(a.VirtualIP).text(a.Uptime).text(a.WgKey).text(a.AllowedIPs);
    // Cells match the header by position. A peer unknown to WireGuard gets 6 of the 12 cells, so
    // its ping figures are left out too.
    if (v.wireguardKnows) {
      p.number(a.RxBytes).number(a.TxBytes).raw(Format("<td>%d secs ago</td>", a.LastHandshakeSecs));
      p.number(a.PingSuccessCount).number(a.PingFailedCount).number(a.PingRTT);
    }
    p.raw("</tr>\n");
  }
  p.raw("</table>\n");
  return p.finish();
}

// Lists the rows of the WireGuardView and not the peer table. A peer row's four text cells and
// three figures must keep the order of the seven header names.
std::string renderWireguardPage(const std::string& listenAddress, const WireGuardView& wg) {
  Page p(listenAddress);
  p.raw("<h1>Wireguard</h1>\n").boldParagraph("Devices").raw(kTableStyle).raw("<table>\n");
  p.headerRow({"Name", "Listen Port", "Public Key"});
  for (const WgDeviceRow& d : wg.devices) p.raw("<tr>").text(d.name).number(d.listenPort).text(d.publicKey).raw("</tr>\n");
  p.raw("</table>\n").boldParagraph("Peers").raw(kTableStyle).raw("<table>\n");
  p.headerRow({"Device", "Endpoint", "Public Key", "Allowed IPs", "RxBytes", "TxBytes", "Last Handshake"});
  for (const WgPeerRow& r : wg.peers) {
    p.raw("<tr>").text(r.device).text(r.endpoint).text(r.publicKey).text(r.allowedIPs);
    p.number(r.rxBytes).number(r.txBytes).raw(Format("<td>%d secs ago</td>", r.handshakeSecs)).raw("</tr>\n");
  }
  p.raw("</table>\n");
  return p.finish();
}

}  // namespace veltrane::web

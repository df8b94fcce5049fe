/*
 * Renders the node's counters, peers and health warnings as Prometheus text. renderMetrics drives
 * one Exposition, which gathers the output in a string: family writes the help and type lines, and
 * the sample calls after it add the values. Label values pass through escapeLabelValue on the way.
 * Several figures are left out while they are unknown, since a 0 would read as a measurement.
 */
#include "web/metrics.h"

#include <map>

#include "util/format.h"

namespace veltrane::web {
namespace {

// Nothing here checks names: a sample must follow the family call of the same name, and names,
// labels and help go out as given.
class Exposition {
 public:
  // Starts a metric family with its help and type lines.
  Exposition& family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += Format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    return *this;
  }
  // Name m, labels a="b" and value 5 give the line m{a="b"} 5; without labels the braces are left
  // out.
  Exposition& sample(std::string_view name, std::string_view labels, std::int64_t value) {
    out_ += name;
    if (!labels.empty()) out_ += Format("{%s}", labels);
    out_ += Format(" %d\n", value);
    return *this;
  }
  // Moves the text out, so call it last.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Returns the labels without braces, so a caller can append a further one, as the status family
// does.
std::string peerLabels(const core::ApiPeer& p) {
  return Format("name=\"%s\",enclave_id=\"%s\"", escapeLabelValue(p.Name), escapeLabelValue(p.EnclaveId));
}

// duration_cast drops the fraction: 1.9 seconds give 1. The result is negative if t is a second or
// more later than now.
std::int64_t secondsSince(core::TimePoint t, core::TimePoint now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
}

}  // namespace

// One pass over the input, so an added backslash is not escaped again: a"b becomes a\"b, and a
// single backslash becomes two.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

std::string renderMetrics(const NodeCounters& node, const std::vector<PeerView>& peers, const HealthView& health,
                          core::TimePoint now) {
  Exposition e;
  e.family("veltrane_client_state", "gauge", "Client status of the node; the status text is the label.")
      .sample("veltrane_client_state", Format("state=\"%s\"", escapeLabelValue(node.state)), 1);
  // A zero time is the clock's epoch; without this test the gauge would show the decades since
  // then.
  if (node.loginTime != core::TimePoint{}) {
    e.family("veltrane_seconds_since_login", "gauge", "Seconds since the node last logged in to the controller.")
        .sample("veltrane_seconds_since_login", "", secondsSince(node.loginTime, now));
  }
  if (node.lastRecvTime != core::TimePoint{}) {
    e.family("veltrane_seconds_since_last_receive", "gauge", "Seconds since the last message from the controller.")
        .sample("veltrane_seconds_since_last_receive", "", secondsSince(node.lastRecvTime, now));
  }
  e.family("veltrane_tunnels", "gauge", "Named peers in the peer table.").sample("veltrane_tunnels", "", node.tunnels);
  e.family("veltrane_tunnel_capacity", "gauge", "Tunnels this node can carry.")
      .sample("veltrane_tunnel_capacity", "", node.capacity);
  // Tests for presence, not for a value above 0, so a grace that has run down to 0 still shows.
  if (node.outageGraceLeftSeconds) {
    e.family("veltrane_controller_outage_grace_seconds_left", "gauge",
             "While the controller is unreachable: seconds left on the last policy before every peer is ended.")
        .sample("veltrane_controller_outage_grace_seconds_left", "", *node.outageGraceLeftSeconds);
  }

  // One family at a time, as the format wants every sample of a family together.
  e.family("veltrane_peer_status", "gauge", "Status of a peer; the status text is the label.");
  for (const PeerView& v : peers)
    e.sample("veltrane_peer_status", peerLabels(*v.record) + Format(",status=\"%s\"", escapeLabelValue(v.record->Status)), 1);
  e.family("veltrane_peer_received_bytes_total", "counter", "Bytes received from a peer, as WireGuard counts them.");
  // Skipped when WireGuard has no entry for the peer: a 0 here would look like a counter reset.
  for (const PeerView& v : peers)
    if (v.wireguardKnows) e.sample("veltrane_peer_received_bytes_total", peerLabels(*v.record), v.record->RxBytes);
  e.family("veltrane_peer_sent_bytes_total", "counter", "Bytes sent to a peer, as WireGuard counts them.");
  for (const PeerView& v : peers)
    if (v.wireguardKnows) e.sample("veltrane_peer_sent_bytes_total", peerLabels(*v.record), v.record->TxBytes);
  e.family("veltrane_peer_seconds_since_handshake", "gauge", "Seconds since the latest WireGuard handshake with a peer.");
  for (const PeerView& v : peers)
    if (v.handshakeSeen) e.sample("veltrane_peer_seconds_since_handshake", peerLabels(*v.record), v.record->LastHandshakeSecs);
  e.family("veltrane_peer_probe_successes_total", "counter", "Successful reachability probes of a peer.");
  for (const PeerView& v : peers)
    e.sample("veltrane_peer_probe_successes_total", peerLabels(*v.record), v.record->PingSuccessCount);
  e.family("veltrane_peer_probe_failures_total", "counter", "Failed reachability probes of a peer.");
  for (const PeerView& v : peers)
    e.sample("veltrane_peer_probe_failures_total", peerLabels(*v.record), v.record->PingFailedCount);
  e.family("veltrane_peer_probe_rtt_average_milliseconds", "gauge", "Average round trip of the successful probes of a peer.");
  // Without a success there is no average to give, and a 0 would look like a perfect round trip.
  for (const PeerView& v : peers)
    if (v.record->PingSuccessCount > 0)
      e.sample("veltrane_peer_probe_rtt_average_milliseconds", peerLabels(*v.record), v.record->PingRTT);
  e.family("veltrane_peer_path_mtu_bytes", "gauge", "The MTU of the path toward a peer's endpoint, once learnt.");
  for (const PeerView& v : peers)
    if (v.record->PathMtu > 0) e.sample("veltrane_peer_path_mtu_bytes", peerLabels(*v.record), v.record->PathMtu);

  // Every code the node knows, 0 while none of it stands, so an alert can watch one series.
  std::map<std::string, std::int64_t> standing;
  // standing[code] alone inserts the code with 0. With codes A and B and two warnings of B this
  // gives A 0 and B 2; a warning whose code is not in the list still gets an entry.
  for (const std::string& code : health.codes) standing[code];
  for (const WarningView& w : health.warnings) ++standing[w.code];
  e.family("veltrane_health_warnings", "gauge", "Standing health warnings of a code.");
  for (const auto& [code, count] : standing)
    e.sample("veltrane_health_warnings", Format("code=\"%s\"", escapeLabelValue(code)), count);
  return e.take();
}

}  // namespace veltrane::web

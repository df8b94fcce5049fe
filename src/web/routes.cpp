/*
 * Turns a parsed HTTP request into a complete response, asking the node for its data or for a
 * change. Handle runs the access checks first, then matches the decoded path, and puts the three
 * state-changing routes through refuseChange before their handler runs. The page handlers wrap
 * rendered HTML, while the JSON and control handlers go through httpSendResponse, which also picks
 * the status code. Sessions call Handle on worker threads, so several calls can be running on one
 * Router at the same time.
 */
#include "web/routes.h"

#include "logging/logger.h"
#include "util/format.h"
#include "util/json_record.h"
#include "web/access.h"
#include "web/api_health.h"
#include "web/metrics.h"
#include "web/pages.h"
#include "web/url.h"

namespace veltrane::web {
using logging::Debugf;
using logging::Infof;
namespace {

constexpr std::string_view kJsonType = "application/json; charset=UTF-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

HttpResponse page(std::string html) { return HttpResponse{200, std::string(kHtmlType), std::move(html)}; }

// 200 when the hand-over completed, 202 when it is still waiting for the connection task.
HttpResponse controlAnswer(bool completed) { return httpSendResponse(completed ? 0 : 202, std::nullopt, {}); }

}  // namespace

// A nonzero code wins and err is then not looked at; only code 0 derives the status from err. The
// error text is searched in order, so one that holds both "unique constraint" and "Unauthorized"
// gives 409, not 401.
HttpResponse httpSendResponse(int code, const std::optional<std::string>& json, const Error& err) {
  if (code == 0) {
    if (!err) code = 200;
    else if (err.text().find("unique constraint") != std::string::npos) code = 409;
    else if (err.text().find("Unauthorized") != std::string::npos) code = 401;
    else code = 400;
  }
  // Without a value the content type stays empty too, which makes Session::answer leave out the
  // Content-Type header.
  if (!json) return HttpResponse{code, "", ""};
  return HttpResponse{code, std::string(kJsonType), *json + "\n"};
}

// Both bounded calls capture this, so the Router must stay at one address for as long as they can
// run. WebServer keeps it behind a unique_ptr for its whole life.
Router::Router(NodeView& node, std::uint16_t port, std::chrono::milliseconds controlWait, ControlRights rights)
    : node_(node),
      port_(port),
      listenAddress_(Format("localhost:%d", port)),
      rights_(std::move(rights)),
      disconnect_([this] { node_.Disconnect(); }, controlWait),
      logout_([this] { node_.Logout(); }, controlWait) {}

HttpResponse Router::Handle(const HttpRequest& req) {
  // Comes before any routing, so a refused request reaches no handler. The reason goes to the
  // debug log only; the client just reads "Forbidden".
  if (std::string why = refusalReason(req, port_); !why.empty()) {
    Debugf("Web request for %s refused: %s", escapeForLog(req.target), why);
    return HttpResponse{403, "text/plain; charset=utf-8", "Forbidden\n"};
  }
  // Routing uses the decoded path: "/api/%73et?log=debug" becomes path "/api/set" and query
  // "log=debug", and so meets the same refuseChange check as the plain spelling.
  Target t = splitTarget(req.target);
  if (t.path == "/status") return webShowStatus();
  if (t.path == "/peers") return webShowPeers();
  if (t.path == "/wireguard") return webShowWireguard();
  if (t.path == "/api/status") return apiShowStatus();
  if (t.path == "/api/peers") return apiShowPeers();
  // A new route that changes the node has to be added to this condition, since refuseChange is
  // called nowhere else.
  if (t.path == "/api/disconnect" || t.path == "/api/logout" || t.path == "/api/set") {
    if (std::optional<HttpResponse> refused = refuseChange(req)) return *refused;
    if (t.path == "/api/disconnect") return apiDisconnect();
    if (t.path == "/api/logout") return apiLogout();
    return apiSet(t.query);
  }
  if (t.path == "/api/explain") return apiExplain(t.query);
  if (t.path == "/api/health") return apiShowHealth();
  if (t.path == "/metrics") return showMetrics();
  return webShowStatus();  // "/" and every other path
}

// Two conditions must hold: a non-empty control header, then a caller uid that rights_ accepts.
// The uid is looked up only after the header test has passed.
std::optional<HttpResponse> Router::refuseChange(const HttpRequest& req) {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  if (!req.control || req.control->empty()) {
    Infof("Web request for %s refused: no %s header\n", escapeForLog(req.target), kControlHeader);
    return HttpResponse{403, std::string(kText),
                        Format("forbidden: a request that changes the node must carry the %s header\n", kControlHeader)};
  }
  // An unset callerUid and a lookup without a result both end as nullopt, and an unknown caller is
  // refused just like one without rights.
  std::optional<uid_t> uid = req.callerUid ? req.callerUid() : std::nullopt;
  if (!uid || !rights_.mayChange(*uid)) {
    Infof("Web request for %s refused: caller uid %s may not change the node\n", escapeForLog(req.target),
          uid ? std::to_string(*uid) : std::string("unknown"));
    return HttpResponse{403, std::string(kText), rights_.refusal() + "\n"};
  }
  return std::nullopt;
}

HttpResponse Router::webShowStatus() {
  return page(renderStatusPage(listenAddress_, node_.Status(), node_.Health()));
}
HttpResponse Router::webShowPeers() { return page(renderPeersPage(listenAddress_, node_.Peers())); }
HttpResponse Router::webShowWireguard() { return page(renderWireguardPage(listenAddress_, node_.WireGuard())); }

// The record must not be null here. The temporary status lives until the end of the full
// expression, so the reference stays valid while Encode runs.
HttpResponse Router::apiShowStatus() { return httpSendResponse(0, json::Encode(*node_.Status().record), {}); }

HttpResponse Router::apiShowPeers() {
  std::vector<PeerView> peers = node_.Peers();
  if (peers.empty()) return httpSendResponse(0, std::nullopt, {});
  std::vector<std::shared_ptr<core::ApiPeer>> records;
  records.reserve(peers.size());
  // peers is a local vector that is not read again, so its record pointers can be moved out.
  for (PeerView& p : peers) records.push_back(std::move(p.record));
  return httpSendResponse(0, json::Encode(records), {});
}

HttpResponse Router::apiShowHealth() { return httpSendResponse(0, json::Encode(apiHealth(node_.Health())), {}); }

HttpResponse Router::apiDisconnect() {
  Infof("Disconnect Called\n");
  return controlAnswer(disconnect_.Run());
}

HttpResponse Router::apiLogout() { return controlAnswer(logout_.Run()); }

// A missing or empty log parameter leaves the level as it is and still answers 200.
HttpResponse Router::apiSet(const std::string& query) {
  std::optional<std::string> level = queryFirst(query, "log");
  if (level && !level->empty()) {
    Infof("Set log=%s\n", escapeForLog(*level));
    logging::LogSetLevel(*level);
  }
  return httpSendResponse(0, std::nullopt, {});
}

HttpResponse Router::apiExplain(const std::string& query) {
  const std::string dest = queryFirst(query, "dest").value_or("");
  const std::string port = queryFirst(query, "port").value_or("");
  ExplainQueryResult q = ParseExplainQuery(dest, port);
  // The explicit 400 keeps the wording of the parse error from selecting 409 or 401. A missing
  // dest or port arrives at the parser as an empty string.
  if (q.err) return httpSendResponse(400, json::Encode(ExplainError{q.err.text()}), {});
  return httpSendResponse(0, json::Encode(node_.Explain(q.query)), {});
}

HttpResponse Router::showMetrics() {
  NodeCounters counters = node_.Counters();
  std::vector<PeerView> peers = node_.Peers();
  return HttpResponse{200, std::string(kMetricsContentType), renderMetrics(counters, peers, node_.Health())};
}

}  // namespace veltrane::web

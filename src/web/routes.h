#pragma once
// The route table of the loopback server and the operations behind each route.
//
//   /             status page, also for every path no other entry matches
//   /status       status page
//   /peers        peers page
//   /wireguard    WireGuard page
//   /api/status   ApiStatus as JSON
//   /api/peers    ApiPeer list as JSON; an empty body when there is no named peer
//   /api/disconnect, /api/logout, /api/set?log=<level>   empty body
//   /api/explain?dest=<address>[&port=<port>/<proto>]  ExplainRecord as JSON; 400 and
//                 {"error": ...} for a query that does not read
//   /metrics      Prometheus text format
//
// Paths match exactly; method and body play no part. The access checks (web/access.h) refuse
// requests from other web sites with 403 first. The three routes that change the node
// (disconnect, logout, set) also need the X-Veltrane-Request header and a caller that
// ControlRights allows; anyone else gets 403 with the reason as plain text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"
#include "web/bounded_call.h"
#include "web/control_rights.h"
#include "web/http_types.h"
#include "web/node.h"

namespace veltrane::web {

// The common responder of the API routes: status `code` when not 0, else 200 without an
// error, 409 / 401 / 400 by the error's text. No value: an empty body (Content-Length 0, no
// Content-Type); otherwise the JSON text and a newline.
HttpResponse httpSendResponse(int code, const std::optional<std::string>& json, const Error& err);

class Router {
 public:
  // port: the port the server listens on, for the access checks and the pages' links.
  // controlWait: how long disconnect and logout wait for the controller connection.
  // rights: who may use the routes that change the node.
  Router(NodeView& node, std::uint16_t port, std::chrono::milliseconds controlWait = std::chrono::seconds(5),
         ControlRights rights = ControlRights(kDefaultControlGroup));

  HttpResponse Handle(const HttpRequest& req);

  // "localhost:<port>".
  const std::string& listenAddress() const { return listenAddress_; }

 private:
  HttpResponse webShowStatus();
  HttpResponse webShowPeers();
  HttpResponse webShowWireguard();
  HttpResponse apiShowStatus();
  HttpResponse apiShowPeers();
  HttpResponse apiShowHealth();
  HttpResponse apiDisconnect();
  HttpResponse apiLogout();
  HttpResponse apiSet(const std::string& query);
  HttpResponse apiExplain(const std::string& query);
  HttpResponse showMetrics();
  // The refusal of a request that would change the node, or none when it may.
  std::optional<HttpResponse> refuseChange(const HttpRequest& req);

  NodeView& node_;
  const std::uint16_t port_;
  const std::string listenAddress_;
  const ControlRights rights_;
  BoundedCall disconnect_;
  BoundedCall logout_;
};

}  // namespace veltrane::web

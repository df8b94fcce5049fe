#include "controller/ws_client.h"

#include <csignal>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "controller/tls_roots.h"
#include "core/client.h"
#include "logging/logger.h"
#include "util/json_obfuscate.h"
#include "util/json_text.h"
#include "util/wiping_storage.h"

namespace veltrane::controller {

using logging::Debugf;
using logging::Errorf;
using logging::Infof;

// The queues of one connection; replaced at each connection start.
struct WsClient::Queues {
  Chan<bool> done{0};  // a stop value; closed when the receive side ends
  Chan<veltraneRequest> sendQueue{100};
};

namespace {

constexpr int kMaxSendsWithoutReceive = 20;

// The request as the log shows it: every "token" masked, keys sorted.
std::string masked(const std::string& jsonText) {
  boost::json::value v;
  if (json::JsonParse(jsonText, v)) return jsonText;
  return json::WriteObfuscated(std::move(v), {"token"});
}

}  // namespace

bool useTlsFromEnvironment() {
  const char* v = std::getenv("USE_TLS");
  if (v == nullptr || *v == '\0') {
    Infof("USE_TLS custom configuration not found, using secure connection by default");
    return true;
  }
  Infof("USE_TLS custom configuration found: %v", v);
  const std::string s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::pair<std::shared_ptr<WsConnection>, TransportError> getWSConn(const ConnectionSettings& s,
                                                                   std::shared_ptr<DialCancel> cancel) {
  DialSettings d;
  d.cancel = std::move(cancel);
  d.secure = s.secure;
  d.host = s.host;
  d.port = static_cast<std::uint16_t>(s.port);
  d.handshakeLimit = s.handshakeLimit;
  d.writeLimit = s.writeLimit;
  d.pingAfter = s.pingAfter;
  if (s.secure) {
    Infof("Using Secure Websockets (wss)");
    d.rootsPem = loadRootCertificates(s.caFileName);
  } else {
    Infof("WARNING!!!! Using UNSECURE Websockets (ws)");
    if (s.port >= 1 && s.port <= 65535) d.proxy = ProxyForTarget(s.host, d.port);
  }
  std::shared_ptr<WsConnection> conn;
  TransportError err;
  if (s.port >= 1 && s.port <= 65535) {
    std::tie(conn, err) = WsConnection::Dial(d);
  } else {
    err = {TransportError::Cause::kOther, MakeError("dial tcp: address %s:%d: invalid port", s.host, s.port)};
  }
  if (err) {
    Errorf("Error connecting to %s: %v\n", Format("%s://%s:%d/socket", s.secure ? "wss" : "ws", s.host, s.port), err);
    return {nullptr, err};
  }
  Infof("Connected to %s", d.url());
  return {conn, {}};
}

WsClient::WsClient(controllerConnectionStateMachine& machine, Chan<int>& interrupts,
                   core::ClientData& clientData)
    : machine_(machine), interrupts_(interrupts), clientData_(clientData) {}

WsClient::~WsClient() = default;

void WsClient::SetMessageHandler(MessageHandler* handler) {
  std::lock_guard lk(mu_);
  handler_ = handler;
}

void WsClient::SetLoginTask(LoginTask task) {
  std::lock_guard lk(mu_);
  login_ = std::move(task);
}

bool WsClient::connected() const {
  std::lock_guard lk(mu_);
  return current_ != nullptr;
}

Error WsClient::SendRequest(veltraneRequest request) {
  std::shared_ptr<Queues> q;
  {
    std::lock_guard lk(mu_);
    q = current_;
  }
  if (!q) {
    Debugf("Request not sent: no controller connection");
    return Error("no controller connection");
  }
  if (!q->sendQueue.send(std::move(request))) return Error("controller connection ended");
  return {};
}

void WsClient::WsDisconnect() { stop(true); }
void WsClient::WsTerminate() { stop(false); }

void WsClient::stop(bool value) {
  std::shared_ptr<Queues> q;
  {
    std::lock_guard lk(mu_);
    q = current_;
    if (!q) {
      if (!pending_) pending_ = PendingStop{false, value};
    }
  }
  if (q && q->done.send(value)) return;  // taken by the connection task
  if (q) {
    // The connection ended before it took the value: keep it for the controller loop.
    std::lock_guard lk(mu_);
    if (!pending_) pending_ = PendingStop{false, value};
  }
  Infof("Stop request with value %v kept: no controller connection", value);
  wake_.try_send(true);
}

void WsClient::WaitForStop(Clock::time_point deadline) {
  {
    std::lock_guard lk(mu_);
    if (pending_) return;
  }
  std::optional<int> sig;
  Select sel;
  sel.on(interrupts_, [&](std::optional<int> s) { sig = s; }).on(wake_, [](std::optional<bool>) {});
  sel.wait_until(deadline);
  if (sig) {
    std::lock_guard lk(mu_);
    if (!pending_) pending_ = PendingStop{true, false};
  }
}

std::optional<PendingStop> WsClient::TakePendingStop() {
  if (interrupts_.try_recv()) {
    std::lock_guard lk(mu_);
    if (!pending_) pending_ = PendingStop{true, false};
  }
  wake_.try_recv();
  std::lock_guard lk(mu_);
  auto p = pending_;
  pending_.reset();
  return p;
}

Error WsClient::rpcSend(WsConnection& conn, const rpc::RPCMessageIdentifiable& req) {
  const std::string text = req.ToJson();
  if (dynamic_cast<const rpc::Keepalive*>(&req)) {
    Infof("Send Keepalive %d bytes '%s'\n", text.size(), masked(text));
    const int n = clientData_.KeepaliveSendCount.fetch_add(1) + 1;
    if (n % 100 == 0) Infof("Sent %d Keepalives to controller\n", n);
  } else if (dynamic_cast<const rpc::StatsReq*>(&req)) {
    Infof("Send STATS %d bytes '%s'\n", text.size(), LoggedMessage{masked(text)});
    const int n = clientData_.StatsSendCount.fetch_add(1) + 1;
    if (n % 100 == 0) Infof("Sent %d Stats RPC\n", n);
  } else {
    const int n = clientData_.SendCountSinceLastRecv.fetch_add(1) + 1;
    if (n > kMaxSendsWithoutReceive) {
      Errorf("rpcSend - Unable to send. Too many sends without any receives");
      return Error("Unable to send. Too many sends without any receives");
    }
    Infof("Send %d bytes\n", text.size());
  }
  if (TransportError err = conn.Write(kTextMessage, text)) {
    Errorf("rpcSend - Error during writing to websocket: %v", err);
    return err.err;
  }
  return {};
}

void WsClient::receiveHandler(std::shared_ptr<WsConnection> conn, std::shared_ptr<Queues> q) {
  MessageHandler* handler;
  {
    std::lock_guard lk(mu_);
    handler = handler_;
  }
  for (;;) {
    WsMessage m;
    if (TransportError err = conn->Read(m)) {
      // The daemon's own close (disconnect, terminate, signal, a stuck write) is no fault.
      if (conn->ClosedLocally()) {
        Infof("Error during message reading:%v\n", err);
      } else {
        Errorf("Error during message reading:%v\n", err);
      }
      q->done.close();
      return;
    }
    Debugf("Received: %d", m.type);
    std::optional<boost::json::value> reply;
    if (handler) reply = handler->processMessage(m.type, m.data);
    WipeString(m.data);  // it may have carried passwords (broker requests)
    if (!reply || reply->is_null()) {
      Debugf("Response is nil\n");
      continue;
    }
    const std::string text = json::JsonWrite(*reply);
    if (TransportError err = conn->Write(m.type, text)) {
      Errorf("Error sending resp: %v\n", err);
      continue;
    }
    Infof("Sent Response\n");
    Infof("%s\n", json::WriteObfuscated(*reply, {"token"}));
  }
}

ConnectionOutcome WsClient::closeOnSignal(WsConnection& conn, Queues& q, const ConnectionSettings& s) {
  Infof("Received SIGINT interrupt signal. Closing all pending connections");
  auto closeResult = conn.StartClose(1000);
  const auto deadline = Clock::now() + s.closeWait;
  for (;;) {
    std::optional<TransportError> closeErr;
    bool receiverEnded = false;
    Select sel;
    sel.on(*closeResult, [&](std::optional<TransportError> e) { closeErr = e; })
        .on(q.done, [&](std::optional<bool>) { receiverEnded = true; });
    if (!sel.wait_until(deadline)) {
      Infof("Timeout in closing receiving channel. Exiting....");
      return {false, std::nullopt};
    }
    if (receiverEnded) {
      Infof("Receiver Channel Closed! Exiting....");
      return {false, std::nullopt};
    }
    if (closeErr && *closeErr) {
      Errorf("Error during closing websocket: %v", *closeErr);
      return {false, handleWebSocketError(*closeErr).error};
    }
    // The peer answered the close; the receive side ends next.
  }
}

ConnectionOutcome WsClient::wsclient_start(const ConnectionSettings& settings) {
  auto q = std::make_shared<Queues>();
  // A signal during the dial cuts it short instead of waiting for the handshake limit.
  auto cancel = std::make_shared<DialCancel>();
  Chan<bool> dialEnded(1);
  std::optional<int> dialSignal;
  std::thread watcher([&] {
    Select sel;
    sel.on(interrupts_,
           [&](std::optional<int> s) {
             dialSignal = s;
             if (s) cancel->Cancel();
           })
        .on(dialEnded, [](std::optional<bool>) {});
    sel.wait();
  });
  auto [conn, dialErr] = getWSConn(settings, cancel);
  dialEnded.close();
  watcher.join();
  if (dialSignal && !conn) {
    Infof("Received SIGINT interrupt signal. Closing all pending connections");
    return {false, std::nullopt};
  }
  if (!conn) {
    Errorf("getWSConn() returned nil");
    ConnectionOutcome failed = handleWebSocketError(dialErr);
    failed.dialFailed = true;
    return failed;
  }
  if (Error e = machine_.connectionEstablished()) {
    conn->Close();
    return {false, WebSocketError{kWsStateRefused, e}};
  }
  // Sends to a silent controller on an earlier connection must not count against this one:
  // otherwise its login could be refused as over the limit.
  clientData_.SendCountSinceLastRecv.store(0);

  std::optional<PendingStop> early;
  LoginTask login;
  {
    std::lock_guard lk(mu_);
    current_ = q;
    early = pending_;
    pending_.reset();
    login = login_;
  }
  if (dialSignal) early = PendingStop{true, false};  // came just as the dial succeeded
  std::thread receiver([this, conn, q] { receiveHandler(conn, q); });
  std::jthread loginThread;
  if (login) loginThread = std::jthread([login](std::stop_token st) { login(st); });

  ConnectionOutcome result;
  bool finished = false;
  if (early && early->fromSignal) {
    result = closeOnSignal(*conn, *q, settings);
    finished = true;
  } else if (early) {
    Infof("Received 'done' web socket signal with value %v", early->recoverable);
    result = {early->recoverable, std::nullopt};
    finished = true;
  }
  while (!finished) {
    std::optional<int> sig;
    std::optional<bool> doneValue;
    bool doneClosed = false;
    std::optional<veltraneRequest> req;
    Select sel;
    sel.on(interrupts_, [&](std::optional<int> s) { sig = s; })
        .on(q->done,
            [&](std::optional<bool> v) {
              doneValue = v;
              doneClosed = !v;
            })
        .on(q->sendQueue, [&](std::optional<veltraneRequest> r) { req = std::move(r); });
    if (!sel.wait_for(settings.idleWake)) continue;  // the timer: nothing to do

    if (req) {
      const std::string id = req->payload->GetMessageId();
      if (req->responseChannel) replies_.Register(id, req->responseChannel);
      if (Error err = rpcSend(*conn, *req->payload); err && req->responseChannel) {
        replies_.Take(id);
        req->responseChannel->send_for(veltraneResponse{"", err}, kReplyHandOverLimit);
      }
    } else if (doneValue) {
      Infof("Received 'done' web socket signal with value %v", *doneValue);
      result = {*doneValue, std::nullopt};
      finished = true;
    } else if (doneClosed) {
      Infof("Receiver Channel Closed! Restarting....");
      result = {true, WebSocketError{kWsReceiverClosed, Error("Receiver channel closed")}};
      finished = true;
    } else if (sig) {
      result = closeOnSignal(*conn, *q, settings);
      finished = true;
    }
  }

  // Every way out closes the connection and releases whoever still waits on it; the login
  // task first, which may be waiting on the network for something only this connection needs.
  if (loginThread.joinable()) loginThread.request_stop();
  {
    std::lock_guard lk(mu_);
    current_.reset();
  }
  q->sendQueue.close();
  while (auto left = q->sendQueue.try_recv()) {
    if (left->responseChannel) left->responseChannel->close();
  }
  q->done.close();
  conn->Close();
  receiver.join();
  replies_.CloseAll();
  if (loginThread.joinable()) loginThread.join();
  return result;
}

}  // namespace veltrane::controller

#pragma once
// DevController: a controller stand-in for tests and the demo.
//
// A real WebSocket server on 127.0.0.1 (plain, or TLS with a given certificate) that a test
// scripts: what to answer (a responder called for every text message), what to send, when to
// close or drop the connection, whether to answer the opening handshake or read at all. It
// records every message and close frame it receives. One I/O thread runs all sessions; the
// latest accepted session is the "current" one that Send/Close/Drop act on.
//
// Several clients at once (the topology mode): every session has an id; SessionHooks see each
// text message and each session end with that id, and SendTo/CloseSession reach one session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::devcontroller {

struct Received {
  int type = 1;  // 1 text, 2 binary
  std::string data;
};

class DevController {
 public:
  struct Options {
    bool tls = false;
    std::string certPem;  // server certificate (chain) when tls
    std::string keyPem;
    // False: accept TCP (and TLS) but never answer the WebSocket opening handshake.
    bool answerHandshake = true;
    // False: after the handshake never read, so close frames go unanswered.
    bool read = true;
    std::uint16_t port = 0;             // 0 picks a free port
    std::string address = "127.0.0.1";  // address to listen on
  };
  using SessionId = std::uint64_t;
  // Called on the I/O thread: they must not block. They may call SendTo/CloseSession.
  struct SessionHooks {
    std::function<void(SessionId, const std::string& text)> onText;
    std::function<void(SessionId)> onEnd;
  };
  // Replies to one text message from the client; each string goes out as a text message.
  using Responder = std::function<std::vector<std::string>(const std::string& text)>;

  explicit DevController(Options options);
  ~DevController();
  DevController(const DevController&) = delete;
  DevController& operator=(const DevController&) = delete;

  std::uint16_t port() const;

  void SetResponder(Responder r);
  void SetOptions(bool answerHandshake, bool read);  // applies to sessions accepted later
  void SetSessionHooks(SessionHooks h);

  // Acting on one session by id; false when it has ended or never existed.
  bool SendTo(SessionId id, const std::string& text);
  bool CloseSession(SessionId id, std::uint16_t code = 1000);

  // Acting on the current session; false when there is none.
  bool Send(const std::string& text);
  bool SendBinary(const std::string& data);
  bool Close(std::uint16_t code = 1000);  // close frame from the controller
  bool Drop();                            // TCP connection closed without a close frame

  // Waits for the next message the client sent (in order of arrival, over all sessions).
  std::optional<Received> NextMessage(std::chrono::milliseconds timeout);
  // Waits for a client close frame and returns its status code.
  std::optional<std::uint16_t> NextCloseCode(std::chrono::milliseconds timeout);
  // Waits until at least n WebSocket sessions have been accepted in total.
  bool WaitForSessions(int n, std::chrono::milliseconds timeout);
  // Waits until at least n TCP connections have been accepted in total (handshake or not).
  bool WaitForConnections(int n, std::chrono::milliseconds timeout);
  int sessions() const;
  // Waits until the current session has ended (client gone or dropped).
  bool WaitForSessionEnd(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::devcontroller

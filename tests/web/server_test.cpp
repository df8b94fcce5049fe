// The loopback server with a fake node, driven over real sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "health/warnings.h"
#include "logging/logger.h"
#include "support/log_capture.h"
#include "web/fake_node.h"
#include "web/http_client.h"
#include "web/server.h"
#include "web/service.h"

namespace veltrane::web {
namespace {

using testing::Answer;
using testing::FakeNode;
using testing::Get;
using testing::Headers;
using testing::MakePeer;

// Drives the web server over loopback sockets, backed by a fake node that counts disconnects and
// logouts and can hold control calls until release(). A fixture test prepares the node, calls
// start(), which listens and records the port, and then sends requests through Get, or through Raw
// where the exact bytes matter. TearDown releases the node before it destroys the server, as a
// held control call could otherwise keep the stop waiting. The tests outside the fixture cover
// accept failures in a child process, the port range, and ApiService, which exits on a bad port
// but retries a taken one.
class ServerTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT needs that. The port is read back after Start, so tests build
  // their Host headers from the port really in use.
  void start(ServerOptions o = {}) {
    server = std::make_unique<WebServer>(node, o);
    ASSERT_FALSE(server->Start()) << "listen";
    port = server->port();
  }
  void TearDown() override {
    node.release();
    server.reset();
    // The level is process-wide and /api/set changes it, so it is put back for the tests that
    // follow.
    logging::VeltraneLogLevel = logging::kInfo;
  }

  // Declared before the server so that it outlives it: members are destroyed in reverse order.
  FakeNode node;
  std::unique_ptr<WebServer> server;
  std::uint16_t port = 0;
};

TEST_F(ServerTest, RouteTable) {
  node.status.record->Name = "node-a";
  node.peers = {MakePeer("peer-a", true)};
  start();
  // Paths match exactly once the query is cut off: "/api/status?x=1" is still JSON, while
  // "/api/status/" and "/x" fall back to the HTML status page with status 200 instead of a 404.
  struct Case {
    std::string target, contentType, bodyHas;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<h1>Status</h1>"},
      {"/status", "text/html; charset=utf-8", "<h1>Status</h1>"},
      {"/x", "text/html; charset=utf-8", "<h1>Status</h1>"},
      {"/api/status/", "text/html; charset=utf-8", "<h1>Status</h1>"},
      {"/peers", "text/html; charset=utf-8", "<h1><b>Peers</b></h1>"},
      {"/wireguard", "text/html; charset=utf-8", "<h1>Wireguard</h1>"},
      {"/api/status", "application/json; charset=UTF-8", "{\"name\":\"node-a\""},
      {"/api/status?x=1", "application/json; charset=UTF-8", "{\"name\":\"node-a\""},
      {"/api/peers", "application/json; charset=UTF-8", "[{\"name\":\"peer-a\",\"enclaveId\":\"enc-1\""},
      {"/metrics", "text/plain; version=0.0.4; charset=utf-8", "veltrane_peer_status{"},
      {"/api/health", "application/json; charset=UTF-8", "{\"worst\":\"\",\"warnings\":[]}"},
  };
  for (const Case& c : cases) {
    Answer a = Get(port, c.target);
    EXPECT_EQ(a.status, 200) << c.target << " " << a.error;
    EXPECT_EQ(a.headers["Content-Type"], c.contentType) << c.target;
    EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << c.target << ":\n" << a.body;
  }
  // None of these routes, the fallback included, may reach the node's disconnect.
  EXPECT_EQ(node.disconnects, 0);
}

TEST_F(ServerTest, EmptyAnswersCarryLengthZeroAndNoType) {
  start();
  // The node has no peers here, so /api/peers has nothing to send and answers like the control
  // routes: length zero and no content type, not an empty JSON list.
  for (std::string target : {"/api/peers", "/api/disconnect", "/api/logout", "/api/set?log=info"}) {
    Answer a = Get(port, target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.headers["Content-Length"], "0") << target;
    EXPECT_EQ(a.headers.count("Content-Type"), 0u) << target;
    EXPECT_EQ(a.body, "") << target;
  }
  // The loop asks for each control route once, so a count above one would mean a request was
  // carried out twice.
  EXPECT_EQ(node.disconnects, 1);
  EXPECT_EQ(node.logouts, 1);
}

TEST_F(ServerTest, JsonEscapesMarkupAndEndsWithNewline) {
  node.status.record->Name = "a<b>&c";
  node.status.record->ControllerPort = 443;
  start();
  Answer a = Get(port, "/api/status");
  // Comparing the whole body also shows that unset fields are left out and that a single newline
  // ends the text.
  EXPECT_EQ(a.body, "{\"name\":\"a\\u003cb\\u003e\\u0026c\",\"controller_port\":443}\n");
}

TEST_F(ServerTest, SetLevelTable) {
  testing_support::LogCapture log;
  start();
  // Level names are case-sensitive: "Debug" is logged but leaves the level at 3. Of two log keys
  // the first is taken, and an empty or absent value neither logs nor changes anything. The
  // encoded newline is written as \x0a, so a value cannot start a log line of its own.
  struct Case {
    std::string query;
    int levelBefore, levelAfter;
    std::string logged;  // "" when nothing is logged
  } cases[] = {
      {"log=verbose", 3, 7, "Set log=verbose"},
      {"log=Debug", 3, 3, "Set log=Debug"},
      {"log=debug&log=info", 3, 5, "Set log=debug"},
      {"log=fatal", 3, 0, "Set log=fatal"},  // written under the level before the change
      {"log=%0aINFO:%20forged", 3, 3, "Set log=\\x0aINFO: forged"},
      {"log=", 3, 3, ""},
      {"other=debug", 3, 3, ""},
  };
  for (const Case& c : cases) {
    // Set anew for each case, since the one before may have moved it; after "fatal" it stands at
    // 0.
    logging::VeltraneLogLevel = c.levelBefore;
    std::string before = log.text();
    Answer a = Get(port, "/api/set?" + c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(logging::VeltraneLogLevel.load(), c.levelAfter) << c.query;
    // The capture keeps growing across the cases, so cutting at the earlier length leaves just the
    // lines this request added.
    std::string added = log.text().substr(before.size());
    if (c.logged.empty()) {
      EXPECT_EQ(added, "") << c.query;
    } else {
      EXPECT_NE(added.find(c.logged), std::string::npos) << c.query << ": " << added;
    }
    // Whatever the value held, it made one line.
    EXPECT_LE(std::count(added.begin(), added.end(), '\n'), 1) << c.query;
  }
}

TEST_F(ServerTest, AccessChecksRefuseOtherSites) {
  start();
  const std::string p = std::to_string(port);
  // Host must name a loopback address and the server's own port, and Origin must also have the
  // http scheme. With port 8088, "localhost:1" + p asks for 18088, which a comparison of the last
  // digits alone would let through. Where no Origin or Sec-Fetch-Site is sent, nothing is refused
  // on their account.
  struct Case {
    Headers headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{{"Host", "localhost:" + p}}, 200},
      {{{"Host", "LocalHost:" + p}}, 200},
      {{{"Host", "127.0.0.1:" + p}}, 200},
      {{{"Host", "[::1]:" + p}}, 200},
      {{{"Host", "localhost"}}, 403},  // port 80 implied
      {{{"Host", "localhost:1" + p}}, 403},
      {{{"Host", "evil.example:" + p}}, 403},  // a rebound name
      {{{"Host", "localhost.evil.example:" + p}}, 403},
      {{{"Host", "127.0.0.2:" + p}}, 403},
      {{{"Origin", "http://localhost:" + p}}, 200},
      {{{"Origin", "http://127.0.0.1:" + p}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "https://localhost:" + p}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const Case& c : cases) {
    // An action, a JSON route and a page get the same verdict, so the check has to come before
    // routing.
    for (std::string target : {"/api/disconnect", "/api/status", "/peers"}) {
      Answer a = Get(port, target, c.headers);
      std::string what = target + " with " + (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second);
      EXPECT_EQ(a.status, c.status) << what << " " << a.error;
      // A refusal must not carry node data to the other site; the body is searched for the word
      // "node".
      if (c.status == 403) {
        EXPECT_EQ(a.body.find("node"), std::string::npos) << what;
      }
    }
  }
  // Each case requests /api/disconnect once, so the node must count as many disconnects as there
  // are cases with 200, here 9 of 19. A request that was refused but still carried out would push
  // the count higher.
  int allowed = 0;
  for (const Case& c : cases) allowed += c.status == 200;
  EXPECT_EQ(node.disconnects, allowed);
}

TEST_F(ServerTest, HttpOneZeroWithoutHostIsServedOneOneIsNot) {
  start();
  // HTTP/1.0 does not require a Host header, so its absence is accepted there, while HTTP/1.1
  // requires exactly one.
  EXPECT_EQ(testing::Raw(port, "GET /api/peers HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(testing::Raw(port, "GET /api/peers HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  // The first Host would pass by itself. Two of them are refused as malformed, so the server does
  // not have to choose which one to check.
  std::string twoHosts = "GET /api/peers HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nHost: evil\r\n\r\n";
  EXPECT_EQ(testing::Raw(port, twoHosts).substr(0, 12), "HTTP/1.1 400");
}

TEST_F(ServerTest, ServesOnIpv6Loopback) {
  start();
  Answer a = Get(port, "/api/status", {}, "::1");
  // A transport error skips the test instead of failing it, since the machine may have IPv6
  // switched off.
  if (!a.error.empty()) GTEST_SKIP() << "no IPv6 loopback here: " << a.error;
  EXPECT_EQ(a.status, 200);
}

TEST_F(ServerTest, IdleConnectionsDoNotStarveRequests) {
  start();
  // Declared before the sockets, because they must be destroyed before their context.
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> idle;
  // The sockets stay open until the test ends. A small pool of workers, each tied to one
  // connection, would be used up by these hundred and leave the request below without an answer.
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(ioc);
    idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // Half of them hold a started header, as a slow client would.
  for (int i = 0; i < 50; ++i) boost::asio::write(idle[i], boost::asio::buffer(std::string("GET /api/status HTTP/1.1\r\n")));
  auto t0 = std::chrono::steady_clock::now();
  Answer a = Get(port, "/api/status");
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(ServerTest, SlowAndOversizedRequestsAreCut) {
  ServerOptions o;
  // Short, so that the unfinished header below is cut after 300 ms and the test need not sit out
  // the default timeout.
  o.requestTimeout = std::chrono::milliseconds(300);
  start(o);
  // A header that never ends: the connection is closed without an answer.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::Raw(port, "GET /api/status HTTP/1.1\r\nX-Slow: 1\r\n"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // This Host lacks the port and would earn a 403 from the access check, so the 431 shows that the
  // header limit applies earlier, while the request is being read.
  std::string big = "GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(testing::Raw(port, big).substr(0, 12), "HTTP/1.1 431");
  // No body bytes follow, so the 413 has to come from the declared length alone.
  std::string body = "POST /api/status HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                     "\r\nContent-Length: 1000000\r\n\r\n";
  EXPECT_EQ(testing::Raw(port, body).substr(0, 12), "HTTP/1.1 413");
  // Both the control byte in the target and the version are malformed; the server still answers
  // with a 400 instead of just closing.
  EXPECT_EQ(testing::Raw(port, "GET /\x01 HTTP/9\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  start();
  std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
  // Both requests go out in one write, so the server must keep the bytes that follow the first and
  // read the second from them. "Connection: close" on the second asks the server to end the
  // connection after that answer.
  std::string two = "GET /api/peers HTTP/1.1\r\n" + host + "\r\nGET /api/peers HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  std::string out = testing::Raw(port, two);
  std::size_t first = out.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << out;
}

TEST_F(ServerTest, ControlRequestsNeverWaitForEver) {
  ServerOptions o;
  // A control request waits this long for the node to finish. The 3 second bound below leaves
  // plenty of room for a slow machine.
  o.controlWait = std::chrono::milliseconds(200);
  node.blockControl = true;  // no connection task takes the request
  start(o);
  for (std::string target : {"/api/disconnect", "/api/logout"}) {
    auto t0 = std::chrono::steady_clock::now();
    Answer a = Get(port, target);
    // 202 instead of 200: the request was handed over, but the node had not returned when
    // controlWait ran out.
    EXPECT_EQ(a.status, 202) << target << " " << a.error;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << target;
  }
  // A second disconnect joins the first instead of starting another hand-over.
  EXPECT_EQ(Get(port, "/api/disconnect").status, 202);
  EXPECT_EQ(node.disconnects, 1);
  // Other routes go on meanwhile.
  EXPECT_EQ(Get(port, "/api/status").status, 200);
  node.release();
  EXPECT_EQ(Get(port, "/api/disconnect").status, 200);  // may still join the first, now returning
  // Taken after the previous request returned, so it does not matter whether that one joined the
  // old call or started its own. No disconnect is running now, so the next request must add
  // exactly one.
  int before = node.disconnects;
  EXPECT_EQ(Get(port, "/api/disconnect").status, 200);
  EXPECT_EQ(node.disconnects, before + 1);
}

// The daemon stops right after answering a disconnect: the server that stops still writes the
// answers to requests it has read, and takes no new connection meanwhile.
TEST_F(ServerTest, AStoppingServerAnswersTheRequestsItHasRead) {
  ServerOptions o;
  // Long enough for the disconnect to be still pending when the server stops; after a short wait
  // it would have been answered with 202 already.
  o.controlWait = std::chrono::seconds(10);
  node.blockControl = true;
  start(o);
  // Runs on its own thread because Get does not return until the node is released further down.
  auto reply = std::async(std::launch::async, [this] { return Get(port, "/api/disconnect"); });
  // Once the node has counted the call, the server has certainly read the request. Stopping sooner
  // could catch it unread, and then no answer is promised.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       node.disconnects == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(node.disconnects, 1);

  // Destroying the server waits for the pending answer, which depends on the release() below, so
  // doing it on this thread would hold up that release.
  std::thread stopper([this] { server.reset(); });
  // Tries a fresh connection. A refusal means the listening socket is closed, whereas success
  // means the server still accepts.
  auto refused = [this] {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return ec == boost::asio::error::connection_refused;
  };
  bool stoppedAccepting = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !(stoppedAccepting = refused()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(stoppedAccepting);
  node.release();  // the disconnect returns while the server is stopping
  stopper.join();
  Answer a = reply.get();
  EXPECT_EQ(a.status, 200) << a.error;
}

TEST_F(ServerTest, TakenPortIsAnError) {
  start();
  ServerOptions o;
  o.port = port;
  WebServer second(node, o);
  // The failure comes back as an Error that names the address and the failed call; the system's
  // own reason after "bind:" is left out of the comparison.
  Error e = second.Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind:"), std::string::npos) << e.text();
}

// Runs in a child process of its own: it lowers the descriptor limit until accept fails.
void serveThroughDescriptorExhaustion() {
  // The exit code tells the parent which stage failed: 2 for listening, 3 for a missing accept
  // error in the log, 4 for no proper answer afterwards, and 0 for success.
  testing_support::LogCapture log;
  FakeNode node;
  WebServer server(node, ServerOptions{});
  if (server.Start()) std::exit(2);
  // The client ends are opened first; then only a few descriptors stay free for the server.
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> clients;
  // Opening the sockets now takes their descriptors before the limit drops; connecting them later
  // needs no new ones.
  for (int i = 0; i < 12; ++i) clients.emplace_back(ioc).open(boost::asio::ip::tcp::v4());
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The limit is one above the highest descriptor number allowed. If the highest open one is 40, a
  // limit of 41 keeps it valid and permits nothing above it.
  lim.rlim_cur = static_cast<rlim_t>(highest + 1);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> fillers;  // every free slot below the limit taken, then four given back
  // dup returns the lowest free number, so repeating it until it fails closes the gaps below the
  // limit.
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  for (int i = 0; i < 4 && !fillers.empty(); ++i) ::close(fillers.back()), fillers.pop_back();
  // The kernel completes a connection before the server accepts it, so twelve clients can connect
  // although four descriptors are free. Accept runs out of them on the way.
  for (auto& c : clients) c.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!log.contains("Web server: accept failed: Too many open files")) {
    std::fprintf(stderr, "%s", log.text().c_str());
    std::exit(3);
  }
  clients.clear();  // the server's sessions see the ends and free their descriptors
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The limit is still lowered; the client and the accepted connection use descriptors freed just
  // before. A 200 shows that the server went on accepting after its failures.
  std::exit(Get(server.port(), "/api/status").status == 200 ? 0 : 4);
}

TEST(WebServerAccept, OutOfDescriptorsIsLoggedAndRetried) {
  // Runs in a child process, so the lowered limit and the used-up descriptors vanish with it.
  EXPECT_EXIT(serveThroughDescriptorExhaustion(), ::testing::ExitedWithCode(0), "");
}

TEST(WebserverPort, OutsideRangeIsRefused) {
  // Values just outside and at both ends of the range. They are held in 64 bits because, cut to 16
  // bits, -1 would become 65535 and pass as a valid port.
  for (std::int64_t p : {0L, -1L, 65536L}) EXPECT_TRUE(checkWebserverPort(p)) << p;
  for (std::int64_t p : {1L, 8088L, 65535L}) EXPECT_FALSE(checkWebserverPort(p)) << p;
}

// The daemon's start: a bad port or a port in use ends the process with status 1 and one line.
// The warnings a module raised, as the registry would hold them.
class RecordingSink : public health::WarningSink {
 public:
  // Keyed by code alone, so raising a code again replaces its warning instead of adding a second
  // one.
  void Raise(const health::WarningSpec& w) override {
    std::lock_guard lk(mu_);
    standing_[w.code] = w;
  }
  // The subject is ignored: a code is cleared whatever subject it was raised with, and clearing an
  // absent code does nothing.
  void Clear(std::string_view code, std::string_view) override {
    std::lock_guard lk(mu_);
    standing_.erase(std::string(code));
  }
  // Returns a copy made under the lock, because the service may raise or clear a warning from its
  // own thread while a test reads the result.
  std::map<std::string, health::WarningSpec> Standing() {
    std::lock_guard lk(mu_);
    return standing_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, health::WarningSpec> standing_;
};

TEST(DaemonWebServer, PortOutsideRangeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a server's threads run in this process
  FakeNode node;
  struct Case {
    std::int64_t port;
    std::string line;
  } cases[] = {
      {0, "Webserver port 0 is outside 1-65535"},
      {70000, "Webserver port 70000 is outside 1-65535"},
  };
  for (const Case& c : cases) {
    core::WebserverConfig cfg{true, "", c.port};
    // The constructor itself has to end the process; if it returned, the statement would run to
    // its end and the check would fail. The logger is set inside the statement so that the child
    // writes the line to the stderr being matched.
    EXPECT_EXIT(
        {
          logging::SetLogger(new logging::VeltraneLogger(stderr));  // for the matcher below
          RecordingSink warnings;
          ApiService service(node, cfg, warnings);
        },
        ::testing::ExitedWithCode(1), c.line);
  }
}

// Another local process holds the API port first: the node runs on without the API, says so
// once, shows the warning, and takes the port as soon as it is free.
TEST(DaemonWebServer, TakenPortIsRetriedUnderAWarning) {
  testing_support::LogCapture log(logging::kDebug);
  FakeNode node;
  auto squatter = std::make_unique<WebServer>(node, ServerOptions{});
  ASSERT_FALSE(squatter->Start());
  const std::uint16_t port = squatter->port();
  RecordingSink warnings;
  core::WebserverConfig cfg{true, "", port};
  // The constructor returns although the port is taken. With a retry every 50 ms, the three
  // retries awaited below fit easily into the 10 second limit.
  ApiService service(node, cfg, warnings, std::chrono::milliseconds(50));
  EXPECT_FALSE(service.serving());
  auto shown = warnings.Standing();
  ASSERT_EQ(shown.count("api-listen-failed"), 1u);
  // Refers into the local copy, so it stays valid while the service changes the sink.
  const health::WarningSpec& w = shown["api-listen-failed"];
  EXPECT_EQ(w.subject, "");
  EXPECT_EQ(w.severity, health::Severity::kError);
  EXPECT_NE(w.text.find("localhost:" + std::to_string(port)), std::string::npos) << w.text;
  EXPECT_TRUE(log.contains("ERROR: Web server: listen tcp 127.0.0.1:" + std::to_string(port) +
                           ": bind: Address already in use; the API is off"))
      << log.text();
  // Retries fail while the squatter holds the port; the error line stays the only one.
  auto retries = [&] {
    std::string t = log.text();
    std::size_t n = 0;
    for (std::size_t at = t.find("still cannot listen"); at != std::string::npos; at = t.find("still cannot listen", at + 1)) ++n;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (retries() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(retries(), 3u);
  EXPECT_FALSE(service.serving());
  std::string t = log.text();
  // The first and last positions are equal when the text occurs once; the check above has already
  // ruled out that it is missing.
  EXPECT_EQ(t.find("ERROR:"), t.rfind("ERROR:")) << t;
  // Failed retries must leave the one warning standing, with no others beside it.
  EXPECT_EQ(warnings.Standing().size(), 1u);

  squatter.reset();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!service.serving() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(service.serving());
  // Read straight after serving() turns true, so the service has to clear the warning before it
  // reports that it is serving, or this check would race with it.
  EXPECT_TRUE(warnings.Standing().empty());
  EXPECT_EQ(Get(port, "/api/status").status, 200);
}

}  // namespace
}  // namespace veltrane::web

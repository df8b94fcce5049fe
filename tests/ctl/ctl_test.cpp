// veltranectl: its parts, and the program itself against a recording HTTP server.
#include <gtest/gtest.h>

#include <regex>

#include "ctl/command_line.h"
#include "ctl/json_indent.h"
#include "ctl/recording_server.h"
#include "ctl/run_program.h"

namespace veltrane::ctl {
namespace {

using testing::RecordingServer;
using testing::RunProgram;

TEST(JsonIndent, Table) {
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"{\"a\":1,\"b\":\"x\"}\n", "{\n    \"a\": 1,\n    \"b\": \"x\"\n}\n", ""},
      {"{\"a\":{\"b\":[1,{}]}}", "{\n    \"a\": {\n        \"b\": [\n            1,\n            {}\n        ]\n    }\n}", ""},
      {"  [ ]  ", "[]  ", ""},
      {"[{\"k\":\"a\\u003cb\\\"c\\\\\"}]", "[\n    {\n        \"k\": \"a\\u003cb\\\"c\\\\\"\n    }\n]", ""},
      {"[-0.5e+3,true,false,null]", "[\n    -0.5e+3,\n    true,\n    false,\n    null\n]", ""},
      {"", "", "unexpected end of JSON input"},
      {"\n", "", "unexpected end of JSON input"},
      {"<html>", "", "invalid character '<' looking for beginning of value"},
      {"{\"a\":1", "", "unexpected end of JSON input"},
      {"{\"a\" 1}", "", "invalid character '1' after object key"},
      {"{1:2}", "", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "", "invalid character '2' after array element"},
      {"{} {}", "", "invalid character '{' after top-level value"},
      {"[01]", "", "invalid character '1' after array element"},
      {"[tru]", "", "invalid character ']' in literal true (expecting 'e')"},
      {"\"a\nb\"", "", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "", "invalid character 'x' in string escape code"},
      {std::string(20000, '['), "", "exceeded max depth"},
  };
  for (const Case& c : cases) {
    std::string out, error;
    bool ok = jsonIndent(c.in, out, error);
    EXPECT_EQ(ok, c.error.empty()) << c.in.substr(0, 40);
    EXPECT_EQ(error, c.error) << c.in.substr(0, 40);
    if (ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    Invocation::Action action;
    std::int64_t port;
    std::string route;
  } cases[] = {
      {{}, Invocation::kUsage, 8088, ""},
      {{"help"}, Invocation::kUsage, 8088, ""},
      {{"Status"}, Invocation::kUsage, 8088, ""},
      {{"status"}, Invocation::kRequest, 8088, "status"},
      {{"status", "extra", "words"}, Invocation::kRequest, 8088, "status"},
      {{"-p", "9000", "status"}, Invocation::kRequest, 9000, "status"},
      {{"-p", "abc", "status"}, Invocation::kRequest, 8088, "status"},
      {{"-p", "90x", "peers"}, Invocation::kRequest, 8088, "peers"},
      {{"-p", "9000"}, Invocation::kUsage, 8088, ""},
      {{"-p"}, Invocation::kUsage, 8088, ""},
      {{"set"}, Invocation::kNothing, 8088, ""},
      {{"set", "log=debug"}, Invocation::kRequest, 8088, "set?"},
      {{"logout"}, Invocation::kRequest, 8088, "logout"},
      {{"explain"}, Invocation::kBadArguments, 8088, ""},
      {{"explain", "10.1.2.3"}, Invocation::kRequest, 8088, "explain?dest=10.1.2.3"},
      {{"-p", "9000", "explain", "10.1.2.3", "443/tcp"}, Invocation::kRequest, 9000,
       "explain?dest=10.1.2.3&port=443/tcp"},
      {{"explain", "2001:db8::1", "53/udp", "extra"}, Invocation::kRequest, 8088, "explain?dest=2001:db8::1&port=53/udp"},
      // A value cannot add a parameter or end the request line.
      {{"explain", "a&port=1 x", "1/tcp#"}, Invocation::kRequest, 8088, "explain?dest=a%26port%3D1%20x&port=1/tcp%23"},
      {{"health"}, Invocation::kRequest, 8088, "health"},
  };
  for (const Case& c : cases) {
    Invocation inv = parseCommandLine(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(inv.action, c.action) << what;
    EXPECT_EQ(inv.port, c.port) << what;
    EXPECT_EQ(inv.route, c.route) << what;
  }
}

// The program end to end: arguments -> request line, output, error line, exit status.
TEST(Program, AgainstRecordingServer) {
  RecordingServer server;
  const std::string p = std::to_string(server.port());
  const std::string usage = std::string(kUsage);
  const std::string okJson = RecordingServer::Answer(200, "OK", "{\"a\":\"\\u003c\",\"b\":{\"c\":[]}}\n");
  // An explanation whose verdict carries a terminal escape (names come from the controller).
  const std::string explained = RecordingServer::Answer(
      200, "OK",
      "{\"destination\":\"10.10.0.2\",\"port\":\"8080/tcp\",\"steps\":[{\"step\":\"route\",\"text\":\"10.10.0.0/24 "
      "dev vt0 table main\"},{\"step\":\"path-mtu\",\"text\":\"not learnt\"}],\"outcome\":\"tunnelled\","
      "\"verdict\":\"tunnelled to gateway web for application \\u001b[2Jweb\"}\n");
  const std::string healthy = RecordingServer::Answer(200, "OK", R"({"worst":"","warnings":[]})");
  const std::string degraded = RecordingServer::Answer(
      200, "OK",
      R"({"worst":"warning","warnings":[{"code":"peer-stale","subject":"web","severity":"warning",)"
      R"("text":"nothing back","cuts_connectivity":true,"since":"2026-12-16T04:10:00Z","for_secs":5}]})");
  const std::string failing = RecordingServer::Answer(
      200, "OK",
      R"({"worst":"error","warnings":[{"code":"ufw-port-blocked","subject":"","severity":"error",)"
      R"("text":"ufw drops 51820/udp","since":"2026-12-16T04:10:00Z"},)"
      R"({"code":"peer-stale","subject":"db\u001b[31m","severity":"warning","text":"quiet",)"
      R"("since":"2026-12-16T04:11:00Z"}]})");
  struct Case {
    std::vector<std::string> args;
    std::string reply;        // the server's raw answer
    std::string requestLine;  // "" when no request is expected
    std::string out;
    std::string errPattern;  // regular expression for standard error; "" for nothing
    int status;
  } cases[] = {
      {{}, okJson, "", usage, "", 0},
      {{"Status"}, okJson, "", usage, "", 0},
      {{"-p", p}, okJson, "", usage, "", 0},
      {{"-p", p, "status"}, okJson, "GET /api/status HTTP/1.1",
       "{\n    \"a\": \"\\u003c\",\n    \"b\": {\n        \"c\": []\n    }\n}\n\n", "", 0},
      {{"-p", p, "status", "extra"}, okJson, "GET /api/status HTTP/1.1",
       "{\n    \"a\": \"\\u003c\",\n    \"b\": {\n        \"c\": []\n    }\n}\n\n", "", 0},
      {{"-p", p, "peers"}, RecordingServer::Answer(200, "OK", ""), "GET /api/peers HTTP/1.1", "",
       "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d JSON Indent:  unexpected end of JSON input\n$", 0},
      {{"-p", p, "status"}, RecordingServer::Answer(200, "OK", "<html>"), "GET /api/status HTTP/1.1", "",
       "JSON Indent:  invalid character '<' looking for beginning of value\n$", 0},
      {{"-p", p, "disconnect"}, okJson, "GET /api/disconnect HTTP/1.1", "", "", 0},
      {{"-p", p, "logout"}, okJson, "GET /api/logout HTTP/1.1", "", "", 0},
      {{"-p", p, "set", "log=debug"}, okJson, "GET /api/set?log=debug HTTP/1.1", "", "", 0},
      {{"-p", p, "set", "log=a b&x=%#"}, okJson, "GET /api/set?log=a%20b&x=%25%23 HTTP/1.1", "", "", 0},
      {{"-p", p, "set", "log=debug HTTP/1.1\r\nX-Evil: 1"}, okJson, "", "",
       "Error crating http request.  net/url: invalid control character in URL\n$", 1},
      {{"-p", p, "set"}, okJson, "", "", "", 0},
      {{"-p", p, "disconnect"}, RecordingServer::Answer(403, "Forbidden", "Forbidden\n"), "GET /api/disconnect HTTP/1.1",
       "", "Error from daemon: 403 Forbidden\n$", 1},
      {{"-p", p, "disconnect"},
       RecordingServer::Answer(403, "Forbidden", "permission denied: run as root or as a member of group veltrane\n"),
       "GET /api/disconnect HTTP/1.1", "", "^permission denied: run as root or as a member of group veltrane\n$", 1},
      // Whoever answers on the port may not be the daemon: nothing but printable text reaches the terminal.
      {{"-p", p, "logout"},
       RecordingServer::Answer(403, "Forbidden", "permission denied: \x1b]0;owned\x07x\ry\nsecond line\n"),
       "GET /api/logout HTTP/1.1", "", "^permission denied: \\]0;ownedxy\n$", 1},
      {{"-p", p, "status"}, RecordingServer::Answer(500, "Internal Server Error", "{}"), "GET /api/status HTTP/1.1", "",
       "Error from daemon: 500 Internal Server Error\n$", 1},
      {{"-p", "70000", "status"}, okJson, "", "", "Error crating http request.  parse .*invalid port \":70000\"", 1},
      {{"-p", p, "explain", "10.10.0.2", "8080/tcp"}, explained, "GET /api/explain?dest=10.10.0.2&port=8080/tcp HTTP/1.1",
       "10.10.0.2 8080/tcp\n"
       "  route     10.10.0.0/24 dev vt0 table main\n"
       "  path-mtu  not learnt\n"
       "verdict: tunnelled to gateway web for application ?[2Jweb\n",
       "", 0},
      {{"-p", p, "explain", "10.10.0.2", "70000/tcp"},
       RecordingServer::Answer(400, "Bad Request", "{\"error\":\"port out of range: \\\"70000\\\" (1 to 65535)\"}\n"),
       "GET /api/explain?dest=10.10.0.2&port=70000/tcp HTTP/1.1", "", "^explain: port out of range: \"70000\" \\(1 to 65535\\)\n$", 1},
      {{"-p", p, "explain", "10.10.0.2"}, okJson, "GET /api/explain?dest=10.10.0.2 HTTP/1.1", "",
       "Unreadable explanation from the daemon\n$", 1},
      {{"-p", p, "explain"}, okJson, "", "", "^explain needs a destination: veltranectl explain DEST \\[PORT/PROTO\\]", 1},
      // health: a table; 2 while an error-level warning stands, 1 when the answer is not health.
      {{"-p", p, "health"}, healthy, "GET /api/health HTTP/1.1", "healthy: no warnings\n", "", 0},
      {{"-p", p, "health"}, degraded, "GET /api/health HTTP/1.1",
       "SEVERITY  WARNING     SUBJECT  SINCE (UTC)           DETAILS\n"
       "warning   peer-stale  web      2026-12-16T04:10:00Z  nothing back\n",
       "", 0},
      {{"-p", p, "health"}, failing, "GET /api/health HTTP/1.1",
       "SEVERITY  WARNING           SUBJECT  SINCE (UTC)           DETAILS\n"
       "error     ufw-port-blocked           2026-12-16T04:10:00Z  ufw drops 51820/udp\n"
       "warning   peer-stale        db?[31m  2026-12-16T04:11:00Z  quiet\n",
       "", 2},
      {{"-p", p, "health"}, okJson, "GET /api/health HTTP/1.1", "",
       "Error reading health: the answer has no list of warnings\n$", 1},
      {{"-p", p, "health"}, RecordingServer::Answer(200, "OK", "<html>"), "GET /api/health HTTP/1.1", "",
       "Error reading health: the answer is not JSON", 1},
  };
  for (const Case& c : cases) {
    server.reply(c.reply);
    std::size_t before = server.requests().size();
    testing::Run r = RunProgram(VELTRANECTL_PATH, c.args);
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    std::vector<std::string> reqs = server.requests();
    if (c.requestLine.empty()) {
      EXPECT_EQ(reqs.size(), before) << what;
    } else {
      ASSERT_EQ(reqs.size(), before + 1) << what;
      const std::string& head = reqs.back();
      EXPECT_EQ(head.substr(0, head.find("\r\n")), c.requestLine) << what;
      EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << what << head;
      // The daemon takes a request that changes the node only with this header.
      EXPECT_NE(head.find("\r\nX-Veltrane-Request: veltranectl\r\n"), std::string::npos) << what << head;
      EXPECT_NE(head.find("\r\nHost: localhost:" + p + "\r\n"), std::string::npos) << what << head;
    }
    EXPECT_EQ(r.out, c.out) << what;
    if (c.errPattern.empty()) EXPECT_EQ(r.err, "") << what;
    else EXPECT_TRUE(std::regex_search(r.err, std::regex(c.errPattern))) << what << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, c.status) << what;
  }
}

TEST(Program, NoDaemonIsAnError) {
  int port;
  {
    RecordingServer gone;  // a port that was free a moment ago and is closed now
    port = gone.port();
  }
  for (std::string command : {"status", "health"}) {  // health: 1, never mistaken for its 0 or 2
    testing::Run r = RunProgram(VELTRANECTL_PATH, {"-p", std::to_string(port), command});
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("Error reading response\\.  Get \"http://localhost:\\d+/api/" + command + "\": .*refused")))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1) << command;
  }
}

TEST(Program, SilentDaemonTimesOut) {
  RecordingServer server;
  server.reply("");  // reads the request and never answers
  auto t0 = std::chrono::steady_clock::now();
  testing::Run r = RunProgram(VELTRANECTL_PATH, {"-p", std::to_string(server.port()), "status"});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_NE(r.err.find("Error reading response.  "), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace veltrane::ctl

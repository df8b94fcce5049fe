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
  testing::Run r = RunProgram(VELTRANECTL_PATH, {"-p", std::to_string(port), "status"});
  EXPECT_TRUE(std::regex_search(r.err, std::regex("Error reading response\\.  Get \"http://localhost:\\d+/api/status\": .*refused")))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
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

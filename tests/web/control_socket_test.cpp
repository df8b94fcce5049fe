// The root-only control socket over a fake node: who may connect, the request's bounds, and a
// capture that ends by count, by time, when its caller goes away, or when the daemon stops.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>
#include <functional>
#include <string>
#include <thread>

#include "web/control_frames.h"
#include "web/control_session.h"
#include "web/control_socket.h"
#include "web/fake_control_node.h"

namespace veltrane::web {
namespace {
using namespace std::chrono_literals;

// Checks once more after the deadline, so a condition that turns true during the last 5 ms sleep
// still counts and a zero limit still tests it once.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Each refusal is compared by its full text. The numbers sit just outside their range, such as
// 65536 for a port that ends at 65535, and "10" in quotes shows that a number sent as text is not
// converted.
TEST(ControlRequest, ParsesAndBounds) {
  struct Case {
    std::string line;
    std::string error;  // "" accepted
  } cases[] = {
      {R"({"command":"capture","count":5,"seconds":2,"peer":"gw1","host":"10.0.0.1","port":80})", ""},
      {R"({"command":"bundle","anonymize":true})", ""},
      {R"({"command":"bundle"})", ""},
      {R"({"command":"capture","count":-1})", "\"count\" must be a whole number from 0 to 1000000000"},
      {R"({"command":"capture","port":65536})", "\"port\" must be a whole number from -1 to 65535"},
      {R"({"command":"capture","snaplen":-1})", "\"snaplen\" must be a whole number from 0 to 65535"},
      {R"({"command":"capture","seconds":"10"})", "\"seconds\" must be a whole number from 0 to 604800"},
      {R"({"command":"capture","peer":")" + std::string(300, 'a') + "\"}",
       "\"peer\" must be a text of at most 256 bytes"},
      {R"({"command":"bundle","anonymize":"yes"})", "\"anonymize\" must be true or false"},
      {R"({"command":"shell"})", "unknown command \"shell\""},
      {R"(["capture"])", "the request is no JSON object"},
      {"capture", "the request is no JSON object"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, so an accepted line must leave it empty and no message carries
    // over from the case before.
    std::string error;
    auto r = ParseControlRequest(c.line, &error);
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
  }
  std::string error;
  // Parses the first row of the table again to look at its values, so that row has to stay first.
  auto r = ParseControlRequest(cases[0].line, &error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->capture.count, 5);
  EXPECT_EQ(r->capture.peer, "gw1");
  EXPECT_EQ(r->capture.port, 80);
}

TEST(ControlCaller, RootOrTheConfiguredGroup) {
  // gid_t is unsigned, so this is its largest value; the cases pass it to mean that no group is
  // configured.
  const gid_t none = static_cast<gid_t>(-1);
  struct Case {
    ControlCaller caller;
    gid_t allowed;
    bool want;
  } cases[] = {
      {{0, 0, {}}, none, true},
      {{0, 1000, {}}, 50, true},
      {{65534, 65534, {}}, none, false},
      {{1000, 1000, {}}, 50, false},
      {{1000, 50, {}}, 50, true},                  // primary group
      {{1000, 1000, {27, 50, 100}}, 50, true},     // supplementary group
      {{1000, 1000, {27, 100}}, 50, false},
      {{1000, 1000, {50}}, none, false},           // no group configured: root alone
  };
  for (const Case& c : cases)
    EXPECT_EQ(ControlCallerAllowed(c.caller, c.allowed), c.want)
        << c.caller.uid << "/" << c.caller.gid << " +" << c.caller.groups.size() << " for " << c.allowed;
}

// What the kernel says of a real process that changed its credentials before connecting.
TEST(ControlCaller, ReadFromTheConnectedSocket) {
  // Setting supplementary groups and switching to unrelated ids takes privileges that an ordinary
  // test run lacks.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other credentials";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The process id keeps two test runs on one machine from binding the same abstract name.
  const std::string name = "vt-control-caller-" + std::to_string(::getpid());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: no file to remove
  // An abstract name is delimited by this length and not by a terminator. It counts the leading
  // zero byte and the name; passing sizeof addr would make the trailing zeros part of the name.
  const socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), alen), 0);
  // Listening before the fork lets the child connect at once, whether or not the parent has
  // reached accept.
  ASSERT_EQ(::listen(lfd, 1), 0);
  pid_t child = ::fork();
  if (child == 0) {
    const gid_t groups[] = {50, 4242, 100};
    // The user id goes last: once it is no longer 0, the process may not change its groups or
    // group id.
    if (::setgroups(3, groups) != 0 || ::setresgid(1234, 1234, 1234) != 0 || ::setresuid(4321, 4321, 4321) != 0)
      _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Connects only after the switch, because the kernel records a peer's credentials at the time
    // of connect.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), alen) != 0) _exit(3);
    char b;
    (void)!::read(fd, &b, 1);  // until the parent has looked
    // _exit leaves without running the exit handlers or flushing the output buffers the child
    // inherited from the test process.
    _exit(0);
  }
  int fd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // Read while the child is still blocked on its end. The descriptor was accepted after the fork,
  // so the child has no copy, and closing it here is what ends the child's read.
  std::optional<ControlCaller> caller = ControlCallerOf(fd);
  ::close(fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(lfd);
  // 2 means the credentials could not be changed, 3 that the connect failed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->uid, 4321u);
  EXPECT_EQ(caller->gid, 1234u);
  std::vector<gid_t> groups = caller->groups;
  // Sorted on both sides, so the test does not depend on the order in which the groups are
  // reported.
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<gid_t>{50, 100, 4242}));
  // The primary group is 1234, so 4242 can match only through the supplementary list; 4243 is in
  // neither.
  EXPECT_TRUE(ControlCallerAllowed(*caller, 4242)) << "a member through a supplementary group";
  EXPECT_FALSE(ControlCallerAllowed(*caller, 4243));
}

// One message from the server. The tests meet the kinds S (capture started), P (packet records), D
// (done, with a summary), E (error) and B (bundle).
struct Frame {
  char kind;
  std::string payload;
};

// Runs a started server over the fake node in a directory of its own. The server is declared after
// the node it was built on, so it is destroyed first.
class ControlSocketTest : public ::testing::Test {
 protected:
  std::string dir;
  test::FakeControlNode node;
  std::unique_ptr<ControlSocket> socket;

  void SetUp() override {
    // mkdtemp writes the final name into this array, so it can't be a string literal. The
    // directory starts as 0700; 0755 lets other users reach the socket file, so that the file's
    // own mode decides who connects, while only the owner can write there.
    char d[] = "/tmp/vt-control-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    dir = d;
    ::chmod(dir.c_str(), 0755);
    ControlSocketOptions o;
    o.path = dir + "/control.sock";
    socket = std::make_unique<ControlSocket>(node, o);
    ASSERT_FALSE(socket->Start());
  }
  void TearDown() override {
    // Goes first because the server removes its socket file when destroyed, and rmdir works only
    // on an empty directory. A test that has already reset the server loses nothing here.
    socket.reset();
    ::rmdir(dir.c_str());
  }

  // Returns -1 when the connect fails. It asks the server for its path, so it must not be called
  // after a test has reset the server.
  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path has to fit sun_path with its terminator; the fixture's is 35 characters long.
    std::strcpy(a.sun_path, socket->path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool Send(int fd, const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a SIGPIPE
    // that would kill the test process.
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // The next frame; kind 0 at the end of the stream.
  static Frame Read(int fd) {
    unsigned char h[5];
    size_t got = 0;
    // A stream may deliver the five header bytes in pieces. An end or an error before the fifth
    // gives kind 0, the same as a clean end.
    while (got < 5) {
      ssize_t n = ::recv(fd, h + got, 5 - got, 0);
      if (n <= 0) return {0, ""};
      got += static_cast<size_t>(n);
    }
    std::string p(FrameLength(h), '\0');
    // Skipped for an empty payload. A stream cut inside a payload gives kind 0 too, so a partial
    // frame is never returned as a whole one.
    for (size_t at = 0; at < p.size();) {
      ssize_t n = ::recv(fd, p.data() + at, p.size() - at, 0);
      if (n <= 0) return {0, ""};
      at += static_cast<size_t>(n);
    }
    return {static_cast<char>(h[0]), p};
  }
};

TEST_F(ControlSocketTest, FileIsRootsOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(socket->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask leaves out the file type, so just the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(ControlSocketDir, RefusesADirectoryOthersCanWrite) {
  char d[] = "/tmp/vt-control-XXXXXX";
  ASSERT_NE(mkdtemp(d), nullptr);
  ::chmod(d, 0777);
  test::FakeControlNode node;
  ControlSocketOptions o;
  o.path = std::string(d) + "/control.sock";
  ControlSocket s(node, o);
  // Start has to refuse by returning an error, and must leave no file behind or the rmdir below
  // would fail.
  Error e = s.Start();
  EXPECT_TRUE(e);
  EXPECT_NE(e.text().find("must belong to root and be writable by root only"), std::string::npos);
  ::rmdir(d);
}

TEST_F(ControlSocketTest, SecondDaemonLeavesALiveSocketAlone) {
  test::FakeControlNode other;
  ControlSocketOptions o;
  o.path = socket->path();
  auto second = std::make_unique<ControlSocket>(other, o);
  Error e = second->Start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), o.path + " is in use by another process");
  // Destroyed before the connect below, so that its destructor, too, is shown to leave the first
  // server's file in place.
  second.reset();
  int fd = Connect();
  ASSERT_GE(fd, 0) << "the second one removed the first's socket";
  ASSERT_TRUE(Send(fd, R"({"command":"bundle"})" "\n"));
  EXPECT_EQ(Read(fd).payload, "BUNDLE-BYTES");
  ::close(fd);
}

// A stale socket file (its daemon killed) is replaced.
TEST(ControlSocketStale, ReplacesADeadSocket) {
  char d[] = "/tmp/vt-control-XXXXXX";
  ASSERT_NE(mkdtemp(d), nullptr);
  std::string path = std::string(d) + "/control.sock";
  // bind creates the file. Without a listen, and with the descriptor closed, it is a leftover that
  // refuses connections, unlike the live socket in the test above.
  int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(dead);  // the file stays, nobody listens
  test::FakeControlNode node;
  ControlSocketOptions o;
  o.path = path;
  {
    // The inner scope destroys the server before the access check, which then sees whether the
    // destructor removed the file.
    ControlSocket s(node, o);
    EXPECT_FALSE(s.Start());
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file outlived its server";
  ::rmdir(d);
}

// A real unprivileged process: the file's mode keeps it out; with the mode opened, the
// credential check still closes its connection before a byte is read or written.
TEST_F(ControlSocketTest, UnprivilegedCallerGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  auto as_nobody = [&]() -> int {  // child's exit: 10 no connect, 20 nothing, 30 got bytes
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group is changed first, since setgid would be refused once the process has given up
      // root.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
      int fd = Connect();
      if (fd < 0) _exit(10);
      // The result is ignored because the server may already have closed the connection; the recv
      // below decides the exit code.
      Send(fd, "{\"command\":\"bundle\"}\n");
      char c;
      _exit(::recv(fd, &c, 1, 0) <= 0 ? 20 : 30);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 stands for a child that died from a signal, which matches none of the expected codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(as_nobody(), 10);
  ::chmod(socket->path().c_str(), 0666);
  EXPECT_EQ(as_nobody(), 20);
  EXPECT_EQ(node.started.load(), 0);
}

TEST_F(ControlSocketTest, CaptureEndsAtItsCount) {
  // Five packets are waiting and three are asked for, so the capture must stop because of its
  // count and not because the queue ran dry.
  for (int i = 0; i < 5; ++i) node.Queue({0x45, static_cast<uint8_t>(i)});
  int fd = Connect();
  ASSERT_TRUE(Send(fd, R"({"command":"capture","count":3,"host":"10.0.0.1"})" "\n"));
  Frame f = Read(fd);
  EXPECT_EQ(f.kind, 'S');
  // The start frame carries the capture's snap length as decimal text; the fake reports 2048.
  EXPECT_EQ(f.payload, "2048");
  size_t records = 0;
  for (f = Read(fd); f.kind == 'P'; f = Read(fd)) {
    // A record is a 16-byte pcap record header plus the 2 packet bytes queued above. Counting by
    // size allows several records in a frame: one P frame of 54 bytes and three of 18 both give 3.
    for (size_t at = 0; at < f.payload.size(); at += 16 + 2) ++records;
  }
  EXPECT_EQ(records, 3u);
  EXPECT_EQ(f.kind, 'D');
  // The 7 is the fixed drop count of the fake's stream.
  EXPECT_EQ(f.payload, "3 packets captured, 7 dropped (count reached)");
  EXPECT_EQ(Read(fd).kind, 0);
  EXPECT_EQ(node.last.host, "10.0.0.1");
  // The count falls in the destructor of the fake's stream, so this shows that the server has let
  // go of the capture.
  EXPECT_TRUE(WaitFor([&] { return node.running.load() == 0; }));
  ::close(fd);
}

TEST_F(ControlSocketTest, CaptureEndsWhenTimeIsUp) {
  int fd = Connect();
  ASSERT_TRUE(Send(fd, R"({"command":"capture","seconds":1})" "\n"));
  EXPECT_EQ(Read(fd).kind, 'S');
  // Nothing is queued, so the next frame must be the summary; this read blocks for about the
  // second the capture lasts.
  Frame f = Read(fd);
  EXPECT_EQ(f.kind, 'D');
  EXPECT_EQ(f.payload, "0 packets captured, 7 dropped (time is up)");
  // Checked without polling: the stream has to be gone by the time the summary has been read.
  EXPECT_EQ(node.running.load(), 0);
  ::close(fd);
}

TEST_F(ControlSocketTest, SecondCaptureRefusedAndFirstEndsWhenItsCallerLeaves) {
  int first = Connect();
  ASSERT_TRUE(Send(first, R"({"command":"capture"})" "\n"));
  // Reading the start frame ensures the first capture is running before the second one asks;
  // otherwise either could win.
  ASSERT_EQ(Read(first).kind, 'S');
  int second = Connect();
  ASSERT_TRUE(Send(second, R"({"command":"capture"})" "\n"));
  Frame f = Read(second);
  EXPECT_EQ(f.kind, 'E');
  // This text comes from the fake's StartCapture, so the server must pass a node's refusal on
  // unchanged.
  EXPECT_EQ(f.payload, "a capture is already running; only one at a time");
  ::close(second);
  ::close(first);
  // The third capture depends on this wait, because the fake refuses a new one while the count is
  // above 0.
  EXPECT_TRUE(WaitFor([&] { return node.running.load() == 0; })) << "the capture outlived its caller";
  int third = Connect();
  ASSERT_TRUE(Send(third, R"({"command":"capture","count":1})" "\n"));
  node.Queue({0x45});
  EXPECT_EQ(Read(third).kind, 'S');
  ::close(third);
}

TEST_F(ControlSocketTest, StoppingDaemonEndsARunningCapture) {
  int fd = Connect();
  ASSERT_TRUE(Send(fd, R"({"command":"capture"})" "\n"));
  ASSERT_EQ(Read(fd).kind, 'S');
  // Destroys the server while the client is still connected. The summary must have been sent by
  // then, and the client can still read it from its end of the connection.
  socket.reset();
  Frame f = Read(fd);
  EXPECT_EQ(f.kind, 'D');
  EXPECT_EQ(f.payload, "0 packets captured, 7 dropped (the daemon is stopping)");
  EXPECT_EQ(node.running.load(), 0);
  ::close(fd);
}

TEST_F(ControlSocketTest, BundleAndBadRequests) {
  struct Case {
    std::string request;
    std::vector<Frame> frames;
  } cases[] = {
      {R"({"command":"bundle","anonymize":true})" "\n",
       {{'B', "BUNDLE-BYTES-ANON"}, {'D', "bundle of 17 bytes"}}},
      {"not json\n", {{'E', "the request is no JSON object"}}},
      {std::string(5000, 'x'), {{'E', "no complete request line"}}},
  };
  for (const Case& c : cases) {
    // Each case has its own connection, since the server closes it after the last frame. The 5000
    // bytes hold no newline and the client stays connected, so the refusal has to come from the
    // length alone.
    int fd = Connect();
    ASSERT_TRUE(Send(fd, c.request));
    for (const Frame& want : c.frames) {
      Frame got = Read(fd);
      // Cut to 40 characters so that the 5000-byte request does not flood a failure message.
      EXPECT_EQ(got.kind, want.kind) << c.request.substr(0, 40);
      EXPECT_EQ(got.payload, want.payload);
    }
    EXPECT_EQ(Read(fd).kind, 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace veltrane::web

// veltranectl capture and bundle: their options, the request line, and the program against a
// real control socket over a fake node: the pcap file read back by tcpdump, a full disk, and a
// refused second capture, each leaving no capture behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "ctl/control_command.h"
#include "ctl/run_program.h"
#include "web/control_socket.h"
#include "web/fake_control_node.h"

namespace veltrane::ctl {
namespace {
using namespace std::chrono_literals;
using testing::RunProgram;

TEST(ControlCommand, Options) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string request;  // "" refused
    std::string error;
  } cases[] = {
      {"capture", {}, R"({"command":"capture","count":0,"seconds":0,"port":-1,"peer":"","host":""})", ""},
      {"capture", {"-w", "f.pcap", "-c", "10", "-s", "5", "--peer", "gw\"1", "--host", "10.0.0.1", "--port", "443"},
       R"({"command":"capture","count":10,"seconds":5,"port":443,"peer":"gw\"1","host":"10.0.0.1"})", ""},
      {"capture", {"--snaplen", "96"},
       R"({"command":"capture","count":0,"seconds":0,"port":-1,"peer":"","host":"","snaplen":96})", ""},
      {"capture", {"--snaplen", "0"}, "", "capture: bad value for --snaplen: 0"},
      {"capture", {"-c", "0"}, "", "capture: bad value for -c: 0"},
      {"capture", {"-c", "10x"}, "", "capture: bad value for -c: 10x"},
      {"capture", {"--port", "70000"}, "", "capture: bad value for --port: 70000"},
      {"capture", {"-c"}, "", "capture: unknown option or missing value: -c"},
      {"capture", {"--anonymize"}, "", "capture: unknown option or missing value: --anonymize"},
      {"capture", {"-o", "x"}, "", "capture: unknown option: -o"},
      {"bundle", {"--anonymize", "-o", "b.tgz"}, R"({"command":"bundle","anonymize":true})", ""},
      {"bundle", {}, R"({"command":"bundle","anonymize":false})", ""},
      {"bundle", {"-w", "x"}, "", "bundle: unknown option: -w"},
      // The socket: a file directly in /run/veltrane/, nowhere another user could put one.
      {"bundle", {"--socket", "/run/veltrane/gw2.sock"}, R"({"command":"bundle","anonymize":false})", ""},
      {"bundle", {"--socket", "/tmp/control.sock"}, "",
       "bundle: control socket \"/tmp/control.sock\" is not a file in /run/veltrane/"},
      {"capture", {"--socket", "/run/veltrane/../tmp/x"}, "",
       "capture: control socket \"/run/veltrane/../tmp/x\" must be named with letters, digits, \"-\", \"_\" and "
       "\".\" directly in /run/veltrane/"},
      {"capture", {"--socket", "/run/veltrane/sub/x.sock"}, "",
       "capture: control socket \"/run/veltrane/sub/x.sock\" must be named with letters, digits, \"-\", \"_\" and "
       "\".\" directly in /run/veltrane/"},
      {"bundle", {"--socket", "/run/veltrane/"}, "",
       "bundle: control socket \"/run/veltrane/\" must be named with letters, digits, \"-\", \"_\" and \".\" "
       "directly in /run/veltrane/"},
      {"bundle", {"--socket", "/run/veltrane/" + std::string(100, 'a')}, "",
       "bundle: control socket path is longer than 107 bytes"},
  };
  for (const Case& c : cases) {
    ControlCommand cmd;
    std::string error;
    bool ok = parseControlCommand(c.command, c.args, &cmd, &error);
    EXPECT_EQ(ok, !c.request.empty()) << c.command << " " << c.args.size();
    EXPECT_EQ(error, c.error);
    if (ok) {
      EXPECT_EQ(controlRequestLine(cmd), c.request + "\n");
      EXPECT_EQ(cmd.socket, c.args.size() == 2 && c.args[0] == "--socket" ? c.args[1] : "/run/veltrane/control.sock");
    }
  }
}

// An IPv4 UDP packet that tcpdump prints as "a.port > b.port: UDP, length n".
std::vector<uint8_t> Udp(uint8_t last_src, uint8_t last_dst) {
  std::vector<uint8_t> p = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, last_src, 10, 0, 0, last_dst,
                            0x30, 0x39, 0x00, 0x35, 0, 12, 0, 0, 'p', 'i', 'n', 'g'};
  return p;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ControlProgram : public ::testing::Test {
 protected:
  std::string dir, sock;
  web::test::FakeControlNode node;
  std::unique_ptr<web::ControlSocket> socket;

  void SetUp() override {
    char d[] = "/tmp/vt-ctl-control-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    dir = d;
    // veltranectl talks only to sockets in /run/veltrane/; one of this process's own there.
    web::ControlSocketOptions o;
    o.path = sock = "/run/veltrane/ctl-test-" + std::to_string(::getpid()) + ".sock";
    socket = std::make_unique<web::ControlSocket>(node, o);
    ASSERT_FALSE(socket->Start());
  }
  // veltranectl with these arguments and --socket for this test's socket.
  testing::Run Ctl(std::vector<std::string> args) {
    args.push_back("--socket");
    args.push_back(sock);
    return RunProgram(VELTRANECTL_PATH, args);
  }
  void TearDown() override {
    socket.reset();
    std::system(("rm -rf " + dir).c_str());
  }
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  }
};

TEST_F(ControlProgram, CaptureFileReadsBackWithTcpdump) {
  node.Queue(Udp(1, 2));
  node.Queue(Udp(2, 1));
  node.Queue(Udp(1, 3));
  std::string file = dir + "/out.pcap";
  auto r = Ctl({"capture", "-w", file, "-c", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "capture: 2 packets captured, 7 dropped (count reached) -> " + file + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a capture is as secret as the traffic";
  auto dump = RunProgram("/usr/bin/tcpdump", {"-nn", "-r", file});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.err.find("link-type RAW"), std::string::npos) << dump.err;
  std::istringstream lines(dump.out);
  std::string l1, l2, l3;
  std::getline(lines, l1), std::getline(lines, l2), std::getline(lines, l3);
  EXPECT_NE(l1.find("IP 10.0.0.1.12345 > 10.0.0.2.53"), std::string::npos) << dump.out;
  EXPECT_NE(l2.find("IP 10.0.0.2.12345 > 10.0.0.1.53"), std::string::npos) << dump.out;
  EXPECT_EQ(l3, "");
  EXPECT_EQ(node.running.load(), 0);
}

TEST_F(ControlProgram, FullDiskEndsTheCapture) {
  for (int i = 0; i < 3; ++i) node.Queue(Udp(1, 2));
  auto r = Ctl({"capture", "-w", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "capture: writing /dev/full: No space left on device\n");
  EXPECT_TRUE(Eventually([&] { return node.running.load() == 0; })) << "the capture outlived its writer";
}

TEST_F(ControlProgram, SecondCaptureRefusedWithAClearLine) {
  std::string first_file = dir + "/first.pcap";
  std::thread first([&] { Ctl({"capture", "-w", first_file, "-c", "1"}); });
  ASSERT_TRUE(Eventually([&] { return node.running.load() == 1; }));
  auto r = Ctl({"capture", "-w", dir + "/second.pcap"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "capture: a capture is already running; only one at a time\n");
  node.Queue(Udp(1, 2));
  first.join();
  EXPECT_EQ(node.running.load(), 0);
}

TEST_F(ControlProgram, BundleWritesTheArchiveBytes) {
  std::string file = dir + "/b.tar.gz";
  auto r = Ctl({"bundle", "-o", file, "--anonymize"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(file), "BUNDLE-BYTES-ANON");
}

TEST(ControlProgramNoDaemon, SaysWhatIsMissing) {
  const std::string missing = "/run/veltrane/vt-no-such-" + std::to_string(::getpid()) + ".sock";
  auto r = RunProgram(VELTRANECTL_PATH, {"bundle", "-o", "/tmp/vt-never.tgz", "--socket", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot reach the daemon's control socket " + missing), std::string::npos) << r.err;
}

}  // namespace
}  // namespace veltrane::ctl

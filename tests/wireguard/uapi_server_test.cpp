// The UAPI server: the request protocol of one connection (UapiSession), the socket file
// (UapiListener) and connections that misbehave (UapiServer), against a real device on the
// in-memory network.
#include "wireguard/uapi_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "wireguard/device.h"
#include "wireguard/keys.h"
#include "wireguard/memory_bind.h"
#include "wireguard/memory_tun.h"

namespace veltrane::wg {
namespace {

struct DeviceFixture : ::testing::Test {
  DeviceFixture() {
    DeviceOptions o;
    o.crypto_workers = 1;
    dev = std::make_unique<Device>(std::make_unique<MemoryTun>(),
                                   std::make_unique<MemoryBind>(net, IpAddr::V4(192, 0, 2, 1)), o);
  }
  // One whole exchange on a fresh session.
  std::string Exchange(std::string_view request, bool* finished = nullptr) {
    UapiSession s(UapiHandler::For(*dev));
    std::string out;
    s.Feed(request, &out);
    if (finished) *finished = s.finished();
    return out;
  }
  size_t Peers() { return dev->State().peers.size(); }

  std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>();
  std::unique_ptr<Device> dev;
};

std::string HexKey() { return KeyToHex(PublicKeyOf(GeneratePrivateKey())); }

using UapiSessionTest = DeviceFixture;

TEST_F(UapiSessionTest, AnswersEachRequestWithItsErrno) {
  const std::string peer = "public_key=" + HexKey() + "\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"valid set", "set=1\n" + peer + "allowed_ip=10.0.0.0/8\n\n", "errno=0\n\n"},
      {"unknown device key", "set=1\nfoo=bar\n\n", "errno=-22\n\n"},
      {"unknown peer key", "set=1\n" + peer + "bar=1\n\n", "errno=-22\n\n"},
      {"bad hex key", "set=1\nprivate_key=zz" + std::string(62, '0') + "\n\n", "errno=-22\n\n"},
      {"short key", "set=1\nprivate_key=abcd\n\n", "errno=-22\n\n"},
      {"line without =", "set=1\nlisten_port\n\n", "errno=-22\n\n"},
      {"port out of range", "set=1\nlisten_port=65536\n\n", "errno=-22\n\n"},
      {"bad prefix", "set=1\n" + peer + "allowed_ip=10.0.0.0/33\n\n", "errno=-22\n\n"},
      {"huge line", "set=1\nfwmark=" + std::string(UapiSession::kMaxLine, '1') + "\n\n",
       "errno=-22\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(c.request), c.answer) << c.name;
}

TEST_F(UapiSessionTest, GetAnswerEndsWithErrnoAndReportsWhatSetApplied) {
  Key priv = GeneratePrivateKey();
  Key pub = PublicKeyOf(GeneratePrivateKey());
  ASSERT_EQ(Exchange("set=1\nprivate_key=" + KeyToHex(priv) + "\nfwmark=7\npublic_key=" +
                     KeyToHex(pub) + "\nendpoint=192.0.2.9:51820\nallowed_ip=10.1.0.0/16\n\n"),
            "errno=0\n\n");
  std::string get = Exchange("get=1\n\n");
  const std::string port = std::to_string(dev->listen_port());
  EXPECT_EQ(get, "private_key=" + KeyToHex(priv) + "\nlisten_port=" + port +
                     "\nfwmark=7\npublic_key=" + KeyToHex(pub) +
                     "\npreshared_key=" + std::string(64, '0') +
                     "\nprotocol_version=1\nendpoint=192.0.2.9:51820\nlast_handshake_time_sec=0\n"
                     "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                     "persistent_keepalive_interval=0\nallowed_ip=10.1.0.0/16\nerrno=0\n\n");
}

TEST_F(UapiSessionTest, FailedSetChangesNothing) {
  // The first peer is fine; the bad line after it must not leave it half applied.
  EXPECT_EQ(Exchange("set=1\npublic_key=" + HexKey() + "\nallowed_ip=10.0.0.1/32\nbogus=1\n\n"),
            "errno=-22\n\n");
  EXPECT_EQ(Peers(), 0u);
}

TEST_F(UapiSessionTest, RequestCutShortIsNotApplied) {
  bool finished = true;
  EXPECT_EQ(Exchange("set=1\npublic_key=" + HexKey() + "\n", &finished), "");
  EXPECT_FALSE(finished);
  EXPECT_EQ(Peers(), 0u);
}

TEST_F(UapiSessionTest, ConnectionKeepsServingAfterBadRequests) {
  UapiSession s(UapiHandler::For(*dev));
  std::string out;
  // A line far past the limit, fed in pieces, is dropped without being stored.
  s.Feed("set=1\nprivate_key=", &out);
  std::string chunk(64 * 1024, 'a');
  for (int i = 0; i < 64; ++i) s.Feed(chunk, &out);
  s.Feed("\n\n", &out);
  EXPECT_EQ(out, "errno=-22\n\n");
  out.clear();
  // Two requests in one write, the second byte by byte afterwards.
  s.Feed("set=1\nfwmark=3\n\nget=1\n\n", &out);
  EXPECT_EQ(out.substr(0, 11), "errno=0\n\nli");
  EXPECT_NE(out.find("fwmark=3\n"), std::string::npos);
  out.clear();
  for (char c : std::string("set=1\nfwmark=4\n\n")) s.Feed(std::string_view(&c, 1), &out);
  EXPECT_EQ(out, "errno=0\n\n");
  EXPECT_FALSE(s.finished());
  EXPECT_EQ(dev->State().fwmark, 4u);
}

TEST_F(UapiSessionTest, UnknownOperationEndsTheConnection) {
  for (std::string req :
       {std::string("bogus=1\n"), std::string("get=1\nextra\n"), std::string(5000, 'g') + "\n"}) {
    bool finished = false;
    EXPECT_EQ(Exchange(req, &finished), "errno=-22\n\n") << req.substr(0, 20);
    EXPECT_TRUE(finished);
  }
}

TEST_F(UapiSessionTest, ManyPeersInOneRequest) {
  std::string req = "set=1\nreplace_peers=true\n";
  for (int i = 0; i < 2000; ++i)
    req += "public_key=" + HexKey() + "\nallowed_ip=10." + std::to_string(i / 250) + "." +
           std::to_string(i % 250) + ".0/24\n";
  ASSERT_EQ(Exchange(req + "\n"), "errno=0\n\n");
  EXPECT_EQ(Peers(), 2000u);
  std::string get = Exchange("get=1\n\n");
  size_t count = 0;
  for (size_t p = 0; (p = get.find("public_key=", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 2000u);
}

// ---- the socket file ----

struct UapiListenerTest : ::testing::Test {
  std::string dir = "/tmp/vt_uapi_" + std::to_string(::getpid()) + "/nested";
  ~UapiListenerTest() override {
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
  }
};

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(UapiListenerTest, CreatesOwnerOnlySocketInAMissingDirectory) {
  std::unique_ptr<UapiListener> l;
  ASSERT_TRUE(UapiListener::Open("wgt0", dir, &l).ok());
  struct stat st;
  ASSERT_EQ(::stat((dir + "/wgt0.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(l->path(), dir + "/wgt0.sock");
  // A client that finds the file before the device serves it is queued, not refused.
  int early = Connect(l->path());
  EXPECT_GE(early, 0) << std::strerror(errno);
  if (early >= 0) ::close(early);
  l->Close();
  EXPECT_NE(::stat((dir + "/wgt0.sock").c_str(), &st), 0) << "Close removes its own file";
}

// Whoever can write to the socket directory can put a socket of their own in the device's
// place and collect the keys the control plane sends to it.
TEST_F(UapiListenerTest, RefusesADirectoryOthersCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"world-writable", 0777, 0, EPERM, "is writable by group or others (mode 0777)"},
      {"group-writable", 0775, 0, EPERM, "is writable by group or others (mode 0775)"},
      {"sticky but world-writable", 01777, 0, EPERM, "is writable by group or others"},
      {"owned by another user", 0755, 65534, EPERM, "is owned by uid 65534, not by root"},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, 0), 0);
    std::unique_ptr<UapiListener> l;
    Status st = UapiListener::Open("wgd0", dir, &l);
    EXPECT_EQ(st.code, c.code) << c.what;
    EXPECT_NE(st.message.find(dir + " " + c.message), std::string::npos) << st.message;
    EXPECT_FALSE(l) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir + "/wgd0.sock")) << c.what;
    std::filesystem::remove_all(dir);
  }
  // A file where the directory should be is refused as well.
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
  { std::ofstream(dir) << "x"; }
  std::unique_ptr<UapiListener> l;
  EXPECT_EQ(UapiListener::Open("wgd0", dir, &l).code, ENOTDIR);
}

TEST_F(UapiListenerTest, CreatesTheDirectoryWithItsOwnModeWhateverTheUmask) {
  for (mode_t mask : {0000, 0077}) {
    const mode_t saved = ::umask(mask);
    std::unique_ptr<UapiListener> l;
    Status st = UapiListener::Open("wgd1", dir, &l);
    ::umask(saved);
    ASSERT_TRUE(st.ok()) << st.message;
    struct stat d, s;
    ASSERT_EQ(::stat(dir.c_str(), &d), 0);
    EXPECT_EQ(d.st_mode & 07777, 0755u) << "umask " << mask;
    ASSERT_EQ(::stat((dir + "/wgd1.sock").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u) << "umask " << mask;
    l.reset();
    std::filesystem::remove_all(dir);
  }
}

TEST_F(UapiListenerTest, RefusesARunningDeviceAndReplacesAStaleFile) {
  std::unique_ptr<UapiListener> first, second;
  ASSERT_TRUE(UapiListener::Open("wgt1", dir, &first).ok());
  ASSERT_TRUE(first->Listen().ok());
  EXPECT_EQ(UapiListener::Open("wgt1", dir, &second).code, EADDRINUSE);
  first.reset();  // its file goes; leave a stale one behind instead
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, (dir + "/wgt1.sock").c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(stale);
  EXPECT_TRUE(UapiListener::Open("wgt1", dir, &second).ok());
}

TEST_F(UapiListenerTest, RefusesNamesThatLeaveTheDirectory) {
  std::unique_ptr<UapiListener> l;
  for (const char* name : {"", ".", "..", "../x", "a/b"})
    EXPECT_EQ(UapiListener::Open(name, dir, &l).code, EINVAL) << name;
}

TEST_F(UapiListenerTest, AcceptFailsOnceTheFileIsRemoved) {
  std::unique_ptr<UapiListener> l;
  ASSERT_TRUE(UapiListener::Open("wgt2", dir, &l).ok());
  ASSERT_TRUE(l->Listen().ok());
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::unlink((dir + "/wgt2.sock").c_str());
  });
  int fd = -1;
  Status st = l->Accept(&fd);
  remover.join();
  EXPECT_EQ(st.code, ENOENT) << st.message;
}

TEST_F(UapiListenerTest, AdoptRefusesWhatIsNotAStreamSocket) {
  std::unique_ptr<UapiListener> l;
  int dgram = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  EXPECT_FALSE(UapiListener::Adopt(dgram, &l).ok());
  ::close(dgram);
  EXPECT_FALSE(UapiListener::Adopt(9999, &l).ok());
}

// ---- connections ----

struct UapiServerTest : DeviceFixture {
  std::string dir = "/tmp/vt_uapisrv_" + std::to_string(::getpid());
  std::unique_ptr<UapiListener> listener;
  std::unique_ptr<UapiServer> server;
  UapiServerTest() {
    EXPECT_TRUE(UapiListener::Open("wgs0", dir, &listener).ok());
    EXPECT_TRUE(listener->Listen().ok());
    server = std::make_unique<UapiServer>(*listener, UapiHandler::For(*dev));
    server->Start(nullptr);
  }
  ~UapiServerTest() override {
    server.reset();
    listener.reset();
    std::filesystem::remove_all(dir);
  }
  // Sends request on fd and reads until the answer's closing "errno=...\n\n".
  static std::string Ask(int fd, const std::string& request) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[4096];
    while (got.find("errno=") == std::string::npos || got.size() < 2 ||
           got.compare(got.size() - 2, 2, "\n\n") != 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
    return got;
  }
};

TEST_F(UapiServerTest, ClientLeavingMidRequestChangesNothingAndOthersAreServed) {
  int quitter = Connect(listener->path());
  ASSERT_GE(quitter, 0);
  std::string partial = "set=1\npublic_key=" + HexKey() + "\nallowed_ip=10.0.0.0/8\n";
  ::send(quitter, partial.data(), partial.size(), MSG_NOSIGNAL);
  ::close(quitter);
  // A client that connects and leaves at once, as `wg` does to probe for the socket.
  ::close(Connect(listener->path()));

  int fd = Connect(listener->path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Ask(fd, "set=1\nfwmark=9\n\n"), "errno=0\n\n");
  std::string get = Ask(fd, "get=1\n\n");  // the same connection serves a second request
  EXPECT_NE(get.find("fwmark=9\n"), std::string::npos);
  EXPECT_EQ(get.find("public_key="), std::string::npos);
  ::close(fd);
}

TEST_F(UapiServerTest, CloseEndsIdleConnections) {
  int idle = Connect(listener->path());
  ASSERT_GE(idle, 0);
  EXPECT_EQ(Ask(idle, "get=1\n\n").substr(0, 12), "listen_port=");
  server->Close();  // must not wait for the idle client
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);
  ::close(idle);
}

}  // namespace
}  // namespace veltrane::wg

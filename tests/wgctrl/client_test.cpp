// The client against configuration sockets served by the test itself, in a private directory:
// what it sends, how it reads replies, and how it fails.
#include "wgctrl/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_device.h"
#include "wgctrl/uapi.h"
#include "wgctrl/uapi_fixtures.h"

namespace veltrane::wgctrl {
namespace {

using testing::FakeDevice;
using namespace std::chrono_literals;

// Exchanges requests with Unix sockets that the test itself serves. NAME.sock in a private
// directory stands for a device, and a FakeDevice on that path answers in a chosen mode while
// recording requests and connections. A test puts up its devices, opens a client on the directory,
// calls Device, Devices or ConfigureDevice, and compares results, error texts and records. The
// directory is made anew for each test and removed afterwards, so device names can repeat between
// tests.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; the path is copied
    // after that.
    char tmpl[] = "/tmp/wgctrl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Sock(const std::string& name) { return dir_ + "/" + name + ".sock"; }
  std::unique_ptr<Client> OpenClient(std::chrono::milliseconds timeout = 2000ms) {
    Client::Options opts;
    opts.socket_dir = dir_;
    opts.timeout = timeout;
    auto [c, err] = Client::Open(opts);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_FALSE(err) << err.text();
    // The move is needed: a structured binding is not moved implicitly on return, and a unique_ptr
    // cannot be copied.
    return std::move(c);
  }

  std::string dir_;
};

TEST_F(ClientTest, ConfigureSendsOneSetRequest) {
  FakeDevice dev(Sock("wgt0"), FakeDevice::Mode::kReply, "errno=0\n\n");
  auto client = OpenClient();
  // The fixture is parsed into a config and sent again, so equal bytes below show that writing a
  // request reverses parsing it.
  uapi::RequestResult parsed = uapi::ParseRequest(fixtures::kWgSetRequest);
  ASSERT_EQ(parsed.errnum, 0);
  Error err = client->ConfigureDevice("wgt0", parsed.request.config);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(dev.requests().size(), 1u);
  EXPECT_EQ(dev.requests()[0], fixtures::kWgSetRequest);
}

// Peers are configured one request at a time: the connection stays open between them, and a
// device that closed it (a restart, a device that serves one request per connection) costs a
// fresh connection, never a failed operation. A failed request leaves the connection unused.
TEST_F(ClientTest, KeepsTheConnectionBetweenCleanRequests) {
  struct Case {
    const char* name;
    FakeDevice::Mode mode;
    std::string reply;
    bool ok;
    int connections;
  };
  const Case cases[] = {
      {"a device that serves many requests", FakeDevice::Mode::kServeMany, "errno=0\n\n", true, 1},
      {"a device that closes after each reply", FakeDevice::Mode::kReply, "errno=0\n\n", true, 3},
      {"a device that refuses the requests", FakeDevice::Mode::kServeMany, "errno=-22\n\n", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Device and client last for one case, so the next case can use the same path and starts
    // without a kept connection.
    FakeDevice dev(Sock("keep"), c.mode, c.reply);
    auto client = OpenClient();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(!client->ConfigureDevice("keep", Config()), c.ok) << i;
    // Three calls leave three recorded requests in every mode, so reconnecting must not repeat a
    // request that was already answered.
    EXPECT_EQ(dev.requests().size(), 3u);
    EXPECT_EQ(dev.connections(), c.connections);
  }
  // The device restarts under the same name: the kept connection is dead, the next one works.
  auto client = OpenClient();
  auto dev = std::make_unique<FakeDevice>(Sock("keep"), FakeDevice::Mode::kServeMany, "errno=0\n\n");
  ASSERT_FALSE(client->ConfigureDevice("keep", Config()));
  // Destroyed before its successor is built; assigning directly would put up the new device while
  // the old one still holds the path.
  dev.reset();
  dev = std::make_unique<FakeDevice>(Sock("keep"), FakeDevice::Mode::kServeMany, "errno=0\n\n");
  EXPECT_FALSE(client->ConfigureDevice("keep", Config()));
  // Counted by the new device alone: the request arrived there once, over a fresh connection.
  EXPECT_EQ(dev->requests().size(), 1u);
}

TEST_F(ClientTest, ReadsADeviceAndListsDevicesByName) {
  // Put up in reverse order of name, so the order of the listing below cannot simply follow
  // creation.
  FakeDevice b(Sock("wgb"), FakeDevice::Mode::kReply, fixtures::kGoGetResponse);
  FakeDevice a(Sock("wga"), FakeDevice::Mode::kReply, "listen_port=1234\nerrno=0\n\n");
  std::ofstream(Sock("notasocket")) << "x";  // a plain file is not a device
  auto client = OpenClient();

  auto [dev, err] = client->Device("wgb");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(dev.name, "wgb");
  EXPECT_EQ(DeviceTypeText(dev.type), "userspace");
  EXPECT_EQ(dev.public_key->Base64(), "FJaqjirXaRmztFPGDERX0gPSiiChA0dWpQxOxueBVhk=");
  ASSERT_EQ(dev.peers.size(), 1u);
  EXPECT_EQ(b.requests().at(0), "get=1\n\n");

  auto [all, err2] = client->Devices();
  ASSERT_FALSE(err2) << err2.text();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "wga");
  EXPECT_EQ(all[0].listen_port, 1234);
  // The reply held no public key, so the field stays unset instead of becoming a key of zeros.
  EXPECT_FALSE(all[0].public_key);
  EXPECT_EQ(all[1], dev);
}

TEST_F(ClientTest, GoneDevicesAreErrorsByNameAndSkippedInLists) {
  // A socket file that nobody listens on any more, as a crashed device leaves it.
  {
    // Bound but not listening. Closing a Unix socket does not remove its file, so the path remains
    // and connecting to it is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = Sock("stale");
    // The address was zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  FakeDevice live(Sock("live"), FakeDevice::Mode::kReply, "errno=0\n\n");
  auto client = OpenClient();
  for (const char* name : {"stale", "absent"}) {
    auto [dev, err] = client->Device(name);
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.text().find("no device"), std::string::npos) << err.text();
    EXPECT_TRUE(client->ConfigureDevice(name, Config()));
  }
  // Asking for a dead device by name is an error, but the listing passes over it, since a device
  // may vanish between reading the directory and connecting.
  auto [all, err] = client->Devices();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "live");
}

TEST_F(ClientTest, DeviceErrorsBecomeErrors) {
  FakeDevice inval(Sock("inval"), FakeDevice::Mode::kReply, "errno=-22\n\n");
  FakeDevice early(Sock("early"), FakeDevice::Mode::kCloseEarly);
  // The reply reports errno=0, but the key is not hex, so the client must fail it in spite of the
  // good status.
  FakeDevice junk(Sock("junk"), FakeDevice::Mode::kReply, "private_key=nothex\nerrno=0\n\n");
  auto client = OpenClient();
  Error err = client->ConfigureDevice("inval", Config());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("errno=-22"), std::string::npos) << err.text();
  EXPECT_TRUE(client->Device("inval").second);

  for (const char* name : {"early", "junk"}) {
    auto [dev, derr] = client->Device(name);
    EXPECT_TRUE(derr) << name;
  }
  // One failing device fails the listing rather than hiding it.
  EXPECT_TRUE(client->Devices().second);
}

TEST_F(ClientTest, AHungDeviceCostsOneDeadline) {
  FakeDevice hung(Sock("hung"), FakeDevice::Mode::kHang);
  auto client = OpenClient(300ms);
  // The first round reads the device and the second configures it, so both paths are held to the
  // timeout.
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    Error err = i == 0 ? client->Device("hung").second : client->ConfigureDevice("hung", Config());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("deadline exceeded"), std::string::npos) << err.text();
    // The bound sits 10 ms under the 300 ms timeout to leave room for rounding.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(ClientTest, RefusesOversizedReplies) {
  FakeDevice flood(Sock("flood"), FakeDevice::Mode::kFlood);
  Client::Options opts;
  opts.socket_dir = dir_;
  // 65536 bytes. The text check below tells this limit apart from a timeout, which would also end
  // the call with an error.
  opts.max_reply_bytes = 1 << 16;
  auto [client, oerr] = Client::Open(opts);
  ASSERT_FALSE(oerr);
  auto [dev, err] = client->Device("flood");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("more than"), std::string::npos) << err.text();
}

TEST_F(ClientTest, RejectsNamesThatAreNotInterfaceNames) {
  auto client = OpenClient();
  // The name becomes part of a socket path, so "../etc/x" would lead out of the directory. The
  // last one has 16 characters, one more than Linux allows in an interface name.
  for (const char* name : {"", ".", "..", "../etc/x", "a/b", "a b", "sixteen-chars-xx"}) {
    auto [dev, err] = client->Device(name);
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.text().find("invalid device name"), std::string::npos) << err.text();
  }
}

TEST_F(ClientTest, RejectsConfigsTheProtocolCannotCarry) {
  FakeDevice dev(Sock("wgc"), FakeDevice::Mode::kReply, "errno=0\n\n");
  auto client = OpenClient();
  Config cfg;
  // The keepalive is a 16-bit number of seconds, at most 65535, and an IPv4 prefix length, tried
  // next, ends at 32.
  cfg.peers.emplace_back().persistent_keepalive = std::chrono::seconds(70000);
  EXPECT_TRUE(client->ConfigureDevice("wgc", cfg));
  Config cfg2;
  cfg2.peers.emplace_back().allowed_ips.push_back(IpPrefix{IpAddr::V4(10, 0, 0, 0), 33});
  EXPECT_TRUE(client->ConfigureDevice("wgc", cfg2));
  // Both configs must be refused before anything is sent, so the device sees no partial request.
  EXPECT_TRUE(dev.requests().empty());
}

TEST_F(ClientTest, ConcurrentCallersShareOneClient) {
  FakeDevice dev(Sock("shared"), FakeDevice::Mode::kReply, fixtures::kGoGetResponse);
  auto client = OpenClient();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads just count successes; the checks run on the main thread after the joins.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto [d, err] = client->Device("shared");
        if (!err && d.peers.size() == 1) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  // Four threads with ten calls each make 40. More requests would mean that a call was sent twice.
  EXPECT_EQ(dev.requests().size(), 40u);
}

TEST_F(ClientTest, ClosedClientAndMissingDirectory) {
  auto client = OpenClient();
  client->Close();
  // There is no device "x" either, so the word "closed" shows that the client's state is checked
  // before the name is looked up.
  EXPECT_NE(client->Device("x").second.text().find("closed"), std::string::npos);
  EXPECT_TRUE(client->Devices().second);

  Client::Options opts;
  // A missing directory counts as having no devices, so a client can be opened before the first
  // device creates it. A plain file in its place, tried below, fails in Open.
  opts.socket_dir = dir_ + "/not-yet";
  auto [c2, err] = Client::Open(opts);
  ASSERT_FALSE(err) << err.text();
  auto [all, lerr] = c2->Devices();
  EXPECT_FALSE(lerr);
  EXPECT_TRUE(all.empty());

  std::ofstream(dir_ + "/file") << "x";
  opts.socket_dir = dir_ + "/file";
  EXPECT_TRUE(Client::Open(opts).second);
}

}  // namespace
}  // namespace veltrane::wgctrl

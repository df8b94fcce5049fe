#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <filesystem>
#include <thread>

#include "core/control_socket_settings.h"
#include "core/paths.h"
#include "core/tunables.h"
#include "core/wg_keys.h"
#include "logging/logger.h"
#include "support/temp_dir.h"

namespace veltrane::core {
namespace {

using testing_support::TempDir;
using namespace std::chrono_literals;

// Resets the process-wide values this Part changes, and captures the log in a file.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config = Configuration{};
    ConfigChanged = false;
    logging::VeltraneLogLevel.store(logging::kInfo);
    SetMonitorInterval(kDefaultMonitorInterval);
    SetUdpPingSize(kDefaultUdpPingSize);
    log_path_ = dir_.file("test.log");
    logging::SetLogger(new logging::VeltraneLogger(std::fopen(log_path_.c_str(), "a")));
  }
  void TearDown() override {
    logging::SetLogger(nullptr);
    logging::VeltraneLogLevel.store(logging::kInfo);
  }
  std::string Log() { return TempDir::ReadFile(log_path_); }

  TempDir dir_;
  std::string log_path_;
};

constexpr const char* kKeyedConfig = R"({
  "Controller": {"ADDRESS": "ctl.example", "port": 443, "extra": [1, 2]},
  "client": {"name": "node1", "Role": "S", "stats_interval": -1, "enable": true, "unknown": {"x": 1}},
  "wireguard": {"private_key": "uAqVSNqXRhke2An5gyrAdFraGYC1czW+S7DnEi+8H30=", "fwmark": 51820},
  "webserver": {"enable": true, "port": 8080}
})";

TEST_F(ConfigTest, DecodesKeysInAnyCaseAndIgnoresUnknownOnes) {
  Configuration c;
  ASSERT_FALSE(DecodeConfiguration(kKeyedConfig, c));
  EXPECT_EQ(c.Controller.Address, "ctl.example");
  EXPECT_EQ(c.Controller.Port, 443);
  EXPECT_EQ(c.Client.Name, "node1");
  EXPECT_EQ(c.Client.Role, "S");
  EXPECT_EQ(c.Client.StatsInterval, -1);
  EXPECT_TRUE(c.Client.Enable);
  EXPECT_EQ(c.Wireguard.FWmark, 51820);
  EXPECT_EQ(c.Webserver.ControlGroup, "veltrane") << "a missing key keeps its default";
  EXPECT_FALSE(c.Client.AllowWideRoutes);
  EXPECT_EQ(c.Wireguard.PublicKey, "");
  EXPECT_TRUE(c.Webserver.Enable);
  EXPECT_EQ(c.Webserver.Port, 8080);
  EXPECT_EQ(c.Client.LogFile, "");
}

TEST_F(ConfigTest, WrongTypesAndBrokenJsonAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* json;
    const char* message;  // after "Error during Unmarshal(): "
  } cases[] = {
      {R"({"client":{"stats_interval":"50"}})", "json: cannot unmarshal string into field client.stats_interval of type int64"},
      {R"({"controller":{"port":443.5}})", "json: cannot unmarshal number 443.5 into field controller.port of type int64"},
      {R"({"webserver":{"enable":"true"}})", "json: cannot unmarshal string into field webserver.enable of type bool"},
      {R"({"client":{"name":7}})", "json: cannot unmarshal number 7 into field client.name of type string"},
      {R"({"wireguard":[]})", "json: cannot unmarshal array into field wireguard of type object"},
      {R"({"client":)", "json: "},
      {R"({"wireguard":{"mtu":1279}})", "wireguard.mtu 1279 is out of range \\(1280-9000\\)"},
      {R"({"wireguard":{"mtu":9001}})", "wireguard.mtu 9001 is out of range \\(1280-9000\\)"},
      {R"({"wireguard":{"mtu":-1420}})", "wireguard.mtu -1420 is out of range \\(1280-9000\\)"},
  };
  for (const auto& c : cases) {
    std::string file = dir_.write("bad.json", c.json);
    auto load = [&] {
      logging::SetLogger(new logging::VeltraneLogger(stderr));
      SetConfigFile(file);
      loadConfig();
    };
    // No "FATAL: " in front: the line is the message and the decoder's text.
    EXPECT_EXIT(load(), ::testing::ExitedWithCode(1),
                std::string("[0-9]{6} Error during Unmarshal\\(\\): ") + c.message)
        << c.json;
  }
}

TEST_F(ConfigTest, TunnelMtuIsTheConfiguredOneOr1420) {
  struct Case {
    const char* json;
    int mtu;
  } cases[] = {
      {R"({})", 1420},
      {R"({"wireguard":{"mtu":0}})", 1420},
      {R"({"wireguard":{"mtu":1280}})", 1280},
      {R"({"wireguard":{"MTU":9000}})", 9000},
  };
  for (const auto& c : cases) {
    Configuration cfg;
    ASSERT_FALSE(DecodeConfiguration(c.json, cfg)) << c.json;
    Config = cfg;
    EXPECT_EQ(TunnelMtu(), c.mtu) << c.json;
  }
}

// "health_interval" and "warning_delay": 0 (the defaults) or whole seconds up to a day; any
// other number is refused while the file is read (loadConfig's "Invalid configuration" line).
TEST_F(ConfigTest, HealthTimingsAreBoundedSeconds) {
  struct Case {
    const char* client;
    const char* fault;  // "" when accepted
    std::chrono::seconds interval;
    std::optional<std::chrono::seconds> delay;
  } cases[] = {
      {R"({})", "", 60s, std::nullopt},
      {R"({"health_interval":0,"warning_delay":0})", "", 60s, std::nullopt},
      {R"({"health_interval":1,"warning_delay":2})", "", 1s, 2s},
      {R"({"health_interval":86400,"warning_delay":86400})", "", 86400s, 86400s},
      {R"({"health_interval":-1})", "client.health_interval -1 is not a number of seconds from 0 to 86400", 60s, {}},
      {R"({"health_interval":86401})", "client.health_interval 86401 is not a number of seconds from 0 to 86400", 60s, {}},
      {R"({"warning_delay":-5})", "client.warning_delay -5 is not a number of seconds from 0 to 86400", 60s, {}},
      {R"({"warning_delay":9999999999})", "client.warning_delay 9999999999 is not a number of seconds from 0 to 86400",
       60s, {}},
  };
  for (const Case& c : cases) {
    Configuration cfg;
    ASSERT_FALSE(DecodeConfiguration(std::string(R"({"client":)") + c.client + "}", cfg)) << c.client;
    const Error e = ValidateConfiguration(cfg);
    EXPECT_EQ(e ? e.text() : std::string(), c.fault) << c.client;
    if (e) continue;
    EXPECT_EQ(HealthInterval(cfg.Client), c.interval) << c.client;
    EXPECT_EQ(WarningDelayOverride(cfg.Client), c.delay) << c.client;
  }
  Configuration wrongType;
  EXPECT_TRUE(DecodeConfiguration(R"({"client":{"warning_delay":"2"}})", wrongType));
}

TEST_F(ConfigTest, NeitherFileReadableIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto load = [&] {
    logging::SetLogger(new logging::VeltraneLogger(stderr));
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);  // no config.json here
    SetConfigFile(dir_.file("missing.json"));
    loadConfig();
  };
  EXPECT_EXIT(load(), ::testing::ExitedWithCode(1),
              // The child of a threadsafe death test makes its own temporary directory.
              "FATAL: Unable to read either /[^ ]+/missing.json or config.json: "
              "open config.json: No such file or directory");
}

// Runs `f` with the working directory set to `dir`.
template <class F>
void InDirectory(const std::string& dir, F f) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  f();
  std::filesystem::current_path(old);
}

TEST_F(ConfigTest, FallsBackToTheWorkingDirectoryAndSavesUnderTheGivenName) {
  dir_.write("config.json", R"({"client":{"name":"from-cwd"}})");
  std::string given = dir_.file("given.json");
  InDirectory(dir_.path(), [&] {
    SetConfigFile(given);
    loadConfig();
  });
  EXPECT_EQ(Config.Client.Name, "from-cwd");
  EXPECT_TRUE(ConfigChanged);
  ASSERT_FALSE(saveConfigFile());
  Configuration saved;
  ASSERT_FALSE(DecodeConfiguration(TempDir::ReadFile(given), saved));
  EXPECT_EQ(saved.Client.Name, "from-cwd");
  EXPECT_EQ(saved.Wireguard.PrivateKey, Config.Wireguard.PrivateKey);
  EXPECT_EQ(ConfigFileName(), given);
  EXPECT_NE(Log().find("INFO: loadConfig: " + given + "\n"), std::string::npos) << Log();
}

TEST_F(ConfigTest, SetConfigAppliesLevelProbeIntervalAndSize) {
  struct Case {
    std::string level;
    std::int64_t interval, size;
    int want_level;
    std::int64_t want_interval;
    int want_size;
  } cases[] = {
      {"debug", 7, 1, 5, 7, 1},        {"verbose", 0, 4096, 7, 20, 4096}, {"INFO", -5, 4097, 3, 20, 64},
      {"Debug", 1, 0, 3, 1, 64},       {"", 0, -1, 3, 20, 64},            {"fatal", 0, 0, 0, 20, 64},
      {"nonsense", 0, 100, 3, 20, 100},
  };
  for (const auto& c : cases) {
    logging::VeltraneLogLevel.store(logging::kInfo);
    SetMonitorInterval(kDefaultMonitorInterval);
    SetUdpPingSize(kDefaultUdpPingSize);
    Configuration cfg;
    cfg.Wireguard.PrivateKey = "set";  // no key generation here
    cfg.Client.LogLevel = c.level;
    cfg.Client.PingInterval = c.interval;
    cfg.Client.PingSize = c.size;
    SetConfig(cfg);
    EXPECT_EQ(logging::VeltraneLogLevel.load(), c.want_level) << c.level;
    EXPECT_EQ(MonitorInterval().count(), c.want_interval) << c.interval;
    EXPECT_EQ(UdpPingSize(), c.want_size) << c.size;
  }
}

TEST_F(ConfigTest, KeysAreGeneratedOnlyWhenThereIsNoPrivateKey) {
  Configuration with;
  with.Wireguard.PrivateKey = "uAqVSNqXRhke2An5gyrAdFraGYC1czW+S7DnEi+8H30=";
  configSetKeys(with);
  EXPECT_EQ(with.Wireguard.PublicKey, "");  // recomputed later by the WireGuard set-up, not here
  EXPECT_FALSE(ConfigChanged);

  Configuration without;
  configSetKeys(without);
  EXPECT_TRUE(ConfigChanged);
  WgKey priv, pub, derived;
  ASSERT_FALSE(KeyFromBase64(without.Wireguard.PrivateKey, priv));
  ASSERT_FALSE(KeyFromBase64(without.Wireguard.PublicKey, pub));
  ASSERT_FALSE(PublicKeyOf(priv, derived));
  EXPECT_EQ(pub, derived);
}

TEST_F(ConfigTest, LoggedConfigurationMasksSecretsAndSortsKeys) {
  logging::VeltraneLogLevel.store(logging::kDebug);
  Configuration cfg;
  cfg.Client.Password = "";  // masked even when empty
  cfg.Client.PrevPassword = "old-secret";
  cfg.Client.Name = "n";
  cfg.Wireguard.PrivateKey = "private-secret";
  cfg.Wireguard.PublicKey = "pub";
  cfg.Wireguard.FWmark = 0;  // masked even when 0
  SetConfig(cfg);
  std::string log = Log();
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  auto at = log.find("DEBUG: Config:{\"client\":{\"allow_wide_routes\":false,\"conn_name\":\"\",");
  ASSERT_NE(at, std::string::npos) << log;
  for (const char* part : {"\"password\":\"*****\"", "\"prev_password\":\"*****\"", "\"private_key\":\"*****\"",
                           "\"fwmark\":\"*****\"", "\"public_key\":\"pub\"", "},\"controller\":{\"address\":\"\","}) {
    EXPECT_NE(log.find(part, at), std::string::npos) << part;
  }
  EXPECT_EQ(log.find('\n', at), log.size() - 1) << "one line";
}

TEST_F(ConfigTest, SaveWritesIndentedMode0600AndReloadsTheSameValues) {
  std::string file = dir_.write("c.json", "{\"client\":{\"name\":\"n\",\"log_level\":\"debug\"}}");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  SetConfigFile(file);
  loadConfig();
  ASSERT_TRUE(ConfigChanged);
  ASSERT_FALSE(saveConfigFile());
  EXPECT_FALSE(ConfigChanged);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a wider mode of the old file must not survive";
  std::string text = TempDir::ReadFile(file);
  EXPECT_EQ(text.rfind("{\n    \"controller\": {\n        \"address\": \"\",\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n    \"webserver\": {\n        \"enable\": false,\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  Configuration back;
  ASSERT_FALSE(DecodeConfiguration(text, back));
  EXPECT_EQ(json::Encode(back), json::Encode(Config));
  // Nothing but the file itself and the test log are left in the directory.
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.path() != log_path_;
  EXPECT_EQ(entries, 1u);

  // Unchanged configuration: no write.
  dir_.write("c.json", "untouched");
  ASSERT_FALSE(saveConfigFile());
  EXPECT_EQ(TempDir::ReadFile(file), "untouched");
}

TEST_F(ConfigTest, FailedSaveIsReportedAndKeepsTheChangeMark) {
  Config.Client.Name = "n";
  ConfigChanged = true;
  SetConfigFile(dir_.file("no-such-dir/c.json"));
  EXPECT_TRUE(saveConfigFile());
  EXPECT_TRUE(ConfigChanged);
}

TEST_F(ConfigTest, SaveReplacesTheTargetOfASymlink) {
  std::string real = dir_.write("real.json", "{}");
  std::string link = dir_.file("link.json");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  Config.Client.Name = "via-link";
  ConfigChanged = true;
  SetConfigFile(link);
  ASSERT_FALSE(saveConfigFile());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(TempDir::ReadFile(real).find("via-link"), std::string::npos);
}

TEST_F(ConfigTest, ReadersNeverSeeAPartlyWrittenFile) {
  std::string file = dir_.file("c.json");
  SetConfigFile(file);
  Config.Client.Name = "short";
  ConfigChanged = true;
  ASSERT_FALSE(saveConfigFile());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      Configuration c;
      std::string text = TempDir::ReadFile(file);
      if (DecodeConfiguration(text, c) || (c.Client.Name != "short" && c.Client.Name.size() != 4000)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 60; ++i) {
    Config.Client.Name = i % 2 ? "short" : std::string(4000, 'x');
    ConfigChanged = true;
    ASSERT_FALSE(saveConfigFile());
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST(Paths, ResolvesRelativeNamesAgainstTheHomeDirectory) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"up.sh", "/etc/veltrane/up.sh"},
               {"scripts/up.sh", "/etc/veltrane/scripts/up.sh"},
               {"/opt/up.sh", "/opt/up.sh"},
               {"./up.sh", "./up.sh"},
               {"../up.sh", "../up.sh"},
               {".up.sh", "/etc/veltrane/.up.sh"}};
  for (const auto& c : cases) EXPECT_EQ(getPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace veltrane::core

namespace veltrane::core {
namespace {

// The control socket's keys: a file directly in /run/veltrane/ and a group of this host, or a
// refusal that names the key.
TEST(ControlSocketSettings, PathAndGroupAreCheckedWhenTheConfigurationIsRead) {
  const std::string shape = "\" must be named with letters, digits, \"-\", \"_\" and \".\" directly in /run/veltrane/";
  struct Case {
    std::string path, group;
    std::string error;  // "" accepted
  } cases[] = {
      {"", "", ""},
      {"/run/veltrane/control.sock", "", ""},
      {"/run/veltrane/gw-2_b.sock", "root", ""},
      {"/tmp/control.sock", "", "webserver.control_socket: control socket \"/tmp/control.sock\" is not a file in /run/veltrane/"},
      {"run/veltrane/x", "", "webserver.control_socket: control socket \"run/veltrane/x\" is not a file in /run/veltrane/"},
      {"/run/veltrane2/x", "", "webserver.control_socket: control socket \"/run/veltrane2/x\" is not a file in /run/veltrane/"},
      {"/run/veltrane/../x", "", "webserver.control_socket: control socket \"/run/veltrane/../x" + shape},
      {"/run/veltrane/a/b", "", "webserver.control_socket: control socket \"/run/veltrane/a/b" + shape},
      {"/run/veltrane/.hidden", "", "webserver.control_socket: control socket \"/run/veltrane/.hidden" + shape},
      {"/run/veltrane/a b", "", "webserver.control_socket: control socket \"/run/veltrane/a b" + shape},
      {"/run/veltrane/" + std::string(94, 'x'), "", "webserver.control_socket: control socket path is longer than 107 bytes"},
      {"", "no-such-group-vt", "webserver.control_socket_group \"no-such-group-vt\" is no group of this host"},
      {"", "a:b", "webserver.control_socket_group is not a group name (at most 32 printable characters, no blank, \":\" or \"/\")"},
      {"", std::string(33, 'g'), "webserver.control_socket_group is not a group name (at most 32 printable characters, no blank, \":\" or \"/\")"},
  };
  for (const Case& c : cases) {
    Configuration cfg;
    cfg.Webserver.ControlSocket = c.path;
    cfg.Webserver.ControlSocketGroup = c.group;
    Error e = ValidateConfiguration(cfg);
    EXPECT_EQ(e ? e.text() : "", c.error) << c.path << " / " << c.group;
  }
  EXPECT_EQ(ControlSocketPathOrDefault(""), "/run/veltrane/control.sock");
}

}  // namespace
}  // namespace veltrane::core

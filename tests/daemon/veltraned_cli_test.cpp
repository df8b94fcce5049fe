// Runs the built veltraned with temporary configuration and log files.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/wg_keys.h"
#include "version.h"

namespace veltrane::daemon {
namespace {

// A file that cannot be opened reads as an empty string. The tests count on this when they take
// the size of a log that may not exist yet.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a directory and a log file of its own and runs the daemon there to its end.
// /var/log/veltrane.log is the exception: the daemon writes there before it has read its
// configuration, so that log is shared by the tests.
class VeltranedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template must be a writable string, and it is
    // copied to dir_ once it holds the real name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-daemon-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/daemon.log";
    // Three letters and at most five digits keep the name within the 15 characters of a Linux
    // interface name.
    device_ = "vtt" + std::to_string(::getpid() % 100000);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Result {
    // Stays at -1 when the daemon did not exit by itself, for example when a signal ended it.
    int status = -1;
    std::string out, err;
  };
  // Runs veltraned with `args` in the test's directory.
  // `env` ("NAME=value ...") is added to the daemon's environment.
  Result Run(const std::string& args, const std::string& env = "") {
    // The cd makes relative names, and the fallback config.json, resolve in the test's directory.
    // args and env are left unquoted so that the shell splits them into words, which means a value
    // in them must not contain spaces.
    std::string cmd = "cd '" + dir_ + "' && env " + env + " '" VELTRANED_PATH "' " + args + " >'" + dir_ +
                      "/stdout' 2>'" + dir_ + "/stderr' </dev/null";
    // Waits until the daemon ends, so the configuration given must be one that makes it stop.
    int rc = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Read(dir_ + "/stdout");
    r.err = Read(dir_ + "/stderr");
    return r;
  }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, and the mode is then set with
    // chmod, which the umask does not reduce as it would at creation.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // A configuration that logs to the test's own file and names its own device. Its controller
  // is a loopback port where nothing listens: the refused connection stops the daemon.
  std::string Config(const std::string& extra_client = "", const std::string& wireguard = "") {
    // Both extras are pasted in behind an existing member, so they have to start with a comma, as
    // in ,"log_level":"debug". The text ends in two braces, of which the last closes the whole
    // object.
    return R"({"controller":)" + ClosedController() + R"(,"client":{"log_file":")" + log_ + "\"" + extra_client +
           R"(},"wireguard":{"device":")" + device_ + "\"" + wireguard + "}}";
  }
  // Binding with port 0 lets the kernel pick a free port, and getsockname tells which. The socket
  // never listens and is closed again, so a connection to that port is refused at once instead of
  // timing out.
  static std::string ClosedController() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return R"({"address":"127.0.0.1","port":)" + std::to_string(ntohs(a.sin_port)) + "}";
  }

  std::string dir_, log_, device_;
};

// The line ends in its own newline. On standard output an empty line follows, which is why the
// version test adds another "\n".
const std::string kVersionLine = std::string("Veltrane v") + VELTRANE_VERSION + " WG v2.3.1 for linux-amd64\n";

TEST_F(VeltranedTest, VersionPrintsTheLineAndAnEmptyLineWithoutReadingTheConfiguration) {
  Write("config.json", "not json at all");  // reading it would be fatal
  for (const char* flag : {"--version", "-v"}) {
    // The configuration is named after the flag, so the run would fail on the broken file if the
    // daemon went on to read it.
    Result r = Run(std::string(flag) + " -c config.json");
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, kVersionLine + "\n") << flag;
    EXPECT_EQ(r.err.find("loadConfig"), std::string::npos);
  }
}

TEST_F(VeltranedTest, StartsWithTheGivenFileGeneratesAndSavesKeys) {
  // Starts with mode 0644, so that the 0600 found below must have been set by the daemon when it
  // saved the private key.
  std::string cfg = Write("node.json", Config(), 0644);
  Result r = Run("-c node.json -v");  // "-v" after a file name is not looked at
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Veltrane v"), std::string::npos) << "no version on standard output";
  // The plain logger on standard error: the logger announcements, the version, the device.
  EXPECT_NE(r.err.find("Log: level=3 file=/var/log/veltrane.log opt=0\n"), std::string::npos) << r.err;
  // The second announcement: the default log is opened first and the configured file takes over
  // once the configuration has been read.
  EXPECT_NE(r.err.find("Log: level=3 file=" + log_ + " opt=0\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" " + kVersionLine), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" Tun Device " + device_ + "\n"), std::string::npos) << r.err;

  std::string log = Read(log_);
  for (const char* line : {"INFO: VeltraneInit: done\n", "INFO: VeltraneMain(), waiting for veltrane iface ...\n",
                           "INFO: Veltrane Initialize: TunnelCapacity ", "INFO: Calling WgInitialize in VeltraneMain()\n",
                           "INFO: Veltrane: Shutdown\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing in\n" << log;
  }

  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string saved = Read(cfg);
  // Cuts a key out of the saved text. The pattern is the key's name plus five characters, one
  // quote before it and quote, colon, space and quote after it, so for private_key the value
  // starts 16 characters on. 44 is the length of a 32-byte key in base64. An absent key gives an
  // empty string.
  auto value_of = [&](const std::string& key) {
    auto at = saved.find("\"" + key + "\": \"");
    return at == std::string::npos ? std::string() : saved.substr(at + key.size() + 5, 44);
  };
  std::string priv = value_of("private_key"), pub = value_of("public_key");
  core::WgKey k;
  // The function returns an error, so false means that the key was read.
  ASSERT_FALSE(core::KeyFromBase64(priv, k)) << saved;
  // The wg tool works out the public key independently of the daemon's own code, so the two saved
  // keys are shown to belong together. It must be installed on the host.
  FILE* p = ::popen(("echo '" + priv + "' | wg pubkey").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  // fgets keeps the newline that wg prints.
  EXPECT_EQ(std::string(buf), pub + "\n");
  EXPECT_NE(saved.find("\n        \"ping_size\": 0,\n"), std::string::npos) << "every key is written";
  EXPECT_NE(saved.find("\n        \"allow_wide_routes\": false,\n"), std::string::npos) << saved;
  // No comma follows, so this pins warning_delay as the last key of its section. A key added after
  // it needs a change here, and the same holds for control_socket_group below.
  EXPECT_NE(saved.find("\n        \"warning_delay\": 0\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\n        \"control_group\": \"veltrane\",\n"), std::string::npos) << "the default is written";
  EXPECT_NE(saved.find("\n        \"control_socket_group\": \"\"\n"), std::string::npos) << saved;
}

// Reading and saving part ways here: the settings come from config.json, while the file with the
// new keys gets the name from the command line.
TEST_F(VeltranedTest, MissingFileFallsBackToTheWorkingDirectoryAndSavesUnderTheGivenName) {
  Write("config.json", Config(R"(,"log_level":"debug")"));
  Result r = Run("--config given.json");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string saved = Read(dir_ + "/given.json");
  EXPECT_NE(saved.find("\"private_key\": \""), std::string::npos) << saved;
  EXPECT_EQ(Read(dir_ + "/config.json").find("private_key"), std::string::npos) << "the fallback stays as it was";
  // "debug" shows up as level=5, where the other tests see the default 3. This proves that the
  // fallback's contents were used.
  EXPECT_NE(r.err.find("Log: level=5 file=" + log_), std::string::npos) << "configured level applied";
}

TEST_F(VeltranedTest, FileWithAKeyIsNotRewritten) {
  // Config() writes compact JSON, while the daemon saves it indented, so even a rewrite with the
  // same values would show up in the comparison below.
  std::string text = Config("", R"(,"private_key":"uAqVSNqXRhke2An5gyrAdFraGYC1czW+S7DnEi+8H30=")");
  std::string cfg = Write("node.json", text, 0644);
  Result r = Run("-c node.json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(cfg), text);
}

TEST_F(VeltranedTest, LogFileDashMeansStandardOutput) {
  // Written out by hand because Config() sets log_file to the test's own file.
  Write("node.json", R"({"controller":)" + ClosedController() + R"(,"client":{"log_file":"-"},"wireguard":{"device":")" +
                         device_ + "\"}}");
  Result r = Run("-c node.json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" INFO: VeltraneInit: done\n"), std::string::npos) << r.out;
  // The dash turns into an empty file name with opt=1, where a log file gives its path with opt=0.
  EXPECT_NE(r.err.find("Log: level=3 file= opt=1\n"), std::string::npos) << r.err;
}

// A controller that refuses the connection stops the daemon: the start-up script has run
// before the first attempt, and the shutdown script runs on the way out.
TEST_F(VeltranedTest, RefusedControllerRunsStartupThenShutdownScriptAndExits) {
  std::string ops = dir_ + "/ops";
  // $0 is the path the script was started by, so the ops file tells which of the two scripts ran
  // as well as for which operation.
  std::string script = Write("op.sh", "#!/bin/bash\necho \"$0 $VT_OP\" >> '" + ops + "'\n", 0755);
  std::string down = Write("down.sh", "#!/bin/bash\necho \"$0 $VT_OP\" >> '" + ops + "'\n", 0755);
  Write("node.json", Config(R"(,"up_script":")" + script + R"(","down_script":")" + down + "\""));
  Result r = Run("-c node.json");
  EXPECT_EQ(r.status, 0) << r.err;
  // Both scripts append to one file, so comparing its whole text checks the order and that neither
  // script ran twice.
  EXPECT_EQ(Read(ops), script + " START\n" + down + " SHUTDOWN\n");
}

// A grace holds on only for a node with peers: with none (and no saved state) a refused
// controller still stops the daemon the way it always did.
TEST_F(VeltranedTest, AnOutageGraceWithoutPeersStillStopsAtTheRefusal) {
  std::string ops = dir_ + "/ops";
  std::string script = Write("op.sh", "#!/bin/bash\necho \"$VT_OP\" >> '" + ops + "'\n", 0755);
  Write("node.json", Config(R"(,"controller_outage_grace":300,"up_script":")" + script + R"(","down_script":")" +
                            script + "\""));
  // The state directory does not exist beforehand, so the check at the end can tell whether the
  // daemon created it.
  Result r = Run("-c node.json", "STATE_DIRECTORY=" + dir_ + "/state");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(ops), "START\nSHUTDOWN\n");
  const std::string log = Read(log_);
  EXPECT_NE(log.find("INFO: No saved node state in " + dir_ + "/state/node-state-" + device_ + ".json"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Controller unreachable since"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/state")) << "nothing to save without a login";
}

TEST_F(VeltranedTest, AnOutageGraceOutsideZeroToAWeekIsRefused) {
  struct Case {
    const char* value;
    const char* line;
  };
  // -1 and 604801 lie one step outside the range, a week being 7 * 86400 = 604800 seconds. The
  // string and the fraction fail earlier, when the JSON is decoded to an integer, and so give
  // another message.
  for (const Case& c :
       {Case{"-1", "FATAL: Invalid configuration grace.json: client.controller_outage_grace -1 is not a number of "
                   "seconds from 0 to 604800\n"},
        Case{"604801", "FATAL: Invalid configuration grace.json: client.controller_outage_grace 604801 is not a "
                       "number of seconds from 0 to 604800\n"},
        Case{"\"300\"", "Error during Unmarshal(): json: cannot unmarshal string into field "
                        "client.controller_outage_grace of type int64\n"},
        Case{"1.5", "into field client.controller_outage_grace of type int64\n"}}) {
    // The value goes in as raw JSON, so its own quotes decide whether it is a string or a number.
    Write("grace.json", Config(std::string(R"(,"controller_outage_grace":)") + c.value));
    // The default log is shared and keeps the lines of earlier runs. Its length before the run
    // lets the check look at the new lines alone.
    const auto before = Read("/var/log/veltrane.log").size();
    Result r = Run("-c grace.json");
    EXPECT_EQ(r.status, 1) << c.value;
    // Refused while the configuration is read, before its own log file is opened.
    const std::string log = Read("/var/log/veltrane.log").substr(before);
    EXPECT_NE(log.find(c.line), std::string::npos) << c.value << log;
    EXPECT_FALSE(std::filesystem::exists(log_)) << "stopped before the daemon's log was opened";
  }
}

// A control socket the daemon may not trust, or a group that does not exist: refused at start.
TEST_F(VeltranedTest, AControlSocketOutsideRunVeltraneOrAMissingGroupIsRefused) {
  struct Case {
    const char* webserver;
    const char* line;
  };
  for (const Case& c :
       {Case{R"("control_socket":"/tmp/control.sock")",
             "FATAL: Invalid configuration socket.json: webserver.control_socket: control socket "
             "\"/tmp/control.sock\" is not a file in /run/veltrane/\n"},
        Case{R"("control_socket_group":"vt-no-such-group")",
             "FATAL: Invalid configuration socket.json: webserver.control_socket_group \"vt-no-such-group\" is no "
             "group of this host\n"}}) {
    // The new member goes in just before the last character, the brace that closes the whole
    // object, because Config() has no parameter for this section.
    std::string text = Config();
    text.insert(text.size() - 1, std::string(R"(,"webserver":{)") + c.webserver + "}");
    Write("socket.json", text);
    const auto before = Read("/var/log/veltrane.log").size();
    Result r = Run("-c socket.json");
    EXPECT_EQ(r.status, 1) << c.webserver;
    const std::string log = Read("/var/log/veltrane.log").substr(before);
    EXPECT_NE(log.find(c.line), std::string::npos) << c.webserver << log;
  }
}

// Health timings beyond a day: refused at start.
TEST_F(VeltranedTest, HealthTimingsOutsideZeroToADayAreRefused) {
  // 86401 is one second more than a day of 24 * 3600 = 86400 seconds.
  for (const char* key : {"health_interval", "warning_delay"}) {
    Write("timing.json", Config(std::string(",\"") + key + "\":86401"));
    const auto before = Read("/var/log/veltrane.log").size();
    Result r = Run("-c timing.json");
    EXPECT_EQ(r.status, 1) << key;
    const std::string log = Read("/var/log/veltrane.log").substr(before);
    EXPECT_NE(log.find(std::string("FATAL: Invalid configuration timing.json: client.") + key +
                       " 86401 is not a number of seconds from 0 to 86400\n"),
              std::string::npos)
        << key << log;
  }
}

TEST_F(VeltranedTest, UnreadableOrUndecodableConfigurationExitsWithStatusOne) {
  std::string missing = dir_ + "/missing.json";
  Result r = Run("-c " + missing);  // no config.json in the working directory either
  EXPECT_EQ(r.status, 1);
  Write("bad.json", R"({"client":{"ping_size":"64"}})");
  EXPECT_EQ(Run("-c bad.json").status, 1);
  // Both fatal lines go to the default log, the only one open before the configuration is read.
  std::string log = Read("/var/log/veltrane.log");
  // The reason the system gives is left out of the comparison. The missing path lies in a
  // directory made for this test, so an earlier run cannot have left this line in the shared log.
  EXPECT_NE(log.find("FATAL: Unable to read either " + missing + " or config.json: open config.json: "),
            std::string::npos);
  EXPECT_NE(log.find(" Error during Unmarshal(): json: cannot unmarshal string into field client.ping_size of type int64\n"),
            std::string::npos);
}

TEST_F(VeltranedTest, DefaultFileIsUsedWithoutAFileNameOrWithAnUnknownArgument) {
  // A configuration installed on the host could be used in place of the test's own, so the test
  // does not run there.
  if (std::filesystem::exists("/etc/veltrane/config.json")) GTEST_SKIP() << "host has a real configuration";
  // With a key present the file is not rewritten, so both runs below start from the same contents.
  Write("config.json", Config("", R"(,"private_key":"uAqVSNqXRhke2An5gyrAdFraGYC1czW+S7DnEi+8H30=")"));
  // "-c" lacks its file name in the first run. In the second the unknown argument comes first, and
  // the "-c other.json" after it must have no effect, so no other.json may appear.
  for (const char* args : {"-c", "--bogus -c other.json"}) {
    // Without this the second run would pass on the line that the first one left in the log.
    std::filesystem::remove(log_);
    Result r = Run(args);
    EXPECT_EQ(r.status, 0) << args << r.err;
    EXPECT_NE(Read(log_).find("INFO: VeltraneInit: done"), std::string::npos) << args;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/other.json"));
  }
}

}  // namespace
}  // namespace veltrane::daemon

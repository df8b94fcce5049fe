/*
 * Builds a private LDAP server in a temporary directory: the constructor writes certificates,
 * configuration and LDIF text, loads the databases with slapadd while no server runs, then forks
 * slapd and polls its port until a connect succeeds. The directory and the process id are what
 * stop() has to release, for the destructor and for late failures of the constructor. A second
 * helper accepts TCP connections on its own thread and reports progress through an atomic counter.
 */
#include "test_directory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "devcontroller/test_pki.h"

namespace veltrane::testing {

namespace {

using namespace std::chrono_literals;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// With port 0 the kernel picks a free port, which boundPort reads back. The caller owns the
// returned descriptor.
int loopbackSocket(std::uint16_t port = 0, const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a loopback socket");
  }
  return fd;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The empty line at the end closes the LDIF record, so results can be concatenated. uid doubles as
// cn and sn, which inetOrgPerson requires.
std::string person(const std::string& dn, const std::string& uid, const std::string& stamp) {
  return "dn: " + dn + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
         "\nuserPassword: " + uid + "-pw\nmodifyTimestamp: " + stamp + "\n\n";
}

std::string base(const std::string& suffix, const std::string& dc) {
  return "dn: " + suffix + "\nobjectClass: dcObject\nobjectClass: organization\no: " + dc + "\ndc: " + dc +
         "\n\ndn: cn=reader," + suffix +
         "\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: reader\n"
         "userPassword: reader-pw\n\n";
}

// A search for uid=twin from the suffix matches two entries, one in each unit. The name we(i)rd*
// holds characters that are special in LDAP filters and has to be escaped there.
std::string mainLdif() {
  const std::string s = "dc=example,dc=test";
  std::string l = base(s, "example");
  l += "dn: ou=people," + s + "\nobjectClass: organizationalUnit\nou: people\n\n";
  l += "dn: ou=staff," + s + "\nobjectClass: organizationalUnit\nou: staff\n\n";
  l += person("uid=alice,ou=people," + s, "alice", "20240110000000Z");
  l += person("uid=bob,ou=people," + s, "bob", "20240210000000Z");
  l += person("uid=we(i)rd*,ou=people," + s, "we(i)rd*", "20240220000000Z");
  l += person("uid=twin,ou=people," + s, "twin", "20240115000000Z");
  l += person("uid=twin,ou=staff," + s, "twin", "20240116000000Z");
  return l;
}

// The day in the stamp has one digit: i = 3 gives u3 and 20240303000000Z, which works up to i = 9.
std::string fiveUsers(const std::string& suffix, const std::string& dc) {
  std::string l = base(suffix, dc);
  for (int i = 1; i <= 5; ++i) {
    const std::string uid = "u" + std::to_string(i);
    l += person("uid=" + uid + "," + suffix, uid, "2024030" + std::to_string(i) + "000000Z");
  }
  return l;
}

// slapd applies directives to the database declared last, so extra must come after the database
// line to affect this one.
std::string database(const std::string& dir, const std::string& name, const std::string& suffix,
                     const std::string& extra) {
  return "database mdb\nmaxsize 10485760\nsuffix \"" + suffix + "\"\ndirectory " + dir + "/" + name + "\n" + extra +
         "\n";
}

}  // namespace

TestDirectory::TestDirectory() {
  char tmpl[] = "/tmp/vt-broker-slapd-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const auto pki = devcontroller::TestPki::Make({"localhost"}, {"127.0.0.1"});
  caFile_ = dir_ + "/ca.pem";
  writeFile(caFile_, pki.caCertPem);
  writeFile(dir_ + "/server.pem", pki.serverCertPem);
  writeFile(dir_ + "/server.key", pki.serverKeyPem);

  std::string conf =
      "include /etc/ldap/schema/core.schema\n"
      "include /etc/ldap/schema/cosine.schema\n"
      "include /etc/ldap/schema/inetorgperson.schema\n"
      "modulepath /usr/lib/ldap\n"
      "moduleload back_mdb\n"
      "pidfile " + dir_ + "/slapd.pid\n"
      "argsfile " + dir_ + "/slapd.args\n"
      "TLSCACertificateFile " + dir_ + "/ca.pem\n"
      "TLSCertificateFile " + dir_ + "/server.pem\n"
      "TLSCertificateKeyFile " + dir_ + "/server.key\n";
  conf += database(dir_, "main", "dc=example,dc=test", "security tls=1");
  conf += database(dir_, "small", "dc=small,dc=test", "limits users size.soft=2 size.hard=2 size.prtotal=unlimited");
  conf += database(dir_, "nopage", "dc=nopage,dc=test", "limits users size.soft=2 size.hard=2 size.prtotal=disabled");
  writeFile(dir_ + "/slapd.conf", conf);

  const std::pair<const char*, std::string> dbs[] = {{"main", mainLdif()},
                                                     {"small", fiveUsers("dc=small,dc=test", "small")},
                                                     {"nopage", fiveUsers("dc=nopage,dc=test", "nopage")}};
  for (const auto& db : dbs) std::filesystem::create_directory(dir_ + "/" + db.first);
  for (const auto& [name, ldif] : dbs) {
    writeFile(dir_ + "/" + name + ".ldif", ldif);
    // -b selects the database by suffix, so this must equal the one in slapd.conf: main becomes
    // dc=example,dc=test, small becomes dc=small,dc=test.
    const std::string suffix = std::string("dc=") + (std::string(name) == "main" ? "example" : name) + ",dc=test";
    const std::string cmd = "slapadd -q -f " + dir_ + "/slapd.conf -b " + suffix + " -l " + dir_ + "/" + name +
                            ".ldif >>" + dir_ + "/slapadd.log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      // The destructor does not run when a constructor throws, so the clean-up is called by hand.
      stop();
      throw std::runtime_error("slapadd failed, see " + dir_ + "/slapadd.log");
    }
  }
  // unusedPort() releases its port before slapd binds it, so another process can take it in
  // between; a new attempt draws a new port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start()) return;
  }
  stop();
  throw std::runtime_error("slapd did not start, see " + dir_ + "/slapd.log");
}

TestDirectory::~TestDirectory() { stop(); }

bool TestDirectory::start() {
  port_ = unusedPort();
  const std::string urls =
      "ldap://127.0.0.1:" + std::to_string(port_) + "/ ldap://127.0.0.2:" + std::to_string(port_) + "/";
  const std::string conf = dir_ + "/slapd.conf";
  const std::string log = dir_ + "/slapd.log";
  pid_ = fork();
  if (pid_ == 0) {
    // Set in the child because fork clears it; an ordinary exec keeps it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    FILE* out = std::freopen(log.c_str(), "a", stderr);
    (void)out;
    // A debug level, even 0, keeps slapd in the foreground, so pid_ remains the server's own
    // process to signal and wait for.
    execl("/usr/sbin/slapd", "slapd", "-d", "0", "-f", conf.c_str(), "-h", urls.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers inherited from the test process.
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (accepts(port_)) return true;
    int status = 0;
    // The child has ended and is reaped here; resetting pid_ keeps stop() from signalling a number
    // the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void TestDirectory::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    // With WNOHANG, 0 means still running. After five seconds SIGKILL follows, and the blocking
    // waitpid reaps the child so no zombie remains.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }
  // Any value of VT_KEEP_SLAPD_DIR, even an empty one, keeps the directory and with it the logs
  // that the constructor's exceptions name.
  if (!dir_.empty() && !std::getenv("VT_KEEP_SLAPD_DIR")) std::filesystem::remove_all(dir_);
}

SilentListener::SilentListener() {
  fd_ = loopbackSocket();
  ::listen(fd_, 64);
  port_ = boundPort(fd_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long a raised stop_ goes unnoticed while nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The descriptor stays open because closing it would show the peer an end of stream instead
      // of silence.
      held_.push_back(c);
      ++accepted_;
    }
    for (int c : held_) ::close(c);
  });
}

SilentListener::~SilentListener() {
  // Join comes before close, since the thread polls fd_ until it sees stop_.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

bool SilentListener::waitForConnections(int n, int seconds) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The count is tested before the deadline, so 0 seconds still succeeds when n connections are
  // already in.
  while (accepted_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Closing the socket frees the port, and nothing reserves it afterwards, so it is unused only as
// of the call.
std::uint16_t unusedPort() {
  int fd = loopbackSocket();
  const std::uint16_t p = boundPort(fd);
  ::close(fd);
  return p;
}

}  // namespace veltrane::testing

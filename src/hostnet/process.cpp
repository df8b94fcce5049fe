#include "hostnet/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <utility>

extern char** environ;

namespace veltrane::hostnet {

namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

std::optional<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A NULL-terminated array of C strings that points into texts.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  Error err;
};

// Starts cmd with the given standard input and output (-1: /dev/null); standard error goes
// to /dev/null. Signal dispositions and the blocked mask are reset, so that a daemon that
// blocks or ignores signals does not pass that on.
Spawned Spawn(const Command& cmd, int in_fd, int out_fd, const std::vector<std::string>& env) {
  if (HasNul(cmd.program)) return {-1, MakeError("exec %q: invalid argument", cmd.program)};
  for (const std::string& a : cmd.args) {
    if (HasNul(a)) return {-1, MakeError("exec %s: argument contains a NUL byte", cmd.program)};
  }
  for (const std::string& e : env) {
    if (HasNul(e)) return {-1, MakeError("exec %s: environment contains a NUL byte", cmd.program)};
  }
  const std::string path = LookPath(cmd.program);
  if (path.empty()) {
    return {-1, MakeError("exec %s: executable file not found in PATH", cmd.program)};
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(cmd.args.size() + 1);
  argv_texts.push_back(cmd.program);
  argv_texts.insert(argv_texts.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv = CStrings(argv_texts);
  std::vector<char*> envp = CStrings(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child gets standard input, output and error only: a descriptor of the daemon that is
  // not close-on-exec (a socket opened by a library) would otherwise outlive the daemon in a
  // script's background process, holding the API port or the controller connection.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, MakeError("exec %s: %s", path, std::strerror(rc))};
  return {pid, Error()};
}

Error StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return MakeError("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return MakeError("signal: %s", strsignal(WTERMSIG(status)));
  return MakeError("wait status %d", status);
}

// The child's result; `reaped` is its wait status when it was already reaped.
Error Wait(pid_t pid, std::optional<int> reaped = std::nullopt) {
  if (reaped) return StatusError(*reaped);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return MakeError("wait: %s", std::strerror(errno));
  }
  return StatusError(status);
}

// Output beyond this is read and dropped: a script cannot make the daemon hold any amount.
constexpr std::size_t kOutputLimit = 1 << 20;

void Append(std::string& out, const char* data, std::size_t n) {
  if (out.size() < kOutputLimit) out.append(data, std::min(n, kOutputLimit - out.size()));
}

// Reads fd until its end, or until `child` has ended and what it wrote has been read: a
// background process that a script leaves behind holds the pipe's write end, and the daemon
// must not wait for it. `reaped` gets the child's wait status when it was reaped here.
std::string ReadUntilEnd(int fd, pid_t child, std::optional<int>& reaped) {
  std::string out;
  char buf[4096];
  int drains = 0;  // reads after the child ended; a writer left behind could go on for ever
  for (;;) {
    if (!reaped) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) reaped = status;
    }
    if (reaped && ++drains > 256) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, reaped ? 0 : 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (reaped) break;  // the child is gone and nothing more waits in the pipe
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      Append(out, buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string Command::text() const {
  const std::string path = LookPath(program);
  std::string out = path.empty() ? program : path;
  for (const std::string& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

std::string LookPath(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir.assign(1, '.');
    std::string candidate = std::move(dir);
    candidate += '/';
    candidate += program;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

RunResult RunCommand(const Command& cmd, const std::vector<std::string>* env) {
  const std::vector<std::string> own = env ? std::vector<std::string>() : CurrentEnvironment();
  auto out = MakePipe();
  if (!out) return {{}, MakeError("pipe: %s", std::strerror(errno))};
  const Spawned child = Spawn(cmd, -1, out->write.get(), env ? *env : own);
  out->write.reset();  // the child holds the only write end now
  if (child.err) return {{}, child.err};
  RunResult r;
  std::optional<int> reaped;
  r.output = ReadUntilEnd(out->read.get(), child.pid, reaped);
  r.err = Wait(child.pid, reaped);
  return r;
}

RunResult RunPipeline(const Command& first, const Command& second) {
  const std::vector<std::string> env = CurrentEnvironment();
  auto link = MakePipe();
  auto out = MakePipe();
  if (!link || !out) return {{}, MakeError("pipe: %s", std::strerror(errno))};

  const Spawned producer = Spawn(first, -1, link->write.get(), env);
  link->write.reset();
  const Spawned consumer = Spawn(second, link->read.get(), out->write.get(), env);
  // Only the children keep pipe ends now: the producer sees a closed pipe when the consumer
  // is gone, and the consumer sees the end of its input when the producer is.
  link->read.reset();
  out->write.reset();

  RunResult r;
  if (consumer.err) {
    r.err = consumer.err;
  } else {
    std::optional<int> reaped;
    r.output = ReadUntilEnd(out->read.get(), consumer.pid, reaped);
    r.err = Wait(consumer.pid, reaped);
  }
  if (!producer.err) Wait(producer.pid);  // its status is not part of the result
  return r;
}

}  // namespace veltrane::hostnet

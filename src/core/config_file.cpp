// Finding, reading and saving the configuration file.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "logging/logger.h"

namespace veltrane::core {

std::atomic<bool> ConfigChanged{false};

namespace {

std::mutex g_file_mu;     // guards g_config_file
std::string g_config_file;

Error SysError(std::string_view op, const std::string& name, int err) {
  return MakeError("%s %s: %s", op, name, std::strerror(err));
}

Error ReadWholeFile(const std::string& name, std::string& out) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", name, errno);
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return SysError("read", name, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", name, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// A private temporary file next to the target, flushed to disk, renamed over the target, then
// the directory flushed.
Error ReplaceFileAtomically(std::string target, std::string_view data, mode_t mode) {
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved)) target = resolved;  // a symlink keeps pointing here
  std::string dir = ".";
  if (auto slash = target.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : target.substr(0, slash);

  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return SysError("create temporary file for", target, errno);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (Error e = WriteAll(fd, data, tmp)) return fail(e);
  if (::fsync(fd) != 0) return fail(SysError("sync", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", tmp, err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the rename itself is durable once the directory is
    ::close(dfd);
  }
  return {};
}

std::string ConfigFileName() {
  std::lock_guard lk(g_file_mu);
  return g_config_file;
}

void SetConfigFile(std::string_view name) {
  {
    std::lock_guard lk(g_file_mu);
    g_config_file = std::string(name);
  }
  logging::Infof("Using Config %s\n", name);
}

void loadConfig() {
  std::string file;
  {
    std::lock_guard lk(g_file_mu);
    if (g_config_file.empty()) g_config_file = std::string(homeDir) + "/config.json";
    file = g_config_file;
  }
  logging::Infof("loadConfig: %s\n", file);

  std::string text;
  if (Error e = ReadWholeFile(file, text)) {
    if (Error alt = ReadWholeFile(std::string(AltConfigFile), text)) {
      logging::Fatalf("Unable to read either %s or %s: %v\n", file, AltConfigFile, alt);
    }
  }
  Configuration cfg;
  if (Error e = DecodeConfiguration(text, cfg)) {
    logging::Fatal("Error during Unmarshal(): ", e);
  }
  if (Error e = ValidateConfiguration(cfg)) logging::Fatalf("Invalid configuration %s: %v\n", file, e);
  SetConfig(std::move(cfg));
}

Error saveConfigFile() {
  if (!ConfigChanged.load()) return {};
  std::string text = json::EncodeIndented(Config);
  if (Error e = ReplaceFileAtomically(ConfigFileName(), text, 0600)) return e;
  ConfigChanged.store(false);
  return {};
}

}  // namespace veltrane::core

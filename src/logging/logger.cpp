#include "logging/logger.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/write_errors.h"

namespace veltrane::logging {

std::atomic<int> VeltraneLogLevel{kInfo};

namespace {

std::atomic<VeltraneLogger*> g_current{nullptr};
std::atomic<bool> g_notify_enabled{false};

// "2006/01/02 15:04:05" and, with micros, ".000000" behind it.
std::string Header(bool micros) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  if (micros) {
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(tv.tv_usec));
  }
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::mutex g_plain_mu;  // serialises lines of the plain logger on standard error

// Every logger ever made stays alive until the process ends (a task may still hold one), and
// stays reachable from here.
std::mutex g_all_mu;  // guards AllLoggers()
std::vector<VeltraneLogger*>& AllLoggers() {
  static auto* all = new std::vector<VeltraneLogger*>();
  return *all;
}
VeltraneLogger* Keep(VeltraneLogger* l) {
  if (!l) return l;
  std::lock_guard lk(g_all_mu);
  auto& all = AllLoggers();
  if (std::find(all.begin(), all.end(), l) == all.end()) all.push_back(l);
  return l;
}

// At verbose level the log holds every flow of every user of the host, so it is readable by
// root and the log readers' group (adm) only. A file that an earlier version left readable by
// all loses the other users' bits; a root-owned file in group root moves to adm.
void RestrictLogFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07137) != 0) ::fchmod(fd, st.st_mode & 0640);
  if (st.st_uid == 0 && st.st_gid == 0) {
    group grp{};
    group* found = nullptr;
    char buf[4096];
    if (::getgrnam_r("adm", &grp, buf, sizeof buf, &found) == 0 && found) ::fchown(fd, static_cast<uid_t>(-1), found->gr_gid);
  }
}

// The log file opened for appending, created with mode 0640 when missing; null on failure.
std::FILE* OpenForAppend(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  RestrictLogFile(fd);
  std::FILE* f = ::fdopen(fd, "a+");
  if (!f) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

}  // namespace

std::optional<int> LevelFromName(std::string_view name) {
  if (name == "fatal") return kFatal;
  if (name == "error") return kError;
  if (name == "notify") return kNotify;
  if (name == "info") return kInfo;
  if (name == "debug") return kDebug;
  if (name == "verbose") return kVerbose;
  return std::nullopt;
}

std::string_view LevelName(int level) {
  switch (level) {
    case kFatal:
      return "fatal";
    case kError:
      return "error";
    case kNotify:
      return "notify";
    case kInfo:
      return "info";
    case kDebug:
      return "debug";
    case kVerbose:
      return "verbose";
    default:
      return "";
  }
}

bool LogSetLevel(std::string_view name) {
  auto level = LevelFromName(name);
  if (!level) return false;
  VeltraneLogLevel.store(*level, std::memory_order_relaxed);
  return true;
}

Chan<std::string>& LogNotifyChannel() {
  static Chan<std::string> ch(0);
  return ch;
}

void StartLogNotify() { g_notify_enabled.store(true); }
void StopLogNotify() { g_notify_enabled.store(false); }

namespace {
std::atomic<int> g_write_error{0};
}  // namespace

int LogWriteError() { return g_write_error.load(std::memory_order_relaxed); }

void VeltraneLogger::WriteLine(std::string_view text) {
  std::string line = Header(true);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(mu_);
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), out_) == line.size();
  const bool flushed = std::fflush(out_) == 0;
  if (written && flushed) {
    g_write_error.store(0, std::memory_order_relaxed);
  } else {
    g_write_error.store(errno != 0 ? errno : EIO, std::memory_order_relaxed);
    std::clearerr(out_);  // the next line is tried again, so the error clears once there is room
  }
}

void VeltraneLogger::WriteAndNotify(std::string text) {
  WriteLine(text);
  if (g_notify_enabled.load(std::memory_order_relaxed)) LogNotifyChannel().send(std::move(text));
}

std::string VeltraneLogger::JoinFatal(const FormatArg* args, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    bool text = args[i].kind == FormatArg::kText;
    if (i > 0 && !text && args[i - 1].kind != FormatArg::kText) out += ' ';
    const FormatArg one[1] = {args[i]};
    out += detail::VFormatLogged("%v", one, 1);
  }
  return out;
}

void VeltraneLogger::Exit() { std::_Exit(1); }

void PlainWrite(std::string_view text) {
  std::string line = Header(false);
  line += text;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lk(g_plain_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

VeltraneLogger* veltraneLoggerNew(std::string_view configFileName, std::string_view fileName) {
  std::string name(!configFileName.empty() ? configFileName : fileName);
  PlainLogf("Log: level=%d file=%s opt=%d\n", VeltraneLogLevel.load(), name, name.empty() ? 1 : 0);
  if (name.empty()) return Keep(new VeltraneLogger(stdout));
  std::FILE* f = OpenForAppend(name);
  if (!f) {
    PlainLogf("Unable to open %s for logging\n", name);
    std::_Exit(1);
  }
  // Loggers live until the process ends: old ones are never closed, since lines written
  // through a reference taken earlier must still land somewhere.
  return Keep(new VeltraneLogger(f, name));
}

Error VeltraneLogger::Reopen() {
  if (path_.empty()) return Error();
  std::FILE* fresh = OpenForAppend(path_);
  if (!fresh) return MakeError("open %s: %s", path_, std::strerror(errno));
  std::FILE* old = nullptr;
  {
    // A line being written finishes in the old file; the next one goes to the new file.
    std::lock_guard lk(mu_);
    old = std::exchange(out_, fresh);
  }
  std::fclose(old);
  return Error();
}

bool ReopenLogFiles() {
  std::vector<VeltraneLogger*> loggers;
  {
    std::lock_guard lk(g_all_mu);
    loggers = AllLoggers();
  }
  bool ok = true;
  for (VeltraneLogger* l : loggers) {
    if (Error err = l->Reopen()) {
      ok = false;
      l->Errorf("Unable to reopen the log file: %s", err.text());
    }
  }
  return ok;
}

void OpenLogFile(std::string_view fileName) { SetLogger(veltraneLoggerNew("", fileName)); }

void OpenConfiguredLog(std::string_view logFile) {
  if (logFile == "-") {
    SetLogger(veltraneLoggerNew("", ""));
  } else if (logFile.empty()) {
    SetLogger(veltraneLoggerNew("", kDefaultLogFile));
  } else {
    SetLogger(veltraneLoggerNew("", logFile));
  }
}

VeltraneLogger& GetLogger() {
  VeltraneLogger* l = g_current.load(std::memory_order_acquire);
  if (l) return *l;
  auto* fresh = new VeltraneLogger(stdout);  // kept below once installed
  if (g_current.compare_exchange_strong(l, fresh)) return *Keep(fresh);
  delete fresh;
  return *l;
}

void SetLogger(VeltraneLogger* logger) { g_current.store(Keep(logger), std::memory_order_release); }

}  // namespace veltrane::logging

#pragma once
// The daemon's leveled logger.
//
// Lines look like "2026/12/15 11:47:20.123456 INFO: text". A call above the current level costs
// one relaxed atomic load and formats nothing. Values are escaped and cut (FormatLogged), so
// whatever a value holds, one call writes one line. Error and notify lines are also handed to the
// notification task through LogNotifyChannel() once that task has started consuming it.
//
// Use the free functions (logging::Infof(...)); they go to the current logger.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/chan.h"
#include "util/error.h"
#include "util/format.h"

namespace veltrane::logging {

enum Level : int {
  kFatal = 0,
  kError = 1,
  kNotify = 2,
  kInfo = 3,
  kDebug = 5,
  kVerbose = 7,
};

// The current level; 3 ("info") at start.
extern std::atomic<int> VeltraneLogLevel;

inline bool Enabled(int level) { return VeltraneLogLevel.load(std::memory_order_relaxed) >= level; }

// "fatal" 0, "error" 1, "notify" 2, "info" 3, "debug" 5, "verbose" 7; exact lower case.
std::optional<int> LevelFromName(std::string_view name);
// The name of a level, or "" for the levels without one.
std::string_view LevelName(int level);
// Sets the level from its name; any other text leaves it unchanged and returns false.
bool LogSetLevel(std::string_view name);

// Error and notify lines are handed over here (capacity 0). The notification task calls
// StartLogNotify() before it starts receiving; until then nothing is handed over, so that a
// process without that task (tools, tests) never blocks on a log call.
Chan<std::string>& LogNotifyChannel();
void StartLogNotify();
void StopLogNotify();

class VeltraneLogger {
 public:
  // out is standard output or an open file; the logger never closes it.
  explicit VeltraneLogger(std::FILE* out) : out_(out) {}
  // A logger on the file at path, opened as out; Reopen() opens that path again.
  VeltraneLogger(std::FILE* out, std::string path) : out_(out), path_(std::move(path)) {}

  template <class... A>
  void Errorf(std::string_view f, const A&... a) {
    if (!Enabled(kError)) return;
    WriteAndNotify(FormatLogged(Prefixed("ERROR: ", f), a...));
  }
  template <class... A>
  void Notifyf(std::string_view f, const A&... a) {
    if (!Enabled(kNotify)) return;
    WriteAndNotify(FormatLogged(Prefixed("NOTIFY: ", f), a...));
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) {
    if (!Enabled(kInfo)) return;
    WriteLine(FormatLogged(Prefixed("INFO: ", f), a...));
  }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) {
    if (!Enabled(kDebug)) return;
    WriteLine(FormatLogged(Prefixed("DEBUG: ", f), a...));
  }
  template <class... A>
  void Verbosef(std::string_view f, const A&... a) {
    if (!Enabled(kVerbose)) return;
    WriteLine(FormatLogged(f, a...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) {
    WriteLine(FormatLogged(Prefixed("FATAL: ", f), a...));
    Exit();
  }
  // Default text forms of the arguments joined; a blank only between two non-text neighbours.
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) {
    const FormatArg args[] = {FormatArg{}, MakeFormatArg(a)...};
    WriteLine(JoinFatal(args + 1, sizeof...(A)));
    Exit();
  }

  // Writes one whole line with the date and time header; adds the line break if missing.
  void WriteLine(std::string_view text);

  // Opens the logger's file name again and moves every later line there, so that a rotated
  // (renamed) file stops growing and a new one takes its place. A logger on standard output
  // or on a stream it was handed has no name and keeps its stream. When the name cannot be
  // opened the logger keeps writing to the file it has.
  Error Reopen();
  const std::string& path() const { return path_; }

 private:
  static std::string Prefixed(std::string_view word, std::string_view f) {
    std::string s(word);
    s += f;
    return s;
  }
  static std::string JoinFatal(const FormatArg* args, std::size_t n);
  void WriteAndNotify(std::string text);
  [[noreturn]] static void Exit();

  std::FILE* out_;  // guarded by mu_ once other tasks log: Reopen() replaces it
  const std::string path_;
  std::mutex mu_;  // serialises whole lines on out_ and the swap of out_
};

// A new logger on the first non-empty name, or on standard output when both are empty.
// Announces itself on the plain logger; a file that cannot be opened is fatal.
VeltraneLogger* veltraneLoggerNew(std::string_view configFileName, std::string_view fileName);
// Makes the current logger one on fileName.
void OpenLogFile(std::string_view fileName);
// Makes the current logger one on the configured log_file: "-" standard output, "" the default.
void OpenConfiguredLog(std::string_view logFile);
// The current logger; a logger on standard output when none was opened yet.
VeltraneLogger& GetLogger();
// Replaces the current logger (tests point it at a temporary file). The logger must come from
// new; it is kept alive until the process ends, like every logger.
void SetLogger(VeltraneLogger* logger);
// Reopens the file of every logger made so far (the daemon calls it on SIGHUP, after the
// log file was rotated). A file that cannot be reopened is logged at error level to the
// file still in use; returns false when that happened.
bool ReopenLogFiles();

inline constexpr std::string_view kDefaultLogFile = "/var/log/veltrane.log";

template <class... A>
void Errorf(std::string_view f, const A&... a) {
  if (Enabled(kError)) GetLogger().Errorf(f, a...);
}
template <class... A>
void Notifyf(std::string_view f, const A&... a) {
  if (Enabled(kNotify)) GetLogger().Notifyf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  if (Enabled(kInfo)) GetLogger().Infof(f, a...);
}
template <class... A>
void Debugf(std::string_view f, const A&... a) {
  if (Enabled(kDebug)) GetLogger().Debugf(f, a...);
}
template <class... A>
void Verbosef(std::string_view f, const A&... a) {
  if (Enabled(kVerbose)) GetLogger().Verbosef(f, a...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  GetLogger().Fatalf(f, a...);
}
template <class... A>
[[noreturn]] void Fatal(const A&... a) {
  GetLogger().Fatal(a...);
}

// The process's plain logger: standard error, date and time to the second, no level.
void PlainWrite(std::string_view text);
template <class... A>
void PlainLogf(std::string_view f, const A&... a) {
  PlainWrite(Format(f, a...));
}

}  // namespace veltrane::logging

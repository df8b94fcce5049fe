#pragma once
// The embedded device's own logger: three outputs (debug, info, error) on standard output, each
// line "LEVEL: " + prefix + "YYYY/MM/DD HH:MM:SS " + text. Outputs above the level discard their
// lines. Separate from the daemon's log, which the device library knows nothing about.
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "wireguard/device.h"

namespace veltrane::wg {

// 0 silent, 1 errors, 2 errors and info, 3 errors, info and debug.
enum DeviceLogLevel : int {
  kDeviceLogSilent = 0,
  kDeviceLogError = 1,
  kDeviceLogInfo = 2,
  kDeviceLogDebug = 3,
};

class DeviceLogger {
 public:
  // out: where lines go (standard output in production). Not owned.
  DeviceLogger(int level, std::string prefix, std::FILE* out = stdout);

  void Debug(std::string_view text) const { Write(kDeviceLogDebug, "DEBUG: ", text); }
  void Info(std::string_view text) const { Write(kDeviceLogInfo, "INFO: ", text); }
  void Error(std::string_view text) const { Write(kDeviceLogError, "ERROR: ", text); }

  // The device's log callback (DeviceOptions::log) writing through this logger. The logger
  // must outlive the device.
  std::function<void(LogLevel, std::string_view)> Sink() const;

  int level() const { return level_; }

 private:
  void Write(int needed, const char* word, std::string_view text) const;

  const int level_;
  const std::string prefix_;
  std::FILE* const out_;
  mutable std::mutex mu_;  // keeps each line whole
};

}  // namespace veltrane::wg

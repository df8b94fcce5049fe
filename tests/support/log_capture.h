#pragma once
// Points the daemon's logger at a temporary file for the life of the object, at debug level
// unless told otherwise; the earlier logger and level come back at the end.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "logging/logger.h"

namespace veltrane::testing_support {

class LogCapture {
 public:
  explicit LogCapture(int level = logging::kDebug)
      : previous_(&logging::GetLogger()),
        previousLevel_(logging::VeltraneLogLevel.exchange(level)),
        file_(std::tmpfile()),
        logger_(std::make_unique<logging::VeltraneLogger>(file_)) {
    logging::SetLogger(logger_.get());
  }
  ~LogCapture() {
    logging::SetLogger(previous_);  // loggers are never freed; keep the earlier one reachable
    logging::VeltraneLogLevel.store(previousLevel_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far. Read with pread, which leaves the stream's position alone: other
  // tasks may be writing through the same stream meanwhile.
  std::string text() const {
    std::fflush(file_);
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (ssize_t n; (n = ::pread(fileno(file_), buf, sizeof buf, offset)) > 0; offset += n) out.append(buf, n);
    return out;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  // For lines written by another task after the event the test saw.
  bool eventually(const std::string& s,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!contains(s)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  logging::VeltraneLogger* previous_;
  int previousLevel_;
  std::FILE* file_;
  std::unique_ptr<logging::VeltraneLogger> logger_;
};

}  // namespace veltrane::testing_support

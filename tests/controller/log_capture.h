#pragma once
// Points the current logger at a temporary file for the life of the object.
#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>

#include "logging/logger.h"

namespace veltrane::testing {

class LogCapture {
 public:
  explicit LogCapture(int level = logging::kDebug) : file_(std::tmpfile()), logger_(file_) {
    oldLevel_ = logging::VeltraneLogLevel.load();
    logging::VeltraneLogLevel.store(level);
    logging::SetLogger(&logger_);
  }
  ~LogCapture() {
    logging::SetLogger(nullptr);
    logging::VeltraneLogLevel.store(oldLevel_);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
  // For lines written by another task after the event the test saw.
  bool eventually(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!contains(s)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::FILE* file_;
  logging::VeltraneLogger logger_;
  int oldLevel_;
};

}  // namespace veltrane::testing

#pragma once
// Points the daemon's logger at a temporary file for the life of the object.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "logging/logger.h"

namespace veltrane::testing_support {

class LogCapture {
 public:
  LogCapture()
      : previous_(&logging::GetLogger()),
        file_(std::tmpfile()),
        logger_(std::make_unique<logging::VeltraneLogger>(file_)) {
    logging::SetLogger(logger_.get());
  }
  ~LogCapture() {
    logging::SetLogger(previous_);  // loggers are never freed; keep the earlier one reachable
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  logging::VeltraneLogger* previous_;
  std::FILE* file_;
  std::unique_ptr<logging::VeltraneLogger> logger_;
};

}  // namespace veltrane::testing_support

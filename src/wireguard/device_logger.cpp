#include "wireguard/device_logger.h"

#include <ctime>

namespace veltrane::wg {

DeviceLogger::DeviceLogger(int level, std::string prefix, std::FILE* out)
    : level_(level), prefix_(std::move(prefix)), out_(out) {}

void DeviceLogger::Write(int needed, const char* word, std::string_view text) const {
  if (level_ < needed) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(prefix_.size() + text.size() + 40);
  line.append(word).append(prefix_).append(stamp).append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

std::function<void(LogLevel, std::string_view)> DeviceLogger::Sink() const {
  return [this](LogLevel level, std::string_view text) {
    switch (level) {
      case LogLevel::kError:
        Error(text);
        break;
      case LogLevel::kInfo:
        Info(text);
        break;
      case LogLevel::kDebug:
        Debug(text);
        break;
    }
  };
}

}  // namespace veltrane::wg

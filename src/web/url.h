#pragma once
// The parts of a request target that the routes read.
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::web {

struct Target {
  std::string path;   // percent-decoded
  std::string query;  // raw, without the "?"
};
Target splitTarget(std::string_view target);

// %XX escapes decoded ("+" becomes a blank when plusAsSpace); none on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace);

// The first value of key in a query ("a=1&b=2"), decoded; pairs that do not decode are
// skipped. None when the key is absent.
std::optional<std::string> queryFirst(std::string_view query, std::string_view key);

// Control characters and backslashes as \xNN, so a value cannot start a log line of its own.
std::string escapeForLog(std::string_view text);

}  // namespace veltrane::web

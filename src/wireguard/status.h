#pragma once
// Status: the result of an operation of the data plane. Zero code means success; otherwise an
// errno value (which the UAPI reports as is) and a message for logs.
#include <string>
#include <utility>

namespace veltrane::wg {

struct Status {
  int code = 0;
  std::string message;

  static Status Ok() { return {}; }
  static Status Fail(int errno_code, std::string msg) { return {errno_code, std::move(msg)}; }
  bool ok() const { return code == 0; }
  explicit operator bool() const { return code != 0; }  // true when failed, like an error value
};

}  // namespace veltrane::wg

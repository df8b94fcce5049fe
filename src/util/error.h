#pragma once
// Error: the error value that operations return beside their result. An empty Error means
// success; its text form is then "<nil>". Errors are cheap to copy and immutable.
#include <memory>
#include <string>
#include <utility>

#include "util/format.h"

namespace veltrane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  explicit operator bool() const noexcept { return text_ != nullptr; }
  // The error's text, or "<nil>" when there is no error.
  std::string text() const { return text_ ? *text_ : std::string("<nil>"); }

  friend bool operator==(const Error& a, const Error& b) {
    if (!a.text_ || !b.text_) return a.text_ == b.text_;
    return *a.text_ == *b.text_;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

// MakeError("dial %s: %v", host, err) builds an error from a format.
template <class... A>
Error MakeError(std::string_view fmt, const A&... args) {
  return Error(Format(fmt, args...));
}

}  // namespace veltrane

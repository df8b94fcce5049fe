#pragma once
// The error record published on the error queue for an embedding front end.
#include <string>

#include "util/error.h"

namespace veltrane::core {

enum VeltraneErrorCode : int {
  kLoginFailed = 1,         // the login failed; underlying: the login error
  kHostNotResolved = 2,     // the controller's host name did not resolve
  kConnectFailed = 3,       // the connection did not come up for another reason
  kConnectionFailed = 4,    // an established connection failed
  kConnectionRefused = 5,   // the controller refused the connection
};

struct VeltraneError {
  int Code = 0;
  Error UnderlyingError;  // may be none
  // "VeltraneError[code=%d ; underlyingError=%v]"
  std::string text() const;
};

}  // namespace veltrane::core

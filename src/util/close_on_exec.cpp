#include "util/close_on_exec.h"

#include <fcntl.h>

namespace veltrane {

bool SetCloseOnExec(int fd) {
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace veltrane

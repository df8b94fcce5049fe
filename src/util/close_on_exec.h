#pragma once
// Marks a descriptor close-on-exec. Boost.Asio opens and accepts sockets without the flag; every
// descriptor of the daemon must carry it, so that no child process inherits a socket.
namespace veltrane {

// True when the flag is set (also when it already was).
bool SetCloseOnExec(int fd);

}  // namespace veltrane

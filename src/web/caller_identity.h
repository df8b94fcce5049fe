#pragma once
// Who is on the other end of a connection to the loopback server.
//
// Both ends of a loopback TCP connection live on this host, so the kernel knows the user that
// owns the caller's socket: a sock_diag (NETLINK_INET_DIAG) lookup of the caller's end, named by
// its address and port, answers with that socket's uid. This is what lets the server tell root
// and the node's operators from any other local process.
#include <sys/types.h>

#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace veltrane::web {

// The uid owning the socket at `remote` that is connected to our `local` end, or none when the
// kernel has no such socket, the caller has closed it (the kernel would name root for an
// orphaned socket), or the kernel cannot be asked.
std::optional<uid_t> tcpPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& remote);

}  // namespace veltrane::web

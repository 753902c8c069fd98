// Non-blocking sends and receives on a TCP socket that the I/O thread serves next to its SSH
// session (a socket joined to a forwarded channel).
#pragma once

#include <cstddef>
#include <span>

#include "tunnel/ssh/waker.h"

namespace tessavo::ssh::detail {

struct SocketIo {
  enum State { done, wouldBlock, ended, failed };
  State state = done;
  size_t n = 0;  // bytes moved when state is done
};

// False when the socket cannot be switched to non-blocking mode.
bool makeNonBlocking(SocketHandle sock);
// Sends what the socket takes now, without raising SIGPIPE.
SocketIo sendSome(SocketHandle sock, std::span<const std::byte> data);
// Receives what is there now; `ended` at the peer's end of stream.
SocketIo receiveSome(SocketHandle sock, std::span<std::byte> buf);
// Half-closes: the peer reads the end of the stream after what was sent; receiving goes on.
bool shutdownSend(SocketHandle sock);

}  // namespace tessavo::ssh::detail

// TCP client connections with a connect timeout, as Streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/socket.h"
#include "base/stream.h"

namespace tessavo {

// A TCP connection as a Stream, with the socket under it for code that serves the socket itself
// (an SSH connection's I/O thread joining it with a forwarded channel).
class TcpStream : public Stream {
 public:
  // The socket (a POSIX descriptor or a Windows SOCKET), still owned by the stream.
  virtual std::intptr_t nativeSocket() const = 0;
};

// Connects to host:port (an IP literal or a name) within timeout. Nagle's algorithm is switched
// off: the traffic is request/response and must not wait for more bytes.
Result<std::unique_ptr<TcpStream>> dialTcp(const std::string& host, uint16_t port,
                                           Clock::duration timeout);

// Wraps a connected socket (a POSIX descriptor or a Windows SOCKET) as a Stream that owns it.
std::unique_ptr<TcpStream> tcpStreamFromSocket(std::intptr_t sock);

}  // namespace tessavo

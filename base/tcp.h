// TCP client connections with a connect timeout, as Streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/socket.h"
#include "base/stream.h"

namespace tessavo {

// Connects to host:port (an IP literal or a name) within timeout. Nagle's algorithm is switched
// off: the traffic is request/response and must not wait for more bytes.
Result<std::unique_ptr<Stream>> dialTcp(const std::string& host, uint16_t port,
                                        Clock::duration timeout);

// Wraps a connected socket (a POSIX descriptor or a Windows SOCKET) as a Stream that owns it.
std::unique_ptr<Stream> tcpStreamFromSocket(std::intptr_t sock);

}  // namespace tessavo

// A loopback TCP listener, whose connections a test makes with dialTcp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/tcp.h"

namespace tessavo::testing {

class TcpAcceptor final {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing.
  TcpAcceptor();
  ~TcpAcceptor();
  uint16_t port() const { return port_; }

  // Waits for the next connection (ctx is not watched); fails once closed.
  Result<std::unique_ptr<TcpStream>> accept(const ContextPtr& ctx);
  // Ends a waiting accept and every later one. Safe from any thread, more than once.
  void close();

 private:
  std::intptr_t listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

// Both ends of one loopback TCP connection.
struct TcpPair {
  std::unique_ptr<TcpStream> client;  // the end that connected
  std::unique_ptr<TcpStream> server;  // the end that was accepted
};
TcpPair loopbackPair();

// Closes a TCP stream's connection with a reset (no end of stream before it); s is emptied.
void resetConnection(std::unique_ptr<TcpStream>& s);

}  // namespace tessavo::testing

// A loopback TCP server for tests: listens on 127.0.0.1 at a port of the system's choosing and
// hands every accepted connection, as a Stream, to a handler on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/stream.h"

namespace tessavo::testing {

class TcpServer {
 public:
  using Handler = std::function<void(Stream&)>;
  // port 0 picks a free port.
  explicit TcpServer(Handler handler, uint16_t port = 0);
  ~TcpServer();  // stops accepting, closes every connection and joins every thread
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // Copies everything back until the peer ends its stream.
  static void echo(Stream& s);
  // Reads until the end of the stream, then closes.
  static void drain(Stream& s);

 private:
  void acceptLoop();
  Handler handler_;
  std::intptr_t listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// A listening socket on 127.0.0.1 at port (0: any free port), its port in *bound; -1 on failure.
std::intptr_t listenOn(uint16_t port, uint16_t* bound);
void closeSocket(std::intptr_t sock);

// A port on 127.0.0.1 where nothing listens, reserved for the rest of the process.
uint16_t unusedPort();

}  // namespace tessavo::testing

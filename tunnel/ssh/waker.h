// The I/O thread's wake-up: callers write a byte, the I/O thread's poll sees the read end.
// A pipe on POSIX; on Windows, whose poll takes only sockets, a connected loopback socket pair.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace tessavo::ssh::detail {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
#else
using SocketHandle = int;
#endif

class Waker {
 public:
  Waker() = default;
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  Error open();
  // Any thread. Cheap when a wake-up is already pending.
  void wake();
  // I/O thread: takes the pending wake-ups. Anything posted before it returns is seen by the
  // loop turn that follows; anything posted after wakes the poll again.
  void drain();
  SocketHandle readHandle() const { return read_; }

 private:
  SocketHandle read_ = invalid();
  SocketHandle write_ = invalid();
  std::atomic<bool> pending_{false};
  static SocketHandle invalid();
};

// What waitReady saw.
enum class Ready { socket, wake, timeout, error };

// Waits until `sock` has any of `events` (POLLIN/POLLOUT), the waker is readable, or timeoutMs
// passes (-1: no limit).
Ready waitReady(SocketHandle sock, short events, const Waker& waker, int timeoutMs);

// Ends our side of a connection without losing what we sent: shuts down sending, then reads and
// drops what the peer still sends until it closes too or timeoutMs passes, then closes. Closing
// a socket with unread input resets the connection, and the peer may then lose our last bytes.
void closeGracefully(SocketHandle sock, int timeoutMs);
void closeSocket(SocketHandle sock);

}  // namespace tessavo::ssh::detail

// The I/O thread's wake-up: callers write a byte, the I/O thread's poll sees the read end of a
// connected socket pair (a socket, because Windows' poll takes only sockets).
#pragma once

#include <atomic>

#include "base/error.h"
#include "base/socket.h"

namespace tessavo::ssh::detail {

using tessavo::SocketHandle;  // the SSH layer's code names it detail::SocketHandle

class Waker {
 public:
  Error open();
  // Any thread. Cheap when a wake-up is already pending.
  void wake();
  // I/O thread: takes the pending wake-ups. Anything posted before it returns is seen by the
  // loop turn that follows; anything posted after wakes the poll again.
  void drain();
  SocketHandle readHandle() const { return read_.get(); }

 private:
  Socket read_;
  Socket write_;
  std::atomic<bool> pending_{false};
};

// What waitReady saw.
enum class Ready { socket, wake, timeout, error };

// Waits until `sock` has any of `events` (POLLIN/POLLOUT), the waker is readable, or timeoutMs
// passes (-1: no limit).
Ready waitReady(SocketHandle sock, short events, const Waker& waker, int timeoutMs);

}  // namespace tessavo::ssh::detail

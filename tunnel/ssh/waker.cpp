#include "tunnel/ssh/waker.h"

#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace tessavo::ssh::detail {

Error Waker::open() {
  auto pair = openSocketPair();
  if (!pair.ok()) return Error::wrap("wake-up pair: %w", pair.err);
  read_ = std::move(pair.value.first);
  write_ = std::move(pair.value.second);
  return {};
}

void Waker::wake() {
  if (pending_.exchange(true)) return;
  const std::byte b{1};
  (void)sendSome(write_.get(), {&b, 1});
}

void Waker::drain() {
  std::byte buf[64];
  while (receiveSome(read_.get(), buf).state == SocketIo::done) {
  }
  // Only now: a wake-up that came while the bytes were read found the flag still set and wrote
  // nothing, which is fine because the loop runs after this; clearing the flag first would let
  // such a wake-up's byte be read here and leave the flag set with nothing left to read, and
  // every later wake-up would then be lost.
  pending_.store(false);
}

Ready waitReady(SocketHandle sock, short events, const Waker& waker, int timeoutMs) {
  SocketWait socks[2] = {{sock, events}, {waker.readHandle(), POLLIN}};
  const int n = pollSockets(socks, timeoutMs);
  if (n < 0) return Ready::error;
  if (n == 0) return Ready::timeout;
  if (socks[1].revents != 0) return Ready::wake;
  return Ready::socket;
}

}  // namespace tessavo::ssh::detail
